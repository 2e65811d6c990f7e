"""Start-up, listeners, routing, static files and the request wrapper, through the real binary."""
import datetime
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess

import pytest
import requests

PLAIN_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
LOG_LINE = r"\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}\.\d{3} ▶ "


def raw(venue, request_bytes, shutdown=False):
    """Sends bytes as they are and returns everything the server answers until it closes or goes quiet."""
    with socket.create_connection(("127.0.0.1", venue.port), 5) as s:
        s.sendall(request_bytes)
        if shutdown:
            s.shutdown(socket.SHUT_WR)
        s.settimeout(2)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if b"\r\n\r\n" in data:
                    head, _, body = data.partition(b"\r\n\r\n")
                    m = re.search(rb"Content-Length: (\d+)", head, re.I)
                    if m and len(body) >= int(m.group(1)):
                        break
        except socket.timeout:
            pass
        return data


def get(venue, path, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", venue.port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


# ---------------------------------------------------------------- start-up

def test_missing_and_malformed_configuration_files(venue_factory):
    cases = [
        ("config.json", None, "加载配置文件失败: open ./config/config.json: no such file or directory"),
        ("exhibition_config.json", None,
         "加载配置文件失败: open ./config/exhibition_config.json: no such file or directory"),
        ("config.json", {"smtp": {"port": "25"}},
         "解析配置文件失败: json: cannot unmarshal string into field smtp.port of type int64"),
        ("exhibition_config.json", "{not json", "解析配置文件失败: "),
    ]
    for i, (name, content, message) in enumerate(cases):
        v = venue_factory(start=False, name="cfg%d" % i)
        v.write_configs()
        target = v.workdir / "config" / name
        if content is None:
            target.unlink()
        elif isinstance(content, str):
            target.write_text(content)
        else:
            target.write_text(json.dumps(content))
        v.start(wait=False, write_configs=False)
        assert v.wait_exit() == 1, name
        err = v.stderr_text()
        assert re.fullmatch(PLAIN_PREFIX + re.escape(message) + r".*\n", err), err
        assert not (v.workdir / "logs").exists()


def test_log_file_that_cannot_be_opened(venue_factory):
    v = venue_factory(start=False)
    (v.workdir / "logs").write_text("a file where the directory should be")
    v.start(wait=False)
    assert v.wait_exit() == 1
    today = datetime.date.today().isoformat()
    assert re.fullmatch(PLAIN_PREFIX + re.escape("error opening file: open logs/log_%s.log: not a directory" % today)
                        + r"\n", v.stderr_text()), v.stderr_text()


@pytest.mark.parametrize("app, certificate, message", [
    ({"httpport": ""}, {}, "Read net config info failed."),
    ({"net": ""}, {}, "Read net config info failed."),
    ({"net": "HTTP"}, {}, "Read net config info failed."),
    ({"net": "https"}, {"server_crt": "", "server_private_key": "./config/key.pem"},
     "Read certificate config info failed."),
])
def test_listener_settings_that_end_the_process(venue_factory, app, certificate, message):
    v = venue_factory({"app": app, "certificate": certificate}, wait=False)
    assert v.wait_exit() == 1
    assert re.search(LOG_LINE + r"CRIT \S+:\d+ \S+: " + re.escape(message) + "\n", v.log_text()), v.log_text()


def test_listener_failures_end_the_process_quietly(venue_factory, tmp_path):
    busy = socket.socket()
    busy.bind(("0.0.0.0", 0))
    busy.listen()
    try:
        cases = [
            ({"app": {"httpport": str(busy.getsockname()[1])}}, r"HTTP listener stopped: .*address already in use"),
            ({"app": {"httpport": "abc"}}, r"HTTP listener stopped: .*abc"),
            ({"app": {"net": "https"}, "certificate": {"server_crt": str(tmp_path / "none.crt"),
                                                       "server_private_key": str(tmp_path / "none.key")}},
             r"HTTPS listener stopped: .*none\.(crt|key).*no such file or directory"),
        ]
        for i, (overrides, pattern) in enumerate(cases):
            v = venue_factory(overrides, wait=False, name="l%d" % i)
            assert v.wait_exit() == 0
            assert re.search(LOG_LINE + "ERRO .*" + pattern, v.log_text(), re.I), v.log_text()
    finally:
        busy.close()


# ---------------------------------------------------------------- routes and pages

def test_home_page_is_the_catch_all(venue):
    home = requests.get(venue.url("/"))
    assert home.status_code == 200
    assert home.headers["Content-Type"] == "text/html; charset=utf-8"
    assert "<title>线上展厅</title>" in home.text
    for path in ("/favicon.ico", "/manage/dashboard/", "/exhibition/detail/x", "/no/such/page"):
        r = requests.post(venue.url(path), data=b"ignored")
        assert r.status_code == 200 and r.text == home.text, path
    test_page = requests.get(venue.url("/test"))
    assert test_page.status_code == 200 and "webgl" in test_page.text


def test_pages_are_read_at_every_request(venue_factory):
    v = venue_factory()
    page = v.workdir / "view" / "html" / "tourist" / "index.html"
    page.write_text("<!DOCTYPE html><p>edited</p>")
    assert requests.get(v.url("/")).text == "<!DOCTYPE html><p>edited</p>"
    page.write_text("{{#unclosed}} <p>broken template")
    broken = requests.get(v.url("/"))
    assert (broken.status_code, broken.text) == (404, "{}")
    page.unlink()
    missing = requests.get(v.url("/"))
    assert (missing.status_code, missing.text, missing.headers["Content-Type"]) == (404, "{}", "application/json")
    log = v.log_text()
    # The parts form: "加载Home页面失败: " and the error joined by one blank.
    assert re.search(LOG_LINE + r"ERRO tourist\.cpp:\d+ servePage: 加载Home页面失败:  "
                     r"open \./view/html/tourist/index\.html: no such file or directory\n", log), log
    assert "\x1b[31m" in v.stderr_text()


def test_unclean_paths_are_redirected(venue):
    cases = [
        ("/view/css", "/view/css/"),
        ("/resources?x=1", "/resources/?x=1"),
        ("/a/../test?x=1", "/test?x=1"),
        ("//test", "/test"),
        ("/view/css/%2e%2e/%2e%2e/config/config.json", "/config/config.json"),
        ("/view/css/..%2f..%2fconfig%2fconfig.json", "/config/config.json"),
    ]
    for path, location in cases:
        resp, _ = get(venue, path)
        assert (resp.status, resp.getheader("Location")) == (301, location), path


def test_static_files(venue):
    resp, body = get(venue, "/view/css/tourist.css")
    assert resp.status == 200
    assert resp.getheader("Content-Type") == "text/css; charset=utf-8"
    assert body == (venue.workdir / "view" / "css" / "tourist.css").read_bytes()
    size = len(body)

    resp, head_body = get(venue, "/view/css/tourist.css", method="HEAD")
    assert (resp.status, head_body, resp.getheader("Content-Length")) == (200, b"", str(size))

    resp, part = get(venue, "/view/css/tourist.css", headers={"Range": "bytes=2-5"})
    assert (resp.status, part, resp.getheader("Content-Range")) == (206, body[2:6], "bytes 2-5/%d" % size)

    resp, _ = get(venue, "/view/css/tourist.css", headers={"If-Modified-Since": resp.getheader("Last-Modified")})
    assert resp.status == 304

    resp, index = get(venue, "/resources/exhibition_hall/")
    assert resp.status == 200 and b"exhibition_hall" in index

    resp, missing = get(venue, "/view/css/none.css")
    assert (resp.status, missing) == (404, b"404 page not found\n")


def test_no_spelling_leaves_the_static_directories(venue):
    secret = b"NOT-FOR-THE-WEB"
    (venue.workdir / "secret.txt").write_bytes(secret)
    (venue.workdir / "view" / "secret.txt").write_bytes(secret)
    spellings = [
        "/view/css/../secret.txt", "/view/css/../../secret.txt", "/view/css/%2e%2e/secret.txt",
        "/view/css/%2e%2e%2f%2e%2e%2fsecret.txt", "/view/css/..%2F..%2Fsecret.txt", "/view/css/..\\..\\secret.txt",
        "/view/css/..%5c..%5csecret.txt", "/view/css/%252e%252e/secret.txt", "/view/css/....//secret.txt",
        "/view/css/%00/../../secret.txt", "/view/css/tourist.css%00../../secret.txt", "/resources/./../secret.txt",
        "/view/css/.%2e/secret.txt", "/view/css/%c0%ae%c0%ae/secret.txt", "/view/css//../../secret.txt",
    ]
    for path in spellings:
        for _ in range(4):  # follow redirects by hand, as a browser would
            data = raw(venue, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
            assert secret not in data, path
            m = re.search(rb"\r\nLocation: (\S+)", data)
            if not data.startswith(b"HTTP/1.1 301") or not m:
                break
            path = m.group(1).decode()
        assert re.match(rb"HTTP/1.1 (200|301|400|404) ", data), (path, data[:80])


def test_directory_listing_escapes_names(venue):
    odd = venue.workdir / "view" / "images" / "<img src=x onerror=alert(1)>&.png"
    odd.write_bytes(b"x")
    resp, body = get(venue, "/view/images/")
    assert resp.status == 200 and resp.getheader("Content-Type") == "text/html; charset=utf-8"
    assert b"<img" not in body
    assert b"&lt;img src=x onerror=alert(1)&gt;&amp;.png" in body


# ---------------------------------------------------------------- request wrapper and listener

def test_long_bodies_are_cut_and_the_connection_lives_on(venue):
    conn = http.client.HTTPConnection("127.0.0.1", venue.port, timeout=20)
    conn.request("POST", "/", body=b"x" * (2 * 1024 * 1024 + 17), headers={"Content-Type": "application/json"})
    first = conn.getresponse()
    assert first.status == 200
    first.read()
    conn.request("GET", "/test")
    second = conn.getresponse()
    assert second.status == 200 and b"webgl" in second.read()
    conn.close()


def test_body_that_breaks_off(venue):
    data = raw(venue, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + b"y" * 50, shutdown=True)
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 500 ")
    assert b"Content-Type: application/json" in head
    assert body == b"Read request data failed."
    assert re.search(LOG_LINE + r"ERRO \S+ \S+: Read request body failed: / unexpected EOF", venue.log_text())


def test_malformed_requests_get_400(venue):
    for request in (b"GARBAGE\r\n\r\n", b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"):
        assert raw(venue, request).startswith(b"HTTP/1.1 400 "), request
    assert requests.get(venue.url("/")).status_code == 200


# ---------------------------------------------------------------- HTTPS

def make_chain(directory):
    """A CA and a leaf for 127.0.0.1 signed by it; the certificate file holds leaf and CA."""
    def run(*args):
        subprocess.run(args, cwd=directory, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
        "-days", "2", "-subj", "/CN=Venue Test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    (directory / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "leaf.crt", "-days", "2", "-extfile", "ext.cnf")
    (directory / "chain.crt").write_bytes((directory / "leaf.crt").read_bytes() + (directory / "ca.crt").read_bytes())
    return directory / "chain.crt", directory / "server.key", directory / "ca.crt"


def test_https_with_a_certificate_chain(venue_factory, tmp_path):
    chain, key, ca = make_chain(tmp_path)
    v = venue_factory({"app": {"net": "https"},
                       "certificate": {"server_crt": str(chain), "server_private_key": str(key)}})
    r = requests.get(v.url("/"), verify=str(ca))
    assert r.status_code == 200 and "线上展厅" in r.text
    with pytest.raises(requests.exceptions.ConnectionError):
        requests.get("http://127.0.0.1:%d/" % v.port, timeout=5)

    if shutil.which("curl"):
        out = subprocess.run(["curl", "-s", "--http2", "--cacert", str(ca), "-o", "/dev/null", "-w",
                              "%{http_version} %{http_code}", v.url("/test")], capture_output=True, text=True)
        assert out.stdout == "2 200", out
        posted = subprocess.run(["curl", "-s", "--http2", "--cacert", str(ca), "-X", "POST", "--data-binary",
                                 "@-", "-o", "/dev/null", "-w", "%{http_version} %{http_code}", v.url("/")],
                                input="z" * 300000, capture_output=True, text=True)
        assert posted.stdout == "2 200", posted


def handshake(port, *args):
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, *args], input="",
                         capture_output=True, text=True, timeout=20).stdout
    return "Cipher is (NONE)" not in out and "New, " in out, out


@pytest.mark.parametrize("args, agreed", [
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True),
    (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], True),
    (["-tls1_3"], True),
    (["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False),        # static RSA: no forward secrecy
    (["-tls1_2", "-cipher", "AES256-SHA256"], False),            # static RSA, CBC
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"], False),      # CBC
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"], False),   # CBC
    (["-tls1_1"], False),
])
def test_tls_offers_forward_secret_aead_suites_only(venue_factory, tmp_path, args, agreed):
    chain, key, _ = make_chain(tmp_path)
    v = venue_factory({"app": {"net": "https"}, "certificate": {"server_crt": str(chain), "server_private_key": str(key)}})
    ok, out = handshake(v.port, *args)
    assert ok == agreed, out[-600:]


def test_http2_is_agreed_over_an_aead_suite_and_the_list_is_a_setting(venue_factory, tmp_path):
    chain, key, _ = make_chain(tmp_path)
    cert = {"server_crt": str(chain), "server_private_key": str(key)}
    v = venue_factory({"app": {"net": "https"}, "certificate": cert})
    ok, out = handshake(v.port, "-tls1_2", "-alpn", "h2")
    assert ok and "ALPN protocol: h2" in out and re.search(r"Cipher is ECDHE-RSA-(AES\d+-GCM|CHACHA20)", out), out
    # A configured list replaces the profile; one OpenSSL cannot use ends the start.
    narrowed = venue_factory({"app": {"net": "https", "tls_ciphers": "ECDHE-RSA-AES256-GCM-SHA384"},
                              "certificate": cert}, name="narrowed")
    assert handshake(narrowed.port, "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256")[0] is False
    assert handshake(narrowed.port, "-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384")[0] is True
    broken = venue_factory({"app": {"net": "https", "tls_ciphers": "NO-SUCH-SUITE"}, "certificate": cert},
                           name="broken", wait=False)
    # Like every listener failure: an ERROR line and status 0.
    assert broken.wait_exit() == 0
    assert re.search(r"HTTPS listener stopped: .*no usable cipher", broken.log_text()), broken.log_text()
