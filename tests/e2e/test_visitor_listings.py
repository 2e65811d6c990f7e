"""The visitors' exhibition lists (/exhibitions, /exhibitions/more) over the real binary and MariaDB.

One data set is seeded for the whole module; the expected lists come from a small model of the
rules (published, live, classification, kind, state by date, the running-ended-upcoming order).
"""
import datetime
import http.client
import json
import re

import pytest

from conftest import EXHIBITION_CONFIG, Database, seed_exhibition

PARAM_ERROR = '{"error":"参数错误!"}'.encode()
DETAIL_KEYS = ["id", "style", "title", "subtitle", "cover", "start_time", "end_time", "opening_ceremony_used",
               "exhibition_hall_used", "studio_used", "likes", "flowers", "applauses"]
CONFIG = dict(EXHIBITION_CONFIG, preview_page_size=3, page_size=4)
FILLERS = 13  # one more than the default page length


class Row:
    def __init__(self, title, start, end, cls, fine=False, master=False, published=True, deleted=False):
        self.title, self.start, self.end, self.cls = title, start, end, cls
        self.fine, self.master, self.published, self.deleted = fine, master, published, deleted


def day(base, days, ms=0):
    return base + datetime.timedelta(days=days, milliseconds=ms)


def build_rows(base):
    rows = [
        Row("upcoming-1", day(base, 3), day(base, 10), 1, master=True),
        Row("ended-1", day(base, -30), day(base, -20), 1),
        Row("running-1", day(base, -10, 250), day(base, 10), 1, fine=True),
        Row("hidden-unpublished", day(base, -2), day(base, 2), 1, fine=True, master=True, published=False),
        Row("upcoming-2", day(base, 1), day(base, 20), 2, fine=True),
        Row("running-2", day(base, -5), day(base, 5, 123), 2, master=True),
        Row("ended-2", day(base, -20), day(base, -2), 2, fine=True),
        Row("hidden-deleted", day(base, -3), day(base, 3), 1, fine=True, master=True, deleted=True),
        Row("running-3", day(base, -1), day(base, 30), 1, fine=True, master=True),
        Row("hidden-unpublished-upcoming", day(base, 4), day(base, 5), 2, fine=True, published=False),
        Row("hidden-deleted-ended", day(base, -9), day(base, -8), 2, master=True, deleted=True),
    ]
    # Long ended, all of classification 7: enough rows to pass the default page length.
    rows += [Row("filler-%02d" % i, day(base, -400 - i), day(base, -387 - i), 7, fine=True, master=True)
             for i in range(1, FILLERS + 1)]
    return rows


def state_of(row, now):
    if row.start <= now < row.end:
        return 1
    if row.end < now:
        return 2
    return 3


def expected_titles(rows, now, cls=0, kind=0, state=0):
    live = [r for r in rows if r.published and not r.deleted and (cls == 0 or r.cls == cls)]
    live = [r for r in live if kind == 0 or (kind == 1 and r.fine) or (kind == 2 and r.master)]
    if state == 0:
        def key(r):
            s = state_of(r, now)
            return (s, -r.start.timestamp()) if s == 1 else (s, -r.end.timestamp()) if s == 2 else (s, r.start.timestamp())
        live.sort(key=key)
    else:
        live = [r for r in live if state_of(r, now) == state]
        if state == 1:
            live.sort(key=lambda r: r.start, reverse=True)
        elif state == 2:
            live.sort(key=lambda r: r.end, reverse=True)
        else:
            live.sort(key=lambda r: r.start)
    return [r.title for r in live]


@pytest.fixture(scope="module")
def listing(db_venue_factory, module_database):
    db = module_database
    venue = db_venue_factory(exhibition_config=CONFIG, tz="UTC0")  # creates the tables
    now = datetime.datetime.strptime(db.scalar("SELECT NOW(3)"), "%Y-%m-%d %H:%M:%S.%f").replace(microsecond=0)
    rows = build_rows(now)
    for i, r in enumerate(rows):
        r.id = seed_exhibition(
            db, title=r.title, subtitle="副标题%d" % i, cover="https://oss.example/c%d.png" % i, style=i % 3,
            classification=r.cls, fine_work=r.fine, master=r.master, published=r.published, start_time=r.start,
            end_time=r.end, opening_ceremony_used=i % 2 == 0, exhibition_hall_used=i % 3 == 0,
            studio_used=i % 4 == 0, likes=100 + i, flowers=200 + i, applauses=300 + i,
            deleted_at=now if r.deleted else None)
    venue.rows, venue.now = rows, now
    return venue


class Answer:
    def __init__(self, resp):
        self.status_code, self.headers, self.content = resp.status, resp.headers, resp.read()
        self.text = self.content.decode()

    def json(self):
        return json.loads(self.content)


def get(venue, path):
    """GET with the target sent byte for byte (no client re-quoting of odd escapes)."""
    conn = http.client.HTTPConnection("127.0.0.1", venue.port, timeout=30)
    try:
        conn.request("GET", path)
        return Answer(conn.getresponse())
    finally:
        conn.close()


def titles(items):
    return [e["title"] for e in items]


# ---------------------------------------------------------------- /exhibitions

@pytest.mark.parametrize("cls", [0, 1, 2, 7, 99])
def test_front_page_lists_first_page_of_each_kind(listing, cls):
    resp = get(listing, "/exhibitions" + ("?type=%d" % cls if cls else ""))
    assert resp.status_code == 200
    assert resp.headers["Content-Type"] == "application/json"
    body = resp.json()
    assert list(body) == ["type", "all", "fine_works", "masters"]
    assert body["type"] == cls
    for key, kind in (("all", 0), ("fine_works", 1), ("masters", 2)):
        want = expected_titles(listing.rows, listing.now, cls=cls, kind=kind)[:3]
        assert titles(body[key]) == want, key
    if cls == 99:
        assert resp.content == b'{"type":99,"all":[],"fine_works":[],"masters":[]}'


def test_front_page_shows_fine_works_in_both_lists(listing):
    body = get(listing, "/exhibitions").json()
    both = set(titles(body["all"])) & set(titles(body["fine_works"])) & set(titles(body["masters"]))
    assert "running-3" in both


@pytest.mark.parametrize("query", ["type=abc", "type=1.0", "type=%2B", "type=9223372036854775808"])
def test_front_page_refuses_non_integer_type(listing, query):
    resp = get(listing, "/exhibitions?" + query)
    assert (resp.status_code, resp.content) == (400, PARAM_ERROR)


def test_hidden_exhibitions_never_listed(listing):
    seen = set()
    for kind in range(3):
        for state in range(4):
            body = get(listing, "/exhibitions/more?filter=%d&state_filter=%d&page_size=100" % (kind, state)).json()
            seen |= set(titles(body["exhibitions"]))
    seen |= {t for key in ("all", "fine_works", "masters") for t in titles(get(listing, "/exhibitions").json()[key])}
    assert seen and not any(t.startswith("hidden") for t in seen)


# ---------------------------------------------------------------- /exhibitions/more

@pytest.mark.parametrize("cls", [0, 1, 2])
def test_more_selects_list_by_kind_and_state(listing, cls):
    for kind in range(3):
        for state in range(4):
            resp = get(listing, "/exhibitions/more?type=%d&filter=%d&state_filter=%d&page_size=100"
                       % (cls, kind, state))
            assert resp.status_code == 200
            body = resp.json()
            assert list(body) == ["type", "filter", "state_filter", "page", "page_size", "exhibitions"]
            assert titles(body["exhibitions"]) == expected_titles(listing.rows, listing.now, cls, kind, state), \
                (cls, kind, state)


def test_three_class_order_puts_running_then_ended_then_upcoming(listing):
    body = get(listing, "/exhibitions/more?page_size=100").json()
    got = titles(body["exhibitions"])
    assert got[:5] == ["running-3", "running-2", "running-1", "ended-2", "ended-1"]
    assert got[-2:] == ["upcoming-2", "upcoming-1"]
    assert got[5:-2] == ["filler-%02d" % i for i in range(1, FILLERS + 1)]


@pytest.mark.parametrize("query, page, page_size, rows", [
    ("", 0, 4, slice(0, 4)),
    ("page=", 0, 4, slice(0, 4)),
    ("page=0&page_size=0", 0, 4, slice(0, 4)),
    ("page=-1&page_size=-1", -1, 4, slice(0, 4)),
    ("page=2", 2, 4, slice(4, 8)),
    ("page=%2B3", 3, 4, slice(8, 12)),
    ("page=2&page=3", 2, 4, slice(4, 8)),
    ("page=2;x&page=3", 3, 4, slice(8, 12)),
    ("page=%zz&page=2", 2, 4, slice(4, 8)),
    ("page=5", 5, 4, slice(16, 20)),
    ("page=6", 6, 4, slice(0, 0)),
    ("page=2&page_size=7", 2, 7, slice(7, 14)),
    ("page=3&page_size=7", 3, 7, slice(14, 20)),
    ("page=-9223372036854775808", -9223372036854775808, 4, slice(0, 4)),
    ("page=9223372036854775807", 9223372036854775807, 4, slice(0, 0)),
    ("page_size=100", 0, 100, slice(0, 20)),  # the largest page size taken
    ("page=2&page_size=100", 2, 100, slice(0, 0)),
    ("page=4611686018427387904&page_size=4", 4611686018427387904, 4, slice(0, 0)),
])
def test_more_pages(listing, query, page, page_size, rows):
    resp = get(listing, "/exhibitions/more?" + query)
    assert resp.status_code == 200, resp.text
    body = resp.json()
    assert (body["type"], body["filter"], body["state_filter"]) == (0, 0, 0)
    assert (body["page"], body["page_size"]) == (page, page_size)
    full = expected_titles(listing.rows, listing.now)
    assert len(full) == 20
    assert titles(body["exhibitions"]) == full[rows]
    if rows.stop == rows.start:
        assert resp.content.endswith(b'"exhibitions":[]}')


@pytest.mark.parametrize("query", [
    "filter=3", "state_filter=4", "filter=-1", "state_filter=-1", "filter=9223372036854775807&state_filter=1",
])
def test_more_with_unknown_filter_is_empty(listing, query):
    resp = get(listing, "/exhibitions/more?" + query)
    assert resp.status_code == 200
    body = resp.json()
    assert body["exhibitions"] == [] and b'"exhibitions":[]' in resp.content
    for pair in query.split("&"):
        key, value = pair.split("=")
        assert body[key] == int(value)


@pytest.mark.parametrize("query", [
    "type=abc", "filter=1.5", "state_filter=x", "page=3.0", "page=1e1", "page=%223%22", "page_size=%2B", "page=+3",
    "page=9223372036854775808", "page_size=-9223372036854775809", "page=0x10", "page=%203",
    # page sizes above the cap of 100
    "page_size=101", "page_size=9223372036854775807", "page=2&page_size=9223372036854775807",
])
def test_more_refuses_undecodable_numbers_and_oversized_pages(listing, query):
    resp = get(listing, "/exhibitions/more?" + query)
    assert (resp.status_code, resp.content) == (400, PARAM_ERROR)


def test_more_echoes_signed_classification(listing):
    body = get(listing, "/exhibitions/more?type=%2B1&filter=1&state_filter=1").json()
    assert (body["type"], body["filter"], body["state_filter"]) == (1, 1, 1)
    assert titles(body["exhibitions"]) == ["running-3", "running-1"]


# ---------------------------------------------------------------- the listed form

def rfc3339(dt, zone):
    text = dt.strftime("%Y-%m-%dT%H:%M:%S")
    if dt.microsecond:
        text += ("." + "%06d" % dt.microsecond).rstrip("0")
    return text + zone


@pytest.mark.parametrize("tz, zone", [(None, "Z"), ("IST-5:30", "+05:30"), ("XST3", "-03:00")])
def test_listed_exhibition_form(listing, db_venue_factory, tz, zone):
    venue = listing if tz is None else db_venue_factory(exhibition_config=CONFIG, tz=tz, name="tz")
    resp = get(venue, "/exhibitions/more?type=1&page_size=100")
    items = {e["id"]: e for e in resp.json()["exhibitions"]}
    shown = [r for r in listing.rows if r.cls == 1 and r.published and not r.deleted]
    assert sorted(items) == sorted(r.id for r in shown)
    for row in shown:
        stored = listing.db.run(
            "SELECT style, subtitle, cover, opening_ceremony_used, exhibition_hall_used, studio_used, likes, "
            "flowers, applauses FROM exhibitions WHERE id = %d" % row.id)[0]
        item = items[row.id]
        assert list(item) == DETAIL_KEYS
        assert item == {
            "id": row.id, "style": int(stored[0]), "title": row.title, "subtitle": stored[1], "cover": stored[2],
            "start_time": rfc3339(row.start, zone), "end_time": rfc3339(row.end, zone),
            "opening_ceremony_used": stored[3] == "1", "exhibition_hall_used": stored[4] == "1",
            "studio_used": stored[5] == "1", "likes": int(stored[6]), "flowers": int(stored[7]),
            "applauses": int(stored[8]),
        }
    # A fraction only when there is one: running-1 starts at .250, ended-1 at a whole second.
    raw = resp.text
    assert re.search(r'"start_time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.25%s"' % re.escape(zone), raw)
    assert re.search(r'"start_time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d%s"' % re.escape(zone), raw)


# ---------------------------------------------------------------- configured sizes below 1

def test_configured_sizes_below_one_use_twelve(listing, db_venue_factory):
    venue = db_venue_factory(exhibition_config=dict(EXHIBITION_CONFIG, preview_page_size=0, page_size=-5),
                             tz="UTC0", name="small")
    fillers = ["filler-%02d" % i for i in range(1, FILLERS + 1)]
    front = get(venue, "/exhibitions?type=7").json()
    for key in ("all", "fine_works", "masters"):
        assert titles(front[key]) == fillers[:12], key
    cases = [("type=7", 0, -5, fillers[:12]), ("type=7&page=2", 2, -5, fillers[12:]),
             ("type=7&page_size=5", 0, 5, fillers[:5]), ("type=7&page_size=0&page=3", 3, -5, [])]
    for query, page, page_size, want in cases:
        body = get(venue, "/exhibitions/more?" + query).json()
        assert (body["page"], body["page_size"], titles(body["exhibitions"])) == (page, page_size, want), query


# ---------------------------------------------------------------- a database that fails

def test_failing_listing_queries_answer_failure(venue_factory):
    db = Database.create("listing_failure")
    try:
        venue = venue_factory(overrides={"mysql": {"dbname": db.name}})
        seed_exhibition(db, title="only")
        db.run("RENAME TABLE exhibitions TO exhibitions_gone")
        for path, message in (("/exhibitions?type=3", "获取展览列表失败!"),
                              ("/exhibitions/more?type=3&filter=2&state_filter=1", "查询更多展览失败!")):
            resp = get(venue, path)
            assert (resp.status_code, resp.json()) == (400, {"error": message}), path
        log = venue.log_text()
        assert re.search(r"ERRO .*根据展览分类\(3\)查询数据失败: .*exhibitions", log), log
        assert re.search(r"ERRO .*根据展览分类\(3\)查询更多展览数据失败: .*exhibitions", log), log
        # filter 3 runs no query at all
        assert get(venue, "/exhibitions/more?filter=3").json()["exhibitions"] == []
    finally:
        db.drop()
