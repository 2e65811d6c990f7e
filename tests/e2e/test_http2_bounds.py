"""HTTP/2 abuse stays bounded: streams reset before their handler ran never run it and a
connection that keeps resetting gets GOAWAY; header lists amplified through HPACK references
are cut at the configured size without the memory they would decode to; a graceful stop
waits for an answer still on its way.

Frames are written by hand (a few lines of HPACK) over Python's TLS with ALPN h2.
"""
import signal
import socket
import ssl
import struct
import subprocess
import time

import pytest

from conftest import seed_exhibition

WAIT = 30
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, RST_STREAM, SETTINGS, GOAWAY = 1, 3, 4, 7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
CANCEL, ENHANCE_YOUR_CALM = 8, 11


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, flags):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([flags | value])
    out = [flags | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_string(text):
    return hpack_int(len(text), 7, 0) + text


def request_block(path, extra=b""):
    # :method GET, :scheme https (static 2 and 7); :path and :authority literal, not indexed.
    return (b"\x82\x87" + hpack_int(4, 4, 0) + hpack_string(path) + hpack_int(1, 4, 0) +
            hpack_string(b"127.0.0.1") + extra)


def read_frames(s, until=None):
    """Frames until the server closes (or `until(frames)` is true)."""
    data, out = b"", []
    while True:
        while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
            length = int.from_bytes(data[:3], "big")
            out.append((data[3], data[4], struct.unpack(">I", data[5:9])[0] & 0x7FFFFFFF, data[9:9 + length]))
            data = data[9 + length:]
        if until and until(out):
            return out
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, ssl.SSLError, socket.timeout):
            return out
        if not chunk:
            return out
        data += chunk


def rss_kib(venue):
    for line in open("/proc/%d/status" % venue.proc.pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def make_cert(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", str(tmp_path / "k.pem"), "-out", str(tmp_path / "c.pem")], check=True, capture_output=True)
    return {"server_crt": str(tmp_path / "c.pem"), "server_private_key": str(tmp_path / "k.pem")}


def h2_connect(venue):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", venue.port), timeout=WAIT))
    assert s.selected_alpn_protocol() == "h2"
    s.sendall(PREFACE + frame(SETTINGS, 0, 0))
    return s


def likes(db, eid):
    return int(db.scalar("SELECT likes FROM exhibitions WHERE id = %d" % eid))


def get_like(venue, eid):
    with h2_connect(venue) as s:
        s.sendall(frame(SETTINGS, ACK, 0) + frame(HEADERS, END_STREAM | END_HEADERS, 1,
                                                  request_block(b"/exhibition/like?id=%d" % eid)))
        got = read_frames(s, until=lambda fs: any(f[0] == 0 and f[1] & END_STREAM and f[2] == 1 for f in fs))
    return b"".join(f[3] for f in got if f[0] == 0 and f[2] == 1)


def test_rapid_reset_runs_few_handlers_and_ends_the_connection(db_venue_factory, tmp_path):
    v = db_venue_factory(overrides={"app": {"net": "https"}, "certificate": make_cert(tmp_path)}, name="reset")
    eid = seed_exhibition(v.db, likes=0)
    assert get_like(v, eid) == b'{"count":1}'

    path = b"/exhibition/like?id=%d" % eid
    burst = b"".join(frame(HEADERS, END_STREAM | END_HEADERS, sid, request_block(path)) +
                     frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL)) for sid in range(3, 2003, 2))
    with h2_connect(v) as s:
        try:
            s.sendall(burst)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            pass
        got = read_frames(s)
    goaways = [f for f in got if f[0] == GOAWAY]
    assert goaways and struct.unpack(">I", goaways[-1][3][4:8])[0] == ENHANCE_YOUR_CALM
    # Handlers already taken by a worker may finish; the thousand resets do not all run.
    assert get_like(v, eid).startswith(b'{"count":')
    assert likes(v.db, eid) - 2 <= 100


def test_hpack_amplified_header_lists_are_cut(venue_factory, tmp_path):
    v = venue_factory({"app": {"net": "https"}, "certificate": make_cert(tmp_path)})
    before = rss_kib(v)
    big = b"x" * 4000
    conns = []
    try:
        for _ in range(10):
            s = h2_connect(v)
            s.sendall(frame(SETTINGS, ACK, 0))
            # One literal with incremental indexing puts the 4,000 bytes in the table; then each
            # stream's list is 250 one-byte references to it (~1 MB decoded per stream).
            first = request_block(b"/view/css/tourist.css", b"\x40" + hpack_string(b"x-big") + hpack_string(big))
            blocks = [first] + [request_block(b"/view/css/tourist.css", b"\xbe" * 250)] * 99
            s.sendall(b"".join(frame(HEADERS, END_HEADERS, 1 + 2 * i, b) for i, b in enumerate(blocks)))
            conns.append(s)
        for s in conns:
            got = read_frames(s, until=lambda fs: sum(1 for f in fs if f[0] == RST_STREAM) >= 99)
            assert sum(1 for f in got if f[0] == RST_STREAM) >= 99
        assert rss_kib(v) - before < 64 * 1024
    finally:
        for s in conns:
            s.close()
    with h2_connect(v) as s:
        s.sendall(frame(SETTINGS, ACK, 0) + frame(HEADERS, END_STREAM | END_HEADERS, 1,
                                                  request_block(b"/view/css/tourist.css")))
        got = read_frames(s, until=lambda fs: any(f[0] == 0 and f[1] & END_STREAM for f in fs))
    assert any(f[0] == HEADERS and f[2] == 1 for f in got)


def test_sigterm_waits_for_an_http2_answer_still_on_its_way(venue_factory, tmp_path):
    """An answer the peer cannot take yet (its flow-control window is closed) holds the graceful
    stop until its last byte has left; then the process exits with 0."""
    v = venue_factory({"app": {"net": "https", "stop_timeout": WAIT * 1000}, "certificate": make_cert(tmp_path)})
    css = open(v.workdir / "view/css/tourist.css", "rb").read()
    with h2_connect(v) as s:
        # SETTINGS_INITIAL_WINDOW_SIZE 0: the server may send headers but no data yet.
        s.sendall(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0)) + frame(SETTINGS, ACK, 0) +
                  frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block(b"/view/css/tourist.css")))
        got = read_frames(s, until=lambda fs: any(f[0] == HEADERS and f[2] == 1 for f in fs))
        assert any(f[0] == HEADERS and f[2] == 1 for f in got)
        v.proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", v.port), 0.5).close()
                time.sleep(0.05)
            except OSError:
                break
        assert v.proc.poll() is None  # the listener is closed, the answer still owed
        s.sendall(frame(8, 0, 1, struct.pack(">I", len(css))))  # WINDOW_UPDATE on the stream
        got = read_frames(s, until=lambda fs: any(f[0] == 0 and f[1] & END_STREAM and f[2] == 1 for f in fs))
    assert b"".join(f[3] for f in got if f[0] == 0 and f[2] == 1) == css
    assert v.wait_exit(WAIT) == 0
