"""The publisher console end to end: exhibitions, exhibits, switches, statistics and media clean-up.

One venue runs on a fresh database with a known token key; the local Alibaba Cloud stand-in
(tools/objectstore/fake_aliyun.py) plays OSS and STS and records every call it receives, so
the object deletions that an operation causes can be compared with what it should cause.
"""
import json
import os
import pathlib
import subprocess
import time
import uuid

import pytest
import requests

from conftest import EXHIBITION_CONFIG, ROOT, Database, Sql, Venue, base_config, deep_merge, free_port, \
    make_workdir, seed_exhibit, seed_exhibition
from test_accounts import make_key, make_token, redis

BUCKET = "venue-test"
KEY_ID = "console-key-id"
KEY_SECRET = "console-key-secret"


class Stand:
    """The stand-in for STS and OSS, with its record of calls."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", str(self.dir / "leaf.key"), "-out", str(self.dir / "leaf.pem")],
                       check=True, capture_output=True)
        self.log = open(self.dir / "server.log", "wb")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tools" / "objectstore" / "fake_aliyun.py"), "--dir", str(self.dir),
             "--cert", str(self.dir / "leaf.pem"), "--key", str(self.dir / "leaf.key"),
             "--access-key-id", KEY_ID, "--bucket", BUCKET],
            env=dict(os.environ, VENUE_OSS_ACCESS_KEY_SECRET=KEY_SECRET), stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        ports = self.dir / "ports.json"
        for _ in range(600):
            if ports.exists() or self.proc.poll() is not None:
                break
            time.sleep(0.05)
        assert ports.exists(), (self.dir / "server.log").read_text()
        self.ports = json.loads(ports.read_text())

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
        self.log.close()

    def calls(self, service="oss"):
        path = self.dir / "calls.jsonl"
        lines = path.read_text(encoding="utf-8").splitlines() if path.exists() else []
        return [c for c in map(json.loads, lines) if c["service"] == service]

    def deleted_keys(self):
        return [c["key"] for c in self.calls() if c["method"] == "DELETE" and c.get("status", 204) == 204]

    def clear(self):
        (self.dir / "calls.jsonl").unlink(missing_ok=True)


@pytest.fixture(scope="module")
def console(tmp_path_factory):
    db = Database.create("console")
    stand = Stand(tmp_path_factory.mktemp("aliyun"))
    workdir = make_workdir(tmp_path_factory.mktemp("console"))
    (workdir / "config").mkdir(exist_ok=True)
    key = make_key(workdir / "config" / "jwt.pem")
    config = deep_merge(base_config(free_port()), {
        "mysql": {"dbname": db.name},
        "aliyun_oss": {"endpoint": "127.0.0.1:%d" % stand.ports["oss"],
                       "sts_endpoint": "127.0.0.1:%d" % stand.ports["sts"],
                       "access_key_id": KEY_ID, "access_key_secret": KEY_SECRET, "bucket": BUCKET},
    })
    v = Venue(workdir, config, EXHIBITION_CONFIG)
    v.start()
    v.key, v.db, v.stand = key, db, stand
    yield v
    v.stop()
    stand.stop()
    db.drop()


class Caller:
    """A signed-in console user: a users row and a token made with the venue's key."""

    def __init__(self, venue, role, token=True, name="用户"):
        self.venue = venue
        self.email = "%s-%s@venue.test" % ({0: "nobody", 1: "publisher", 2: "admin"}[role], uuid.uuid4().hex[:8])
        self.id = venue.db.insert("users", email=self.email, role=role, display_name=name)
        self.cookies = {"token": make_token(venue.key, {"user_id": self.id, "email": self.email, "role": role,
                                                        "exp": int(time.time()) + 3600})} if token else {}

    def post(self, path, body=None):
        data = json.dumps(body, ensure_ascii=False).encode() if body is not None else None
        return requests.post(self.venue.url(path), data=data, cookies=self.cookies, allow_redirects=False)

    def get(self, path):
        return requests.get(self.venue.url(path), cookies=self.cookies, allow_redirects=False)

    def media(self, name):
        """The address that an upload of this user would have in the bucket."""
        return "http://127.0.0.1:%d/users/%d/%s" % (self.venue.stand.ports["oss"], self.id, name)


@pytest.fixture
def publisher(console):
    console.stand.clear()
    return Caller(console, 1)


@pytest.fixture
def other(console):
    return Caller(console, 1)


@pytest.fixture
def admin(console):
    return Caller(console, 2)


def live(db, table, id):
    return db.row(table, id, "deleted_at")[0] is None


def details(*urls):
    return json.dumps([{"media": u, "detail": "说明"} for u in urls], ensure_ascii=False)


def exhibit_body(eid, number=1, **fields):
    return dict({"exhibition_id": eid, "room_index": 2, "number": number, "title": "展品"}, **fields)


# ---------------------------------------------------------------- the delete cascade

def test_delete_cascade_removes_rows_and_media_but_keeps_the_cover(console, publisher):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id, cover=p.media("cover.png"))
    x1 = seed_exhibit(db, eid, number=1, url=p.media("x1.png"), audio=p.media("x1.mp3"),
                      details=details(p.media("d1.png"), p.media("d2.mp4"), p.media("d1.png")))
    x2 = seed_exhibit(db, eid, number=2, url=p.media("x2.png"), audio="", details="")
    foreign = seed_exhibit(db, eid, number=3, url="https://example.com/outside.png",
                           audio="http://127.0.0.1:%d/users/999999/x.mp3" % console.stand.ports["oss"])
    folded = seed_exhibit(db, eid, number=4, details=details(p.media("../999999/y.png"), p.media("./z.png")))
    order = db.insert("orders", user_name="甲", phone="1", price=100, exhibit_id=x1, exhibition_id=eid)
    visit = db.insert("visit_statistics", exhibition_id=eid, count=4)
    seed_exhibit(db, eid, number=5, url=p.media("earlier.png"), deleted_at=Sql("NOW(3)"))
    neighbour = seed_exhibition(db, user_id=p.id)
    n_exhibit = seed_exhibit(db, neighbour, url=p.media("n.png"))
    n_order = db.insert("orders", user_name="甲", phone="1", price=1, exhibit_id=n_exhibit, exhibition_id=neighbour)
    n_visit = db.insert("visit_statistics", exhibition_id=neighbour, count=2)

    r = p.post("/manage_exhibitions/delete", {"id": eid})
    assert (r.status_code, r.text) == (200, "{}")
    for table, id in [("exhibitions", eid), ("exhibits", x1), ("exhibits", x2), ("exhibits", foreign),
                      ("exhibits", folded), ("orders", order), ("visit_statistics", visit)]:
        assert not live(db, table, id), (table, id)
    for table, id in [("exhibitions", neighbour), ("exhibits", n_exhibit), ("orders", n_order),
                      ("visit_statistics", n_visit)]:
        assert live(db, table, id), (table, id)
    prefix = "users/%d/" % p.id
    # Position order; url, audio, then every detail URL in order with repeats; the cover stays, and so
    # does the media of an exhibit deleted before.
    assert console.stand.deleted_keys() == [prefix + k for k in ("x1.png", "x1.mp3", "d1.png", "d2.mp4", "d1.png",
                                                                  "x2.png")]
    assert all(c["status"] == 204 and c["bucket"] == BUCKET for c in console.stand.calls())
    # An address under another user's folder, or one that a path could fold into it, is kept with a warning.
    assert "users/999999/x.mp3" in console.log_text() and "保留不删" in console.log_text()

    # Deleted once: the id names nothing any more.
    r = p.post("/manage_exhibitions/delete", {"id": eid})
    assert (r.status_code, r.json()) == (403, {"error": "删除展览失败!"})


def test_delete_refusals_change_nothing(console, publisher, other, admin):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id)
    xid = seed_exhibit(db, eid, url=p.media("kept.png"))
    order = db.insert("orders", user_name="乙", phone="2", price=5, exhibit_id=xid, exhibition_id=eid)
    cases = [
        (other, {"id": eid}, 400, "删除展览失败!"),
        (p, {"id": 99999999}, 403, "删除展览失败!"),
        (p, {"id": "x"}, 403, "删除展览失败!"),
    ]
    for caller, body, status, message in cases:
        r = caller.post("/manage_exhibitions/delete", body)
        assert (r.status_code, r.json()) == (status, {"error": message}), body
    assert live(db, "exhibitions", eid) and live(db, "exhibits", xid) and live(db, "orders", order)
    assert console.stand.calls() == []

    r = admin.post("/manage_exhibitions/delete", {"id": eid})
    assert (r.status_code, r.text) == (200, "{}")
    assert not live(db, "exhibits", xid)
    assert console.stand.deleted_keys() == ["users/%d/kept.png" % p.id]  # the owner's folder, not the admin's


# ---------------------------------------------------------------- exhibitions

def test_create_then_list_edit_and_update(console, publisher, other, admin):
    db, p = console.db, publisher
    older = seed_exhibition(db, user_id=p.id, title="旧")
    body = {"title": "新展", "subtitle": "副", "start_time": "2022-05-01 09:30:00", "end_time": "2022-06-01 18:00:00",
            "cover": p.media("c1.png"), "fine_work": True, "master": True, "classification": 3, "style": 2}
    r = p.post("/manage_exhibitions/create", body)
    assert (r.status_code, r.text) == (200, "{}")
    r = p.post("/manage/get_exhibitions")
    assert r.status_code == 200
    listed = r.json()
    assert [e["Title"] for e in listed] == ["新展", "旧"] and listed[1]["ID"] == older
    eid = listed[0]["ID"]
    row = db.row("exhibitions", eid, "style", "published", "exhibition_hall_used", "user_id", "cover", "start_time")
    assert row[:5] == ["0", "0", "0", str(p.id), p.media("c1.png")] and row[5].startswith("2022-05-01 09:30:00")

    for caller in (p, admin):
        r = caller.post("/manage_exhibitions/edit", {"id": eid})
        assert r.status_code == 200 and (r.json()["ID"], r.json()["Title"]) == (eid, "新展")
    for route, message in [("edit", "编辑展览失败!"), ("update", "更新展览失败!")]:
        r = other.post("/manage_exhibitions/" + route, dict(body, id=eid, title="偷"))
        assert (r.status_code, r.json()) == (400, {"error": message})
    assert db.row("exhibitions", eid, "title")[0] == "新展"

    steps = [
        (dict(body, id=eid, title="同封面", style=1), []),  # same cover: nothing deleted; style ignored
        (dict(body, id=eid, cover=p.media("c2.png")), ["c1.png"]),
        ({k: v for k, v in dict(body, id=eid).items() if k != "cover"}, ["c2.png"]),
    ]
    for new, deleted in steps:
        console.stand.clear()
        r = p.post("/manage_exhibitions/update", new)
        assert (r.status_code, r.text) == (200, "{}")
        assert console.stand.deleted_keys() == ["users/%d/%s" % (p.id, k) for k in deleted]
        assert db.row("exhibitions", eid, "cover", "style") == [new.get("cover", ""), "0"]


def test_administrator_update_keeps_owner_switches_and_counters(console, publisher, admin):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id, style=2, published=True, studio_used=True, exhibition_hall_used=False,
                          likes=3, flowers=4, applauses=5, cover=p.media("old.png"))
    r = admin.post("/manage_exhibitions/update", {"id": eid, "title": "改", "cover": admin.media("new.png"),
                                                  "start_time": "2023-01-02 03:04:05", "style": 1})
    assert (r.status_code, r.text) == (200, "{}")
    assert db.row("exhibitions", eid, "title", "user_id", "style", "published", "studio_used", "likes", "flowers",
                  "applauses") == ["改", str(p.id), "2", "1", "1", "3", "4", "5"]
    assert console.stand.deleted_keys() == ["users/%d/old.png" % p.id]


def test_a_refused_write_deletes_no_media(console, publisher):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id, title="原", cover=p.media("cover.png"))
    xid = seed_exhibit(db, eid, number=1, url=p.media("x.png"), audio=p.media("x.mp3"),
                       details=details(p.media("d.png")))
    too_long = "长" * 300  # more than the title column holds
    r = p.post("/manage_exhibitions/update", {"id": eid, "title": too_long, "cover": ""})
    assert (r.status_code, r.json()) == (403, {"error": "更新展览失败!"})
    r = p.post("/manage_exhibits/update", exhibit_body(eid, number=1, title=too_long))
    assert (r.status_code, r.json()) == (403, {"error": "更新展位失败!"})
    assert db.row("exhibitions", eid, "title", "cover") == ["原", p.media("cover.png")]
    assert db.row("exhibits", xid, "url", "audio") == [p.media("x.png"), p.media("x.mp3")]
    assert console.stand.calls() == []


@pytest.mark.parametrize("route, message", [
    ("/manage_exhibitions/create", "创建展览失败!"),
    ("/manage_exhibitions/edit", "获取展览详情失败!"),
    ("/manage_exhibitions/update", "更新展览失败!"),
    ("/manage_exhibitions/delete", "删除展览失败!"),
    ("/manage_exhibitions/edit_venue", "编辑展厅失败!"),
    ("/manage_exhibitions/visit_statistics", "获取展览访问信息失败!"),
    ("/manage_exhibitions/exhibits_with_orders", "获取具有订单的展品信息失败!"),
    ("/manage_exhibitions/orders", "获取展品订单失败!"),
    ("/manage_exhibits/edit", "编辑展位失败!"),
    ("/manage_exhibits/update", "编辑展位失败!"),
    ("/manage_exhibits/delete", "删除展品失败!"),
    ("/manage/get_publisher_exhibitions", "获取展览列表失败!"),
])
def test_bodies_that_do_not_decode(console, publisher, route, message):
    for raw in (b"[]", b"{", b'"text"'):
        r = requests.post(console.url(route), data=raw, cookies=publisher.cookies, allow_redirects=False)
        assert (r.status_code, r.json()) == (403, {"error": message}), raw
    assert console.stand.calls() == []


@pytest.mark.parametrize("route, status, message", [
    ("/manage_exhibitions/edit", 403, "获取展览详情失败!"),
    ("/manage_exhibitions/update", 403, "更新展览失败!"),
    ("/manage_exhibitions/delete", 403, "删除展览失败!"),
    ("/manage_exhibitions/edit_venue", 403, "编辑展厅失败!"),
    ("/manage_exhibits/update", 403, "更新展位失败!"),
])
def test_exhibitions_that_do_not_exist(console, publisher, route, status, message):
    gone = seed_exhibition(console.db, user_id=publisher.id, deleted_at=Sql("NOW(3)"))
    for id in (gone, 99999999):
        r = publisher.post(route, {"id": id, "exhibition_id": id, "room_index": 2, "number": 1})
        assert (r.status_code, r.json()) == (status, {"error": message}), id
    assert console.db.scalar("SELECT COUNT(*) FROM exhibits WHERE exhibition_id = %d" % gone) == "0"


@pytest.mark.parametrize("route, status, message", [
    ("/manage_exhibits/edit", 403, "编辑展位失败!"),
    ("/manage_exhibits/delete", 400, "删除展品失败!"),
    ("/manage_exhibitions/orders", 400, "获取展品订单失败!"),
])
def test_exhibits_that_do_not_exist(console, publisher, route, status, message):
    eid = seed_exhibition(console.db, user_id=publisher.id)
    gone = seed_exhibit(console.db, eid, deleted_at=Sql("NOW(3)"))
    for id in (gone, 99999999):
        r = publisher.post(route, {"id": id})
        assert (r.status_code, r.json()) == (status, {"error": message}), id


def test_creation_page_is_served_for_an_empty_body(console, publisher):
    for method in ("GET", "POST", "PUT"):
        r = requests.request(method, console.url("/manage_exhibitions/create"), cookies=publisher.cookies,
                             allow_redirects=False)
        assert r.status_code == 200 and "<title>创建展览</title>" in r.text, method
    assert console.db.scalar("SELECT COUNT(*) FROM exhibitions WHERE user_id = %d" % publisher.id) == "0"


def test_time_text_that_does_not_fit_is_handed_over_as_zero_time(console, publisher):
    r = publisher.post("/manage_exhibitions/create", {"title": "坏时间", "start_time": "2022-13-01 00:00:00",
                                                      "end_time": "tomorrow"})
    # The database decides whether it takes the zero time; either way the answer is a clean one.
    if r.status_code == 200:
        assert r.text == "{}"
        row = console.db.run("SELECT start_time, end_time FROM exhibitions WHERE user_id = %d" % publisher.id)
        assert len(row) == 1 and row[0][0] == row[0][1] and not row[0][0].startswith("2022")
    else:
        assert (r.status_code, r.json()) == (403, {"error": "创建展览失败!"})
    assert console.proc.poll() is None


def test_publisher_exhibitions_by_role(console, publisher, other, admin):
    eid = seed_exhibition(console.db, user_id=publisher.id, published=False)
    seed_exhibition(console.db, user_id=publisher.id, deleted_at=Sql("NOW(3)"))
    cases = [
        (publisher, {"user_id": publisher.id}, 200, [eid]),
        (admin, {"user_id": publisher.id}, 200, [eid]),
        (admin, {"user_id": 0}, 200, []),
        (other, {"user_id": publisher.id}, 400, {"error": "获取展览列表失败!"}),
        (publisher, {"user_id": "x"}, 403, {"error": "获取展览列表失败!"}),
    ]
    r = Caller(console, 1).post("/manage/get_exhibitions")
    assert (r.status_code, r.json()) == (200, [])
    for caller, body, status, expected in cases:
        r = caller.post("/manage/get_publisher_exhibitions", body)
        got = [e["ID"] for e in r.json()] if status == 200 else r.json()
        assert (r.status_code, got) == (status, expected), body


# ---------------------------------------------------------------- access

CONSOLE_ROUTES = [
    "/manage_exhibitions/create", "/manage_exhibitions/edit", "/manage_exhibitions/update",
    "/manage_exhibitions/delete", "/manage_exhibitions/publish", "/manage_exhibitions/use_studio",
    "/manage_exhibitions/edit_venue", "/manage_exhibitions/visit_statistics",
    "/manage_exhibitions/exhibits_with_orders", "/manage_exhibitions/orders", "/manage_exhibits/edit",
    "/manage_exhibits/update", "/manage_exhibits/delete",
]


def test_console_operations_without_a_session_change_nothing(console, publisher):
    db = console.db
    eid = seed_exhibition(db, user_id=publisher.id, title="原")
    xid = seed_exhibit(db, eid, url=publisher.media("x.png"))
    stranger = Caller(console, 1, token=False)
    for route in CONSOLE_ROUTES:
        r = stranger.post(route, {"id": eid, "exhibition_id": eid, "number": 1, "title": "改"})
        assert (r.status_code, r.headers.get("Location")) == (302, "/user/login"), route
        assert r.headers["Set-Cookie"].startswith("token=;"), route
    assert db.row("exhibitions", eid, "title", "deleted_at") == ["原", None]
    assert live(db, "exhibits", xid) and console.stand.calls() == []

    nobody = Caller(console, 0)
    for route in ("/manage/get_exhibitions", "/manage/get_publisher_exhibitions"):
        r = nobody.post(route, {"user_id": publisher.id})
        assert (r.status_code, r.json()) == (404, {"error": "加载信息失败!"}), route


# ---------------------------------------------------------------- pages

def test_pages_by_role(console, publisher, admin):
    nobody = Caller(console, 0)
    stranger = Caller(console, 1, token=False)
    escaped = Caller(console, 1, name='<b>"甲"&</b>')
    redirects = [
        (publisher, "/manage/dashboard", "/manage/dashboard/exhibitions"),
        (admin, "/manage/dashboard", "/manage/dashboard/users"),
        (admin, "/manage/dashboard/exhibitions", "/manage/dashboard/users"),
        (publisher, "/manage/dashboard/users", "/manage/dashboard/exhibitions"),
        (publisher, "/manage/settings", "/manage/dashboard/settings"),
        (publisher, "/manage/settings?valid=2", "/manage/dashboard/settings"),
        (publisher, "/manage/manage_exhibitions?valid=true", "/manage/dashboard/exhibitions"),
        (stranger, "/manage/dashboard/exhibitions", "/user/login"),
        (stranger, "/manage/dashboard", "/user/login"),
    ]
    for caller, path, location in redirects:
        r = caller.get(path)
        assert (r.status_code, r.headers.get("Location")) == (302, location), path
    assert stranger.get("/manage/dashboard").headers["Set-Cookie"].startswith("token=;")

    for path in ("/manage/dashboard", "/manage/dashboard/exhibitions", "/manage/dashboard/users",
                 "/manage/dashboard/settings"):
        r = nobody.get(path)
        assert (r.status_code, r.text) == (200, ""), path

    pages = [
        (publisher, "/manage/dashboard/exhibitions", 'src="/manage/manage_exhibitions?valid=1&'),
        (admin, "/manage/dashboard/users", 'src="/manage/manage_users?valid=1&'),
        (admin, "/manage/manage_exhibitions?valid=1", "<title>展览管理</title>"),
        (publisher, "/manage/dashboard/settings", 'src="/manage/settings?valid=1&'),
        (admin, "/manage/dashboard/settings", 'src="/manage/settings?valid=1&'),
        (publisher, "/manage/settings?valid=1&valid=0", 'id="display_name"'),
    ]
    for caller, path, text in pages:
        r = caller.get(path)
        assert r.status_code == 200 and text in r.text, path
    r = publisher.get("/manage/manage_users?valid=1")
    assert (r.status_code, r.json()) == (404, {"error": "页面不存在!"})
    r = escaped.get("/manage/settings?valid=1")
    assert r.status_code == 200 and 'value="&lt;b&gt;&#34;甲&#34;&amp;&lt;/b&gt;"' in r.text

    page = console.workdir / "view" / "html" / "dashboard.html"
    page.rename(page.with_suffix(".away"))
    try:
        r = admin.get("/manage/dashboard/exhibitions")
        assert (r.status_code, r.text) == (404, "{}")
        assert admin.get("/manage/dashboard").status_code == 302
    finally:
        page.with_suffix(".away").rename(page)


# ---------------------------------------------------------------- exhibits

def test_update_exhibit_creates_then_updates_and_deletes_replaced_media(console, publisher):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id)
    ghost = seed_exhibit(db, eid, room_index=2, number=4, url=p.media("ghost.png"), deleted_at=Sql("NOW(3)"))
    A, B, C, D = (p.media(n) for n in ("a.png", "b.png", "c.png", "d.png"))
    body = exhibit_body(eid, number=4, url=p.media("one.png"), audio=p.media("one.mp3"), width=0,
                        details=details(A, B, C, A))
    r = p.post("/manage_exhibits/update", body)
    assert (r.status_code, r.text) == (200, "{}")
    xid = int(db.scalar("SELECT id FROM exhibits WHERE exhibition_id = %d AND number = 4 AND deleted_at IS NULL"
                        % eid))
    assert xid != ghost and db.row("exhibits", ghost, "url") == [p.media("ghost.png")]
    assert db.row("exhibits", xid, "width", "height", "stay_time") == ["1", "1", "3"]
    db.run("UPDATE exhibits SET likes = 5, flowers = 6, applauses = 7 WHERE id = %d" % xid)

    r = p.post("/manage_exhibits/update", body)  # the same body: an update, nothing deleted
    assert (r.status_code, r.text) == (200, "{}")
    assert db.scalar("SELECT COUNT(*) FROM exhibits WHERE exhibition_id = %d AND deleted_at IS NULL" % eid) == "1"
    assert db.row("exhibits", xid, "width", "stay_time", "likes", "flowers", "applauses") == ["0", "0", "5", "6", "7"]
    assert console.stand.calls() == []

    prefix = "users/%d/" % p.id
    steps = [
        (dict(body, url=p.media("two.png")), ["one.png"]),
        (dict(body, url=p.media("two.png"), details=details(B, D)), ["a.png", "c.png", "a.png"]),
        (dict(body, url="", audio="", details=details(B, D)), ["two.png", "one.mp3"]),
    ]
    for new, deleted in steps:
        console.stand.clear()
        r = p.post("/manage_exhibits/update", new)
        assert (r.status_code, r.text) == (200, "{}")
        assert console.stand.deleted_keys() == [prefix + k for k in deleted], new
        assert db.row("exhibits", xid, "url", "details") == [new["url"], new["details"]]


def test_update_exhibit_of_another_publisher_changes_nothing(console, publisher, other):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id)
    xid = seed_exhibit(db, eid, number=1, url=p.media("mine.png"), title="原")
    for body, status, message in [
        (exhibit_body(eid, number=1, url=""), 400, "更新展位失败!"),
        (exhibit_body(eid, number=7), 400, "更新展位失败!"),
        (exhibit_body(99999999), 403, "更新展位失败!"),
    ]:
        r = other.post("/manage_exhibits/update", body)
        assert (r.status_code, r.json()) == (status, {"error": message}), body
    assert db.row("exhibits", xid, "url", "title") == [p.media("mine.png"), "原"]
    assert db.scalar("SELECT COUNT(*) FROM exhibits WHERE exhibition_id = %d" % eid) == "1"
    assert console.stand.calls() == []


def test_deleting_an_exhibit_drops_its_orders_from_every_listing(console, publisher, other):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id)
    kept = seed_exhibit(db, eid, number=1)
    gone = seed_exhibit(db, eid, number=2, url=p.media("gone.png"), audio=p.media("gone.mp3"),
                        details=details(p.media("g1.png"), p.media("g1.png")))
    for caller, id in [(other, gone), (p, 99999999)]:
        r = caller.post("/manage_exhibits/delete", {"id": id})
        assert (r.status_code, r.json()) == (400, {"error": "删除展品失败!"}), id
    assert live(db, "exhibits", gone) and console.stand.calls() == []

    for xid, price in [(kept, 10), (gone, 20), (gone, 30)]:
        db.insert("orders", user_name="丙", phone="3", price=price, exhibit_id=xid, exhibition_id=eid)

    r = p.post("/manage_exhibits/delete", {"id": gone})
    assert (r.status_code, r.text) == (200, "{}")
    assert db.scalar("SELECT COUNT(*) FROM orders WHERE exhibit_id = %d AND deleted_at IS NULL" % gone) == "0"
    r = p.post("/manage_exhibitions/orders", {"id": gone})  # the exhibit itself is gone
    assert (r.status_code, r.json()) == (400, {"error": "获取展品订单失败!"})
    r = p.post("/manage_exhibitions/orders", {"id": kept})
    assert r.status_code == 200 and [o["Price"] for o in r.json()["orders"]] == [10]
    r = p.post("/manage_exhibitions/exhibits_with_orders", {"id": eid})
    assert r.status_code == 200 and [x["ID"] for x in r.json()["exhibits"]] == [kept]
    assert console.stand.deleted_keys() == ["users/%d/%s" % (p.id, k) for k in ("gone.png", "gone.mp3", "g1.png",
                                                                                   "g1.png")]
    r = p.post("/manage_exhibits/delete", {"id": gone})  # deleted once: found no more
    assert (r.status_code, r.json()) == (400, {"error": "删除展品失败!"})


def test_edit_venue_lists_a_room(console, publisher, other):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id, style=2)
    xs = [seed_exhibit(db, eid, room_index=3, number=n) for n in (12, 2)]
    seed_exhibit(db, eid, room_index=3, number=5, deleted_at=Sql("NOW(3)"))
    seed_exhibit(db, eid, room_index=1, number=1)
    cases = [
        (3, 10, [xs[1], xs[0]]),  # the count of the style's room; numbers beyond it are listed too
        (2, 12, []),
        (7, 0, []),
    ]
    for room, positions, ids in cases:
        r = p.post("/manage_exhibitions/edit_venue", {"id": eid, "room_index": room})
        assert r.status_code == 200, room
        assert (r.json()["number_of_position"], [x["ID"] for x in r.json()["exhibits"]]) == (positions, ids), room
    r = other.post("/manage_exhibitions/edit_venue", {"id": eid, "room_index": 3})
    assert (r.status_code, r.json()) == (400, {"error": "编辑展厅失败!"})


# ---------------------------------------------------------------- switches

def flags(db, eid):
    return db.row("exhibitions", eid, "published", "opening_ceremony_used", "exhibition_hall_used", "studio_used",
                  "style")


def test_switches_keep_hall_and_studio_exclusive(console, publisher):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id, published=False, opening_ceremony_used=False, exhibition_hall_used=False,
                          studio_used=False, style=0)
    # (route, extra body, published, ceremony, hall, studio, style) after the call
    steps = [
        ("publish", {}, "1", "0", "0", "0", "0"),
        ("use_studio", {"style": 1}, "1", "0", "0", "1", "1"),
        ("use_exhibition_hall", {"style": 2}, "1", "0", "1", "0", "2"),
        ("use_studio", {}, "1", "0", "0", "1", "0"),
        ("use_exhibition_hall", {"style": 1}, "1", "0", "1", "0", "1"),
        ("cancel_use_studio", {"style": 2}, "1", "0", "1", "0", "1"),
        ("use_opening_ceremony", {}, "1", "1", "1", "0", "1"),
        ("cancel_use_exhibition_hall", {}, "1", "1", "0", "0", "1"),
        ("cancel_use_opening_ceremony", {}, "1", "0", "0", "0", "1"),
        ("cancel_publish", {}, "0", "0", "0", "0", "1"),
    ]
    for route, extra, *expected in steps:
        r = p.post("/manage_exhibitions/" + route, dict({"id": eid}, **extra))
        assert (r.status_code, r.text) == (200, "{}"), route
        assert flags(db, eid) == expected, route


@pytest.mark.parametrize("route, message", [
    ("publish", "发布展览失败!"), ("cancel_publish", "取消发布展览失败!"),
    ("use_opening_ceremony", "使用展览开幕式失败!"), ("cancel_use_opening_ceremony", "取消使用展览开幕式失败!"),
    ("use_exhibition_hall", "使用展览展厅失败!"), ("cancel_use_exhibition_hall", "取消使用展览展厅失败!"),
    ("use_studio", "使用展览演播厅失败!"), ("cancel_use_studio", "取消使用展览演播厅失败!"),
])
def test_switch_access(console, publisher, other, admin, route, message):
    db = console.db
    eid = seed_exhibition(db, user_id=publisher.id, published=False, style=1)
    before = flags(db, eid)
    r = other.post("/manage_exhibitions/" + route, {"id": eid, "style": 2})
    assert (r.status_code, r.json()) == (400, {"error": message})
    assert flags(db, eid) == before

    r = admin.post("/manage_exhibitions/" + route, {"id": eid, "style": 2})
    assert (r.status_code, r.text) == (200, "{}")

    gone = seed_exhibition(db, user_id=publisher.id, deleted_at=Sql("NOW(3)"))
    r = publisher.post("/manage_exhibitions/" + route, {"id": gone, "style": 2})
    assert (r.status_code, r.json()) == (403, {"error": message})


# ---------------------------------------------------------------- statistics and orders

def test_visit_statistics(console, publisher, other, admin):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id)
    for days, count in [(2, 5), (1, 1), (0, 7)]:
        db.insert("visit_statistics", exhibition_id=eid, count=count,
                  created_at=Sql("NOW(3) - INTERVAL %d DAY" % days))
    db.insert("visit_statistics", exhibition_id=eid, count=100, deleted_at=Sql("NOW(3)"))
    db.insert("visit_statistics", exhibition_id=seed_exhibition(db, user_id=p.id), count=50)
    for caller in (p, admin):
        r = caller.post("/manage_exhibitions/visit_statistics", {"id": eid})
        assert r.status_code == 200
        answer = r.json()
        assert (answer["id"], answer["count"]) == (eid, 13)
        assert [v["Count"] for v in answer["visit_statistics"]] == [7, 1, 5]

    r = other.post("/manage_exhibitions/visit_statistics", {"id": eid})
    assert (r.status_code, r.json()) == (400, {"error": "获取展览访问信息失败!"})
    r = p.post("/manage_exhibitions/visit_statistics", {"id": 99999999})
    assert (r.status_code, r.json()) == (200, {"id": 99999999, "count": 0, "visit_statistics": []})


def test_exhibits_with_orders_and_orders(console, publisher, other, admin):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id)
    xs = {n: seed_exhibit(db, eid, number=n) for n in (9, 4, 6)}
    for n, price in [(9, 300), (4, 500), (9, 500), (4, 100)]:
        db.insert("orders", user_name="丁", phone="4", price=price, exhibit_id=xs[n], exhibition_id=eid)

    r = p.post("/manage_exhibitions/exhibits_with_orders", {"id": eid})
    assert r.status_code == 200
    assert [x["Number"] for x in r.json()["exhibits"]] == [4, 9]
    r = other.post("/manage_exhibitions/exhibits_with_orders", {"id": eid})
    assert (r.status_code, r.json()) == (400, {"error": "获取具有订单的展品信息失败!"})

    empty = seed_exhibition(db, user_id=p.id)
    for id in (empty, 99999999):
        r = p.post("/manage_exhibitions/exhibits_with_orders", {"id": id})
        assert (r.status_code, r.json()) == (200, {"id": id, "exhibits": None})

    db.insert("orders", user_name="戊", phone="5", price=300, exhibit_id=xs[4], exhibition_id=eid)
    for caller in (p, admin):
        r = caller.post("/manage_exhibitions/orders", {"id": xs[4]})
        assert r.status_code == 200
        assert r.json()["id"] == xs[4] and [o["Price"] for o in r.json()["orders"]] == [500, 300, 100]
    r = other.post("/manage_exhibitions/orders", {"id": xs[4]})
    assert (r.status_code, r.json()) == (400, {"error": "获取展品订单失败!"})
    r = p.post("/manage_exhibitions/orders", {"id": xs[6]})
    assert (r.status_code, r.json()) == (200, {"id": xs[6], "orders": []})


# ---------------------------------------------------------------- upload credentials

def test_upload_credentials_are_handed_out_again_and_limited_per_user(venue_factory, console):
    v = venue_factory({"mysql": {"dbname": console.db.name}, "redis": {"sts_requests_per_minute": 5},
                       "aliyun_oss": {"endpoint": "127.0.0.1:%d" % console.stand.ports["oss"],
                                      "sts_endpoint": "http://127.0.0.1:%d" % console.stand.ports["sts_http"],
                                      "access_key_id": KEY_ID, "access_key_secret": KEY_SECRET, "bucket": BUCKET}},
                      start=False, name="sts")
    (v.workdir / "config").mkdir(exist_ok=True)
    (v.workdir / "config" / "jwt.pem").write_bytes((console.workdir / "config" / "jwt.pem").read_bytes())
    v.start()
    v.key, v.db, v.stand = console.key, console.db, console.stand
    console.stand.clear()
    p, q = Caller(v, 1), Caller(v, 1)
    # Test venues share one Redis and their user ids repeat: start without anyone's kept ones.
    for k in redis("KEYS", "sts_credentials:*:%d" % p.id).split() + ["sts_requests:%d" % p.id]:
        redis("DEL", k)
    first = p.post("/auth/sts")
    assert first.status_code == 200, first.text
    for _ in range(4):  # the same credentials while they are fresh: the cloud is asked once
        assert p.post("/auth/sts").json() == first.json()
    assert len(console.stand.calls("sts")) == 1
    kept = [k for k in redis("KEYS", "sts_credentials:*:%d" % p.id).split() if k]
    assert len(kept) == 1 and 1100 < int(redis("TTL", kept[0])) <= 1200
    r = p.post("/auth/sts")  # a sixth request within the minute
    assert (r.status_code, r.json()) == (429, {"error": "获取上传权限过于频繁，请稍后再试!"})
    # Another user has his own credentials and his own count.
    theirs = q.post("/auth/sts")
    assert theirs.status_code == 200 and theirs.json()["sts_token"] != first.json()["sts_token"]
    assert len(console.stand.calls("sts")) == 2
    log = v.log_text()
    for secret in (first.json()["access_key_secret"], first.json()["sts_token"], KEY_SECRET):
        assert secret not in log


CROSS_SITE = [  # (path, body, the route's refusal)
    ("/manage_exhibitions/create", {"title": "跨站"}, (403, "创建展览失败!")),
    ("/manage_exhibitions/update", {"id": 1, "title": "跨站"}, (403, "更新展览失败!")),
    ("/manage_exhibits/delete", {"id": 1}, (403, "删除展品失败!")),
    ("/settings/update", {"display_name": "跨站"}, (403, "更新用户信息失败!")),
    ("/manage_users/add", {"email": "x@venue.test", "role": "1"}, (403, "添加用户失败!")),
]


def test_console_writes_sent_by_another_site_are_refused(venue_factory, console, admin):
    site = venue_factory({"mysql": {"dbname": console.db.name},
                          "app": {"allowed_origins": ["https://console.example"]}}, start=False, name="origins")
    (site.workdir / "config").mkdir(exist_ok=True)
    (site.workdir / "config" / "jwt.pem").write_bytes((console.workdir / "config" / "jwt.pem").read_bytes())
    site.start()

    def post(path, body, origin=None):
        headers = {"Origin": origin} if origin else {}
        return requests.post(site.url(path), data=json.dumps(body, ensure_ascii=False).encode(),
                             cookies=admin.cookies, headers=headers, allow_redirects=False)

    count = console.db.scalar("SELECT COUNT(*) FROM exhibitions")
    for origin in ("https://bucket.oss.example", "null", "http://127.0.0.1:%d.evil.test" % site.port):
        for path, body, (status, message) in CROSS_SITE:
            r = post(path, body, origin)
            assert (r.status_code, r.json()) == (status, {"error": message}), (origin, path)
    assert console.db.scalar("SELECT COUNT(*) FROM exhibitions") == count
    assert "拒绝跨站请求" in site.log_text()
    # The venue's own origin (as the browser names it), a configured one, and no Origin at all pass.
    for origin in ("http://127.0.0.1:%d" % site.port, "HTTPS://console.example", None):
        r = post("/manage_exhibitions/create", {"title": "同源"}, origin)
        assert r.status_code == 200, (origin, r.text)


def test_sts_without_token_redirects_and_failed_assume_role_answers_403(console, publisher):
    r = Caller(console, 1, token=False).post("/auth/sts")
    assert (r.status_code, r.headers["Location"]) == (302, "/user/login")
    assert r.headers["Set-Cookie"].startswith("token=;")

    r = publisher.post("/auth/sts")  # the stand-in's certificate is not trusted
    assert (r.status_code, r.json()) == (403, {"error": "获取上传权限失败"})
    log = console.log_text()
    assert "获取阿里云sts令牌失败" in log
    assert KEY_SECRET not in log and publisher.cookies["token"] not in log


# ---------------------------------------------------------------- input sanity

@pytest.mark.parametrize("text", ["not json", '{"media":"x"}', '[{"media":5}]', "[1]", '[{"media":"a"}', '"[]"',
                                  '[{"media":"https://h/x.png","detail":["x"]}]'])
def test_details_the_detail_route_cannot_read_are_refused(console, publisher, text):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id)
    r = p.post("/manage_exhibits/update", exhibit_body(eid, details=text))
    assert (r.status_code, r.json()) == (403, {"error": "编辑展位失败!"})
    assert db.scalar("SELECT COUNT(*) FROM exhibits WHERE exhibition_id = %d" % eid) == "0"
    for readable in ("", "null", "[]", details(p.media("d.png"))):
        r = p.post("/manage_exhibits/update", exhibit_body(eid, details=readable))
        assert r.status_code == 200, (readable, r.text)


@pytest.mark.parametrize("bad", ["javascript:alert(1)", "JavaScript:alert(1)", "data:text/html,<b>x", "//evil.test/x.png",
                                 "x.png", "http://a b/x.png", "ftp://h/x.png", " https://h/x.png", "http:"])
def test_media_fields_take_only_web_addresses(console, publisher, bad):
    db, p = console.db, publisher
    eid = seed_exhibition(db, user_id=p.id, title="原", cover=p.media("c.png"))
    r = p.post("/manage_exhibitions/update", {"id": eid, "title": "改", "cover": bad})
    assert (r.status_code, r.json()) == (403, {"error": "更新展览失败!"})
    assert db.row("exhibitions", eid, "title", "cover") == ["原", p.media("c.png")]
    count = db.scalar("SELECT COUNT(*) FROM exhibitions WHERE user_id = %d" % p.id)
    r = p.post("/manage_exhibitions/create", {"title": "新", "cover": bad})
    assert (r.status_code, r.json()) == (403, {"error": "创建展览失败!"})
    assert db.scalar("SELECT COUNT(*) FROM exhibitions WHERE user_id = %d" % p.id) == count
    for fields in ({"url": bad}, {"audio": bad}, {"details": details(p.media("ok.png"), bad)},
                   {"room_index": -1}, {"number": -1}, {"stay_time": -1}):
        r = p.post("/manage_exhibits/update", exhibit_body(eid, **fields))
        assert (r.status_code, r.json()) == (403, {"error": "编辑展位失败!"}), fields
    assert db.scalar("SELECT COUNT(*) FROM exhibits WHERE exhibition_id = %d" % eid) == "0"
    # Web addresses and empty fields still pass.
    r = p.post("/manage_exhibits/update", exhibit_body(eid, url=p.media("x.png"), audio="",
                                                       details=details("HTTPS://cdn.example/x.mp4", "")))
    assert r.status_code == 200, r.text
