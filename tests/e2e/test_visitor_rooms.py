"""Entering an exhibition: the home and test pages, the scene page, the rooms and the visit count."""
import itertools
import re
import socket
import threading
import time

import pytest
import requests

from conftest import Sql, seed_exhibit, seed_exhibition

TITLES = {"home": "线上展厅", "test": "三维测试"}
# The scene pages' titles name the exhibition; each page file marks its scene on <body>.
SCENE_MARKS = {"opening": "opening_ceremony", "hall": "exhibition_hall", "modern": "studio_modern",
               "ancient": "studio_ancient"}
ROOM_KEYS = ["number", "exhibits"]
EXHIBIT_KEYS = ["id", "number", "width", "height", "offset_x", "offset_y", "url", "title", "stay_time"]
DETAIL_KEYS = ["id", "style", "title", "subtitle", "cover", "start_time", "end_time", "likes", "flowers",
               "applauses", "rooms"]


@pytest.fixture(scope="module")
def venue(db_venue_factory):
    return db_venue_factory(tz="UTC0")


def get(venue, path):
    return requests.get(venue.url(path), timeout=30)


def page_title(resp):
    m = re.search(r"<title>([^<]*)</title>", resp.text)
    return m and m.group(1)


def scene_of(resp):
    m = re.search(r'<body data-scene="([^"]*)"', resp.text)
    return m and {mark: scene for scene, mark in SCENE_MARKS.items()}.get(m.group(1))


def visits(db, exhibition_id):
    """The exhibition's live visit rows: (day is today, count)."""
    return [(today == "1", int(count)) for today, count in db.run(
        "SELECT DATE(created_at) = CURDATE(), `count` FROM visit_statistics "
        "WHERE exhibition_id = %d AND deleted_at IS NULL ORDER BY id" % exhibition_id)]


# ---------------------------------------------------------------- pages

@pytest.mark.parametrize("path, page", [("/", "home"), ("/test", "test"), ("/no/such/page?x=1", "home")])
def test_pages(venue, path, page):
    resp = get(venue, path)
    assert resp.status_code == 200
    assert resp.headers["Content-Type"] == "text/html; charset=utf-8"
    assert page_title(resp) == TITLES[page]


SCENES = [
    # opening, hall, studio, style, query after id, scene
    (True, True, False, 1, "", "opening"),
    (True, True, True, 2, "&enter=0", "opening"),
    (True, False, False, 1, "&enter=-1", "opening"),
    (True, True, False, 1, "&enter=1", "hall"),
    (True, False, True, 1, "&enter=1", "modern"),
    (False, False, True, 2, "", "ancient"),
    (False, False, True, 1, "", "modern"),
    (False, False, True, 3, "", "hall"),
    (False, False, True, 0, "", "hall"),
    (False, True, True, 2, "", "hall"),
    (False, False, False, 2, "", "hall"),
    (True, False, False, 2, "&enter=9", "hall"),
]


@pytest.mark.parametrize("opening, hall, studio, style, query, scene", SCENES)
def test_scene_chosen_by_switches_style_and_enter(venue, opening, hall, studio, style, query, scene):
    eid = seed_exhibition(venue.db, opening_ceremony_used=opening, exhibition_hall_used=hall, studio_used=studio,
                          style=style)
    resp = get(venue, "/exhibition?id=%d%s" % (eid, query))
    assert resp.status_code == 200
    assert resp.headers["Content-Type"] == "text/html; charset=utf-8"
    assert scene_of(resp) == scene


@pytest.mark.parametrize("columns", [
    {"published": False},
    {"start_time": Sql("NOW() - INTERVAL 9 DAY"), "end_time": Sql("NOW() - INTERVAL 8 DAY")},
    {"start_time": Sql("NOW() + INTERVAL 8 DAY"), "end_time": Sql("NOW() + INTERVAL 9 DAY"), "published": False},
])
def test_hidden_exhibitions_can_be_entered_and_described(venue, columns):
    eid = seed_exhibition(venue.db, **columns)
    assert scene_of(get(venue, "/exhibition?id=%d" % eid)) == "opening"
    resp = get(venue, "/exhibition/detail?id=%d&number=2" % eid)
    assert resp.status_code == 200 and resp.json()["id"] == eid


def test_entering_unknown_or_deleted_exhibition_fails(venue):
    gone = seed_exhibition(venue.db, deleted_at=Sql("NOW(3)"))
    for query in ("id=%d" % gone, "id=999999", "", "id=abc", "id=1&enter=x"):
        resp = get(venue, "/exhibition?" + query)
        assert (resp.status_code, resp.json()) == (400, {"error": "进入展览失败!"}), query
    assert re.search(r"ERRO .*数据库获取展览失败: record not found", venue.log_text())
    assert re.search(r"ERRO .*解析数据失败, err: .*abc", venue.log_text())


def test_missing_scene_page_answers_404(venue):
    eid = seed_exhibition(venue.db, opening_ceremony_used=False, exhibition_hall_used=True)
    page = venue.workdir / "resources" / "exhibition_hall" / "index.html"
    moved = page.with_name("index.html.away")
    page.rename(moved)
    try:
        resp = get(venue, "/exhibition?id=%d" % eid)
        assert (resp.status_code, resp.json()) == (404, {"error": "进入展览失败!"})
        assert re.search(r"ERRO .*加载场景页面失败: ", venue.log_text())
        # the opening ceremony still opens
        eid2 = seed_exhibition(venue.db, opening_ceremony_used=True)
        assert scene_of(get(venue, "/exhibition?id=%d" % eid2)) == "opening"
    finally:
        moved.rename(page)
    assert scene_of(get(venue, "/exhibition?id=%d" % eid)) == "hall"


# ---------------------------------------------------------------- rooms

def test_rooms_and_exhibits_in_position_order(venue):
    db = venue.db
    eid = seed_exhibition(db, title="房间", subtitle="副", cover="c.png", style=2, likes=4, flowers=5, applauses=6,
                          start_time="2024-05-10 14:03:07.120", end_time="2030-01-01 00:00:00",
                          opening_ceremony_used=True, exhibition_hall_used=True, studio_used=False)
    other = seed_exhibition(db)
    seed_exhibit(db, other, room_index=2, number=0)
    # inserted out of order; positions are unique within the exhibition so the order is defined
    ids = {}
    for key, room, number, extra in [
        ("hall4", 2, 4, {}), ("open3", 1, 3, {}), ("studio5", 3, 5, {}), ("hall1", 2, 1, {}),
        ("room4", 4, 6, {}), ("open2", 1, 2, {}), ("gone", 2, 7, {"deleted_at": Sql("NOW(3)")}),
    ]:
        ids[key] = seed_exhibit(db, eid, room_index=room, number=number, title=key, url="https://o/%s" % key,
                                width=1, height=0.5, offset_x=0.1, offset_y=-2.25, stay_time=number, **extra)

    resp = get(venue, "/exhibition/detail?id=%d&ignore_visit=1" % eid)
    assert resp.status_code == 200
    body = resp.json()
    assert list(body) == DETAIL_KEYS
    assert {k: body[k] for k in DETAIL_KEYS[:-1]} == {
        "id": eid, "style": 2, "title": "房间", "subtitle": "副", "cover": "c.png",
        "start_time": "2024-05-10T14:03:07.12Z", "end_time": "2030-01-01T00:00:00Z", "likes": 4, "flowers": 5,
        "applauses": 6}
    rooms = [(r["number"], [e["title"] for e in r["exhibits"]]) for r in body["rooms"]]
    assert rooms == [(2, ["hall1", "hall4"]), (1, ["open2", "open3"]), (4, ["room4"])]
    first = body["rooms"][0]["exhibits"][0]
    assert list(body["rooms"][0]) == ROOM_KEYS and list(first) == EXHIBIT_KEYS
    assert first == {"id": ids["hall1"], "number": 1, "width": 1, "height": 0.5, "offset_x": 0.1,
                     "offset_y": -2.25, "url": "https://o/hall1", "title": "hall1", "stay_time": 1}
    assert '"width":1,"height":0.5,"offset_x":0.1,"offset_y":-2.25,' in resp.text

    for number, want in [(1, ["open2", "open3"]), (2, ["hall1", "hall4"]), (3, ["studio5"]), (4, ["room4"]),
                         (8, [])]:
        body = get(venue, "/exhibition/detail?id=%d&number=%d&ignore_visit=1" % (eid, number)).json()
        assert [(r["number"], [e["title"] for e in r["exhibits"]]) for r in body["rooms"]] == [(number, want)]


def read_answers(sock, count):
    """`count` HTTP/1.1 answers with a Content-Length each, read off one socket: [(status, body)]."""
    data, answers = b"", []
    while len(answers) < count:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode("latin-1").split("\r\n")
            length = int(next(l.split(":", 1)[1] for l in head if l.lower().startswith("content-length:")))
            if len(data) >= head_end + 4 + length:
                answers.append((int(head[0].split()[1]), data[head_end + 4:head_end + 4 + length]))
                data = data[head_end + 4 + length:]
                continue
        chunk = sock.recv(1 << 16)
        assert chunk, "closed after %d of %d answers" % (len(answers), count)
        data += chunk
    return answers


def test_pipelined_and_split_requests_answered_in_order(venue):
    """Requests sent back to back on one connection, heads cut anywhere across reads: each
    answered once, in order, as it is answered alone; a long run of quick ones as well."""
    eid = seed_exhibition(venue.db, opening_ceremony_used=True, exhibition_hall_used=True)
    for room, number in [(1, 1), (1, 2), (2, 1), (2, 3)]:
        seed_exhibit(venue.db, eid, room_index=room, number=number, title="p%d-%d" % (room, number))
    paths = ["/exhibition/detail?id=%d&number=%d&ignore_visit=1" % (eid, n) for n in (1, 2, 3, 0)]
    paths += ["/exhibition/detail?id=0", "/view/css/tourist.css"]
    alone = {p: get(venue, p) for p in paths}
    order = [paths[i % len(paths)] for i in range(60)]
    wire = b"".join(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % p.encode() for p in order)
    with socket.create_connection(("127.0.0.1", venue.port), timeout=30) as sock:
        sock.sendall(wire)  # all at once
        for (status, body), p in zip(read_answers(sock, len(order)), order):
            assert (status, body) == (alone[p].status_code, alone[p].content), p
        for cut in (1, 7, 40, 61):  # the same in pieces, a pause after each
            first = wire[:800]
            for i in range(0, len(first), cut):
                sock.sendall(first[i:i + cut])
                time.sleep(0.002)
            sock.sendall(wire[800:])
            for (status, body), p in zip(read_answers(sock, len(order)), order):
                assert (status, body) == (alone[p].status_code, alone[p].content), (cut, p)
        # A quick answer is written at once; thousands in a row must not deepen the stack.
        css = b"GET /view/css/tourist.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        sock.sendall(css * 3000)
        answers = read_answers(sock, 3000)
        assert {(status, body) for status, body in answers} == {(200, alone["/view/css/tourist.css"].content)}


@pytest.mark.parametrize("opening, hall, studio", list(itertools.product([False, True], repeat=3)))
def test_all_rooms_leave_out_switched_off_scenes(venue, opening, hall, studio):
    eid = seed_exhibition(venue.db, opening_ceremony_used=opening, exhibition_hall_used=hall, studio_used=studio)
    for room in (1, 2, 3, 4, 5):
        seed_exhibit(venue.db, eid, room_index=room, number=room)
    body = get(venue, "/exhibition/detail?id=%d&number=0&ignore_visit=1" % eid).json()
    want = [room for room, on in ((1, opening), (2, hall), (3, studio), (4, True), (5, True)) if on]
    assert [r["number"] for r in body["rooms"]] == want
    for room in (1, 2, 3):  # a single room is listed whatever its switch
        body = get(venue, "/exhibition/detail?id=%d&number=%d&ignore_visit=1" % (eid, room)).json()
        assert [(r["number"], len(r["exhibits"])) for r in body["rooms"]] == [(room, 1)]


def test_exhibition_without_exhibits(venue):
    eid = seed_exhibition(venue.db)
    resp = get(venue, "/exhibition/detail?id=%d" % eid)
    assert resp.status_code == 200 and resp.text.endswith('"rooms":[]}')
    resp = get(venue, "/exhibition/detail?id=%d&number=2&ignore_visit=1" % eid)
    assert resp.text.endswith('"rooms":[{"number":2,"exhibits":[]}]}')


@pytest.mark.parametrize("query, status, message", [
    ("id=999999&number=2", 403, "获取展览详情失败!"),
    ("number=2", 403, "获取展览详情失败!"),
    ("id=abc&number=2", 400, "参数错误!"),
    ("id=1&number=2.5", 400, "参数错误!"),
    ("id=1&ignore_visit=yes", 400, "参数错误!"),
])
def test_detail_failures(venue, query, status, message):
    resp = get(venue, "/exhibition/detail?" + query)
    assert (resp.status_code, resp.json()) == (status, {"error": message})


def test_detail_of_deleted_exhibition_fails_and_counts_nothing(venue):
    eid = seed_exhibition(venue.db, deleted_at=Sql("NOW(3)"))
    resp = get(venue, "/exhibition/detail?id=%d&number=2" % eid)
    assert (resp.status_code, resp.json()) == (403, {"error": "获取展览详情失败!"})
    resp = get(venue, "/exhibition/detail?id=88888888&number=2")
    assert resp.status_code == 403
    assert visits(venue.db, eid) == [] and visits(venue.db, 88888888) == []
    assert re.search(r"ERRO .*数据库获取展览失败:  record not found", venue.log_text())


# ---------------------------------------------------------------- visits

@pytest.mark.parametrize("query, counted", [
    ("number=2", True),
    ("number=3", True),
    ("number=9", True),
    ("number=2&ignore_visit=0", True),
    ("number=2&ignore_visit=-1", True),
    ("number=2&ignore_visit=1", False),
    ("number=3&ignore_visit=5", False),
    ("number=1", False),
    ("number=0", False),
    ("number=-2", False),
    ("", False),
])
def test_which_loads_count_a_visit(venue, query, counted):
    eid = seed_exhibition(venue.db)
    url = "/exhibition/detail?id=%d&%s" % (eid, query)
    assert get(venue, url).status_code == 200
    assert visits(venue.db, eid) == ([(True, 1)] if counted else [])
    assert get(venue, url).status_code == 200
    assert visits(venue.db, eid) == ([(True, 2)] if counted else [])


def test_visit_day_is_today(venue):
    db = venue.db
    eid = seed_exhibition(db)
    db.insert("visit_statistics", exhibition_id=eid, count=5, created_at=Sql("NOW(3) - INTERVAL 1 DAY"))
    db.insert("visit_statistics", exhibition_id=eid, count=7, deleted_at=Sql("NOW(3)"))
    other = seed_exhibition(db)
    db.insert("visit_statistics", exhibition_id=other, count=3)
    get(venue, "/exhibition/detail?id=%d&number=2" % eid)
    get(venue, "/exhibition/detail?id=%d&number=3" % eid)
    assert visits(db, eid) == [(False, 5), (True, 2)]
    assert visits(db, other) == [(True, 3)]
    assert db.scalar("SELECT `count` FROM visit_statistics WHERE exhibition_id = %d AND deleted_at IS NOT NULL"
                     % eid) == "7"


def test_simultaneous_visits_all_count(venue):
    eid = seed_exhibition(venue.db)
    loads = 40
    barrier = threading.Barrier(loads)
    statuses = []

    def load():
        with requests.Session() as s:
            barrier.wait()
            statuses.append(s.get(venue.url("/exhibition/detail?id=%d&number=2" % eid), timeout=60).status_code)

    threads = [threading.Thread(target=load) for _ in range(loads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert statuses == [200] * loads
    rows = visits(venue.db, eid)
    assert rows and all(today for today, _ in rows)
    assert sum(count for _, count in rows) == loads
