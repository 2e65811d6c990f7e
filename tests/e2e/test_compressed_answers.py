"""What the routes write (pages, JSON) goes out gzipped when the request accepts gzip and decodes
to the very bytes sent without it; small answers stay plain. HTTP/1.1 and HTTP/2 (curl, real
sockets, bodies as sent)."""
import gzip

import pytest

from conftest import seed_exhibit, seed_exhibition
from test_http2_bounds import make_cert
from test_static_files import fetch

GZ = "Accept-Encoding: gzip, deflate, br"


@pytest.fixture(params=[("http", "1.1"), ("https", "2")], ids=["http1", "http2"])
def venue_on(request, db_venue_factory, tmp_path):
    scheme, proto = request.param
    overrides = {"app": {"net": "https"}, "certificate": make_cert(tmp_path)} if scheme == "https" else None
    v = db_venue_factory(overrides=overrides, name="compressed-" + scheme)
    if not int(v.db.scalar("SELECT COUNT(*) FROM exhibitions")):
        for i in range(12):
            seed_exhibition(v.db, title="压缩展览 %02d" % i, subtitle="一段足够长的副标题，让列表的回答超过一千字节" * 2)
        first = int(v.db.scalar("SELECT MIN(id) FROM exhibitions"))
        for n in range(1, 9):
            seed_exhibit(v.db, first, number=n, title="一件标题相当长的展品，让房间的回答超过一千字节 %d" % n)
    return v, proto


def test_pages_and_json_gzipped_when_accepted(venue_on):
    v, proto = venue_on
    eid = int(v.db.scalar("SELECT MIN(id) FROM exhibitions"))
    # path, type the plain answer carries, Vary (a scene page's help line follows the browser's language)
    for path, kind, vary in [("/", "text/html", "Accept-Encoding"),
                             ("/exhibition?id=%d" % eid, "text/html", "Accept-Encoding, Accept-Language"),
                             ("/exhibitions?type=0", "application/json", "Accept-Encoding"),
                             ("/exhibition/detail?id=%d&number=2&ignore_visit=1" % eid, "application/json",
                              "Accept-Encoding")]:
        status, plain, body = fetch(v, proto, path)
        assert status == 200 and plain["content-type"].startswith(kind), path
        assert "content-encoding" not in plain and plain.get("vary") == vary, path
        assert len(body) >= 1024, (path, len(body))

        status, packed, sent = fetch(v, proto, path, [GZ])
        assert (status, packed.get("content-encoding"), packed.get("vary")) == (200, "gzip", vary), path
        assert packed["content-type"] == plain["content-type"], path
        assert int(packed["content-length"]) == len(sent) < len(body), path
        assert gzip.decompress(sent) == body, path

        for refused in ["Accept-Encoding: identity", "Accept-Encoding: gzip;q=0, br"]:
            _, h, got = fetch(v, proto, path, [refused])
            assert ("content-encoding" not in h, got) == (True, body), (path, refused)

        # A shared answer keeps its validator: weak once packed, and it still revalidates.
        if kind == "application/json":
            assert packed["etag"] == "W/" + plain["etag"], path
            status, _, got = fetch(v, proto, path, [GZ, "If-None-Match: " + packed["etag"]])
            assert (status, got) == (304, b""), path


def test_small_and_private_answers_stay_plain(venue_on):
    v, proto = venue_on
    eid = int(v.db.scalar("SELECT MIN(id) FROM exhibitions"))
    # path, whether the answer is small (else: one caller's own, which is never packed)
    for path, small in [("/exhibition/detail?id=%d&number=9" % eid, True), ("/exhibitions/more?page=abc", True),
                        ("/exhibition/detail?id=%d&number=2" % eid, False)]:  # counts a visit
        _, plain, body = fetch(v, proto, path)
        _, h, got = fetch(v, proto, path, [GZ])
        assert (len(body) < 1024, got, h.get("content-encoding")) == (small, body, None), path
