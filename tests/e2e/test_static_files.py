"""Static files as browsers fetch them: the compressed copy a request accepts, validators and
304s, and the cache policy by name, over HTTP/1.1 and HTTP/2 (curl, real sockets)."""
import os
import subprocess
import time

import pytest

from test_http2_bounds import make_cert

BIG = 70 * 1024  # above the size kept in memory: such files go out from the disk


def write(path, data, age):
    """A file whose modification time lies `age` seconds back (files this fresh are not kept)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    t = time.time() - age
    os.utime(path, (t, t))
    return data


def fetch(v, proto, path, headers=()):
    """(status, {lower-case name: value}, body) of one GET through curl, body as sent (never decoded)."""
    args = ["curl", "-s", "-k", "--http2" if proto == "2" else "--http1.1", "-D", "-", "-o", "-"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [v.url(path)], capture_output=True, check=True, timeout=20).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines[0].startswith("HTTP/%s " % proto), lines[0]
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields, body


@pytest.fixture
def tree(venue_factory, request, tmp_path):
    scheme, proto = request.param
    overrides = {"app": {"net": "https"}, "certificate": make_cert(tmp_path)} if scheme == "https" else None
    v = venue_factory(overrides, start=False)
    dist = v.workdir / "view" / "js" / "dist"
    files = {
        "app": write(dist / "t" / "app.js", b"console.log('plain');\n" * 40, 100),
        "app.br": write(dist / "t" / "app.js.br", b"BROTLI-COPY", 50),
        "app.gz": write(dist / "t" / "app.js.gz", b"GZIP-COPY", 50),
        "big": write(dist / "t" / "big.js", b"b" * BIG, 100),
        "big.br": write(dist / "t" / "big.js.br", b"B" * (BIG - 9), 50),
        "old": write(dist / "t" / "old.css", b"body { color: red }\n", 10),
        "old.br": write(dist / "t" / "old.css.br", b"STALE", 100),
        "chunk": write(dist / "chunks" / "t-AB12CD34.js", b"export const x = 1;\n", 100),
        "chunk.br": write(dist / "chunks" / "t-AB12CD34.js.br", b"CHUNK-BR", 50),
        "pic": write(v.workdir / "view" / "images" / "t.png", b"\x89PNG\r\n\x1a\n" + b"\0" * 64, 100),
        "pic.gz": write(v.workdir / "view" / "images" / "t.png.gz", b"NOT-FOR-PICTURES", 50),
    }
    v.start()
    return v, proto, files


BR, GZ = "Accept-Encoding: gzip, deflate, br", "Accept-Encoding: gzip"
JS = "text/javascript; charset=utf-8"
NO_CACHE, IMMUTABLE = "no-cache", "public, max-age=31536000, immutable"

# path, request headers, status, Content-Encoding, body key, Cache-Control
CASES = [
    ("/view/js/dist/t/app.js", [BR], 200, "br", "app.br", NO_CACHE),
    ("/view/js/dist/t/app.js", [GZ], 200, "gzip", "app.gz", NO_CACHE),
    ("/view/js/dist/t/app.js", [], 200, None, "app", NO_CACHE),
    ("/view/js/dist/t/app.js", ["Accept-Encoding: identity"], 200, None, "app", NO_CACHE),
    ("/view/js/dist/t/app.js", ["Accept-Encoding: gzip, br;q=0"], 200, "gzip", "app.gz", NO_CACHE),
    ("/view/js/dist/t/app.js", ["Accept-Encoding: BR;q=0.0, gzip;Q=0"], 200, None, "app", NO_CACHE),
    ("/view/js/dist/t/app.js", ["Accept-Encoding: *"], 200, "br", "app.br", NO_CACHE),
    ("/view/js/dist/t/app.js", ["Accept-Encoding: *, br;q=0"], 200, "gzip", "app.gz", NO_CACHE),
    ("/view/js/dist/t/app.js", ["Accept-Encoding: gzip;q=0.5", "Accept-Encoding: br;q=0.1"], 200, "br", "app.br", NO_CACHE),
    ("/view/js/dist/t/big.js", [BR], 200, "br", "big.br", NO_CACHE),
    ("/view/js/dist/t/old.css", [BR], 200, None, "old", NO_CACHE),  # the copy is older than the file
    ("/view/js/dist/chunks/t-AB12CD34.js", [BR], 200, "br", "chunk.br", IMMUTABLE),
    ("/view/js/dist/chunks/t-AB12CD34.js", [], 200, None, "chunk", IMMUTABLE),
    ("/view/js/dist/t/app.js.br", [BR], 200, None, "app.br", NO_CACHE),  # the copy itself, as a file
    ("/view/images/t.png", [BR], 200, None, "pic", NO_CACHE),  # pictures never look for a copy
]


@pytest.mark.parametrize("tree", [("http", "1.1"), ("https", "2")], indirect=True, ids=["http1", "http2"])
def test_the_best_accepted_copy_with_its_policy(tree):
    v, proto, files = tree
    for path, headers, status, encoding, body, cache in CASES:
        got_status, h, got = fetch(v, proto, path, headers)
        case = (path, headers)
        assert (got_status, h.get("content-encoding"), got, h.get("cache-control")) == \
            (status, encoding, files[body], cache), case
        assert h["content-length"] == str(len(files[body])), case
        assert h["etag"].startswith('"') and "last-modified" in h, case
        if path.endswith(".js"):
            assert (h["content-type"], h.get("vary")) == (JS, "Accept-Encoding"), case
        if encoding:
            assert "accept-ranges" not in h, case

    # A range is always of the file as it is.
    status, h, got = fetch(v, proto, "/view/js/dist/t/app.js", [BR, "Range: bytes=0-6"])
    assert (status, h.get("content-encoding"), got) == (206, None, files["app"][:7])


@pytest.mark.parametrize("tree", [("http", "1.1"), ("https", "2")], indirect=True, ids=["http1", "http2"])
def test_revalidation(tree):
    v, proto, files = tree
    path = "/view/js/dist/t/app.js"
    _, br, _ = fetch(v, proto, path, [BR])
    _, gz, _ = fetch(v, proto, path, [GZ])
    _, plain, _ = fetch(v, proto, path)
    assert len({br["etag"], gz["etag"], plain["etag"]}) == 3, "each copy has a tag of its own"

    # (request headers, status)
    cases = [
        ([BR, "If-None-Match: " + br["etag"]], 304),
        ([BR, "If-None-Match: W/" + br["etag"]], 304),
        (["If-None-Match: %s, %s" % (br["etag"], plain["etag"])], 304),
        ([BR, "If-None-Match: *"], 304),
        ([GZ, "If-None-Match: " + br["etag"]], 200),  # another encoding, another tag
        ([BR, "If-Modified-Since: " + br["last-modified"]], 304),
        ([BR, "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT"], 200),
        # If-None-Match decides alone when both are present, either way round.
        ([BR, 'If-None-Match: "other"', "If-Modified-Since: " + br["last-modified"]], 200),
        ([BR, "If-None-Match: " + br["etag"], "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT"], 304),
    ]
    for headers, status in cases:
        got_status, h, body = fetch(v, proto, path, headers)
        assert got_status == status, headers
        if status == 304:
            assert body == b"" and h["cache-control"] == NO_CACHE and h["vary"] == "Accept-Encoding", headers
            assert h["etag"] in (br["etag"], plain["etag"]), headers

    # A hashed chunk revalidates too (a browser asked to reload does).
    _, chunk, _ = fetch(v, proto, "/view/js/dist/chunks/t-AB12CD34.js", [BR])
    status, h, _ = fetch(v, proto, "/view/js/dist/chunks/t-AB12CD34.js", [BR, "If-None-Match: " + chunk["etag"]])
    assert (status, h["cache-control"]) == (304, IMMUTABLE)

    # An edited file gets a new tag at once; its copies, now older, are no longer sent.
    write(v.workdir / "view/js/dist/t/app.js", b"console.log('edited');\n", 0)
    status, h, body = fetch(v, proto, path, [BR, "If-None-Match: " + br["etag"]])
    assert (status, h.get("content-encoding"), body) == (200, None, b"console.log('edited');\n")
    assert h["etag"] not in (br["etag"], plain["etag"])
