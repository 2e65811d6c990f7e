"""The answers every visitor sees alike, cached at the edge.

The venue marks the listings, exhibit details and rooms loaded without counting a visit
`Cache-Control: public, max-age=N` with an ETag (If-None-Match gets 304); every other answer
keeps its headers. The shipped nginx configuration micro-caches exactly those, so a burst of
visitors costs the venue about one request per address and max-age, while room loads that count
a visit reach the venue every time.
"""
import concurrent.futures
import math
import time

import pytest
import requests
import urllib3

from conftest import seed_exhibit, seed_exhibition
from test_deploy import start_shipped_nginx

MAX_AGE = 3


@pytest.fixture(scope="module")
def edge(db_venue_factory, module_database, tmp_path_factory):
    venue = db_venue_factory(overrides={"app": {"public_max_age": MAX_AGE}})
    db = module_database
    exhibition = seed_exhibition(db, title="边缘缓存")
    exhibit = seed_exhibit(db, exhibition, title="缓存的作品")
    proc, https, _ = start_shipped_nginx(tmp_path_factory.mktemp("edge"), [venue.port])
    urllib3.disable_warnings()
    try:
        yield {"venue": venue, "db": db, "exhibition": exhibition, "exhibit": exhibit,
               "url": lambda path: "https://127.0.0.1:%d%s" % (https, path)}
    finally:
        proc.terminate()
        proc.wait(10)


def statements(db):
    """Prepared statements the database has run so far (the venue prepares every statement;
    the test's own client does not)."""
    return int(db.run("SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'")[0][1])


def test_shared_answers_are_cacheable_and_validated_and_no_other(edge):
    venue, eid, xid = edge["venue"], edge["exhibition"], edge["exhibit"]
    cases = [
        ("GET", "/exhibitions?type=0", True),
        ("GET", "/exhibitions/more?page=1", True),
        ("GET", "/exhibit/detail?id=%d" % xid, True),
        ("GET", "/exhibition/detail?id=%d&number=2&ignore_visit=1" % eid, True),
        ("HEAD", "/exhibitions?type=0", True),
        ("GET", "/exhibition/detail?id=%d&number=2" % eid, False),  # counts a visit
        ("GET", "/exhibit/detail?id=999999999", False),  # a failure
        ("POST", "/exhibitions?type=0", False),
        ("GET", "/exhibition?id=%d" % eid, False),
        ("GET", "/exhibition/like?id=%d" % eid, False),
    ]
    for method, path, shared in cases:
        r = requests.request(method, venue.url(path), timeout=10)
        assert r.status_code in (200, 400), (method, path, r.status_code)
        if not shared:
            assert "Cache-Control" not in r.headers and "ETag" not in r.headers, (method, path, r.headers)
            continue
        assert r.headers["Cache-Control"] == "public, max-age=%d" % MAX_AGE, (method, path)
        tag = r.headers["ETag"]
        again = requests.request(method, venue.url(path), headers={"If-None-Match": 'W/"x", ' + tag}, timeout=10)
        assert (again.status_code, again.content, again.headers["ETag"]) == (304, b"", tag), (method, path)
        assert again.headers["Cache-Control"] == r.headers["Cache-Control"]
        other = requests.request(method, venue.url(path), headers={"If-None-Match": '"other"'}, timeout=10)
        assert other.status_code == 200 and other.headers["ETag"] == tag, (method, path)


def test_a_burst_through_the_edge_reaches_the_venue_about_once_per_max_age(edge):
    db, path = edge["db"], "/exhibitions?type=0"
    before = statements(db)
    assert requests.get(edge["venue"].url(path), timeout=10).status_code == 200
    per_request = statements(db) - before
    assert per_request > 0

    def fetch(n):
        with requests.Session() as s:
            return [(r.status_code, r.content) for r in (s.get(edge["url"](path), verify=False, timeout=30)
                                                       for _ in range(n))]

    before = statements(db)
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = [a for part in pool.map(fetch, [1000 // 16 + 1] * 16) for a in part]
    elapsed = time.monotonic() - started
    reached = (statements(db) - before) / per_request
    assert {status for status, _ in answers} == {200} and len(answers) >= 1000
    assert len({body for _, body in answers}) <= 1 + math.ceil(elapsed / MAX_AGE)
    # The first miss, then at most one refresh per max-age that passed.
    assert 1 <= reached <= 1 + math.ceil(elapsed / MAX_AGE), (reached, elapsed)


def test_a_like_shows_in_the_listing_once_its_copy_has_aged(edge):
    eid, url = edge["exhibition"], edge["url"]

    def likes():
        listing = requests.get(url("/exhibitions?type=0"), verify=False, timeout=10).json()
        return next(e["likes"] for e in listing["all"] if e["id"] == eid)

    seen = likes()
    liked = requests.get(url("/exhibition/like?id=%d" % eid), verify=False, timeout=10)
    assert liked.status_code == 200 and liked.json()["count"] == seen + 1  # the new count, at once
    time.sleep(MAX_AGE + 1)
    assert likes() == seen + 1


def test_room_loads_that_count_a_visit_reach_the_venue_every_time(edge):
    db, eid, url = edge["db"], edge["exhibition"], edge["url"]

    def visits():
        return int(db.scalar("SELECT COALESCE(SUM(`count`), 0) FROM `visit_statistics` WHERE exhibition_id = %d" % eid))

    before = visits()
    for _ in range(5):
        r = requests.get(url("/exhibition/detail?id=%d&number=2" % eid), verify=False, timeout=10)
        assert r.status_code == 200 and "Cache-Control" not in r.headers
    assert visits() == before + 5
    # The same room without counting: the venue answers it once, the edge the rest.
    path = "/exhibition/detail?id=%d&number=3&ignore_visit=1" % eid
    start = statements(db)
    assert requests.get(edge["venue"].url(path), timeout=10).status_code == 200
    per_request = statements(db) - start
    start = statements(db)
    for _ in range(5):
        assert requests.get(url(path), verify=False, timeout=10).status_code == 200
    assert statements(db) - start == per_request
    assert visits() == before + 5
