"""The listener stays bounded under hostile clients: every kind of stalled or idle connection
is closed after its configured deadline, oversized heads get 431, connections past the caps
are refused with 503 while others are still served.

Deadlines are configured short so that the tests are quick; each test only waits (with a
generous timeout) for the thing to happen, it never asserts how long it took.
"""
import resource
import socket
import ssl
import struct
import subprocess

import pytest

CSS = "/view/css/tourist.css"
WAIT = 20  # seconds; far above every deadline configured here

SHORT = {"app": {"handshake_timeout": 300, "header_timeout": 300, "body_timeout": 300, "idle_timeout": 300,
                 "write_timeout": 1000, "http2_idle_timeout": 300}}


def connect(venue, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", venue.port), timeout=WAIT, source_address=(source, 0))
    return s


def read_all(s):
    """Everything the server sends until it closes; a reset counts as the close."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def read_response(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    length = int(fields.get("content-length", "0"))
    while len(body) < length:
        chunk = s.recv(65536)
        assert chunk
        body += chunk
    return int(lines[0].split()[1]), fields, body


def held(venue):
    """A keep-alive connection the server has surely accepted and counts: it has answered on it.
    The start-up probe's connection may still be counted for a moment, so a refusal is retried."""
    for _ in range(100):
        s = connect(venue)
        s.sendall(b"GET %s HTTP/1.1\r\nHost: venue\r\n\r\n" % CSS.encode())
        try:
            if read_response(s)[0] == 200:
                return s
        except (AssertionError, OSError):
            pass
        s.close()
    raise AssertionError("no connection was accepted")


def get(venue, path=CSS, source="127.0.0.1"):
    with connect(venue, source) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: venue\r\nConnection: close\r\n\r\n" % path).encode())
        return read_response(s)


def assert_served_again(venue):
    """Closed connections free their places as the server notices: a plain request gets 200 again."""
    for _ in range(100):
        try:
            if get(venue)[0] == 200:
                break
        except (AssertionError, OSError):
            pass
    assert get(venue)[0] == 200


@pytest.fixture
def short_venue(venue_factory):
    return venue_factory(SHORT)


@pytest.mark.parametrize("name,sent", [
    ("silent connection", b""),
    ("slowloris head", b"GET / HTTP/1.1\r\nHost: venue\r\nX-Slow: "),
    ("stalled body", b"POST /user/login HTTP/1.1\r\nHost: venue\r\nContent-Length: 100\r\n\r\nemail="),
])
def test_stalled_connections_are_closed(short_venue, name, sent):
    with connect(short_venue) as s:
        s.sendall(sent)
        data = read_all(s)
    # A stalled body still reaches its handler (which decides what a broken body means);
    # a stalled head gets nothing.
    if name == "stalled body":
        assert data == b"" or data.startswith(b"HTTP/1.1 ")
    else:
        assert data == b""
    assert get(short_venue)[0] == 200


def test_idle_keep_alive_connection_is_closed(short_venue):
    with connect(short_venue) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: venue\r\n\r\n" % CSS.encode())
        status, fields, body = read_response(s)
        assert status == 200 and body
        assert "connection" not in fields
        assert read_all(s) == b""


@pytest.mark.parametrize("size", [17 * 1024, 64 * 1024, 512 * 1024, 1000 * 1024, 1024 * 1024, 3 * 1024 * 1024])
def test_oversized_head_gets_431(venue_factory, size):
    v = venue_factory()
    with connect(v) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: venue\r\nX-Big: " + b"x" * size + b"\r\n\r\n")
        status, fields, body = read_response(s)
    assert (status, body) == (431, b"431 Request Header Fields Too Large")
    assert fields["connection"] == "close"
    assert (fields["x-content-type-options"], fields["x-frame-options"]) == ("nosniff", "SAMEORIGIN")
    assert get(v)[0] == 200


def test_too_many_header_fields_get_431(venue_factory):
    v = venue_factory({"app": {"max_header_fields": 20}})
    head = "GET / HTTP/1.1\r\nHost: venue\r\n" + "".join("X-F%d: 1\r\n" % i for i in range(30)) + "\r\n"
    with connect(v) as s:
        s.sendall(head.encode())
        assert read_response(s)[0] == 431
    assert get(v)[0] == 200


def test_connections_past_the_per_client_cap_are_refused(venue_factory):
    v = venue_factory({"app": {"max_connections_per_client": 5}})
    idle = [connect(v) for _ in range(5)]
    try:
        # The server counts a connection once it has accepted it: wait until the five are
        # in (a sixth is refused), then another address is still served.
        refused = None
        for _ in range(50):
            with connect(v) as extra:
                extra.settimeout(2)
                try:
                    data = extra.recv(4096)
                except socket.timeout:
                    continue
            if data.startswith(b"HTTP/1.1 503"):
                refused = data
                break
        assert refused is not None and refused.endswith(b"503 Service Unavailable")
        assert get(v, source="127.0.0.2")[0] == 200
    finally:
        for s in idle:
            s.close()


def test_connections_past_the_total_cap_are_refused(venue_factory):
    v = venue_factory({"app": {"max_connections": 4, "max_connections_per_client": -1}})
    idle = [held(v) for _ in range(4)]
    try:
        with connect(v) as extra:
            status, fields, body = read_response(extra)
        assert (status, fields["connection"]) == (503, "close")
        assert (fields["x-content-type-options"], fields["referrer-policy"]) == ("nosniff", "same-origin")
    finally:
        for s in idle:
            s.close()
    # Places come back once the idle connections are gone.
    assert_served_again(v)


def test_more_stalled_heads_than_descriptors_get_prompt_refusals(venue_factory):
    # 300 descriptors: the cap becomes what is left beside the reserve for storage and files.
    v = venue_factory({"app": {"max_connections_per_client": -1}}, start=False)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (300, hard))
    try:
        v.start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    stalled = []
    try:
        # More unfinished heads than the process has descriptors for.
        for _ in range(250):
            s = connect(v)
            s.sendall(b"GET / HTTP/1.1\r\nHost: venue\r\nX-Slow: ")
            stalled.append(s)
        # The process still accepts and answers at once, with a refusal rather than silence.
        refused = None
        for _ in range(50):
            with connect(v) as extra:
                extra.settimeout(2)
                try:
                    refused = read_response(extra)
                    break
                except socket.timeout:
                    continue
        assert refused and refused[0] == 503
        # Some of the stalled ones were refused too: the cap is below 250.
        answered = 0
        for s in stalled:
            s.settimeout(0.01)
            try:
                answered += s.recv(64).startswith(b"HTTP/1.1 503")
            except socket.timeout:
                pass
        assert answered > 0
    finally:
        for s in stalled:
            s.close()
    assert_served_again(v)


@pytest.fixture
def tls_venue(venue_factory, tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", str(tmp_path / "k.pem"), "-out", str(tmp_path / "c.pem")], check=True, capture_output=True)
    return venue_factory(dict(SHORT, app=dict(SHORT["app"], net="https"),
                              certificate={"server_crt": str(tmp_path / "c.pem"),
                                           "server_private_key": str(tmp_path / "k.pem")}))


def tls_connect(venue, alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx.wrap_socket(connect(venue))


def test_silent_tls_connection_is_closed(tls_venue):
    with connect(tls_venue) as s:
        assert read_all(s) == b""
    with tls_connect(tls_venue, ["http/1.1"]) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: venue\r\n\r\n" % CSS.encode())
        assert read_response(s)[0] == 200
        try:
            assert s.recv(1) == b""
        except (ConnectionResetError, ssl.SSLError):
            pass


def frames(data):
    """(type, flags, stream, payload) of each whole frame in data."""
    out = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        out.append((data[3], data[4], struct.unpack(">I", data[5:9])[0] & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return out


def test_idle_http2_connection_gets_goaway_then_close(tls_venue):
    with tls_connect(tls_venue, ["h2"]) as s:
        assert s.selected_alpn_protocol() == "h2"
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not chunk:
                break
            data += chunk
    goaways = [f for f in frames(data) if f[0] == 7]
    assert goaways, frames(data)
    assert struct.unpack(">I", goaways[0][3][4:8])[0] == 0  # NO_ERROR
