"""Per-work engagement: the pages' reports, their daily totals, the works view and its CSV.

One venue on a fresh database; reports are posted as the pages' sendBeacon would post them.
"""
import concurrent.futures
import json
import time
import uuid

import pytest
import requests

from conftest import EXHIBITION_CONFIG, Database, Sql, Venue, base_config, deep_merge, free_port, make_workdir, \
    seed_exhibit, seed_exhibition
from test_accounts import make_key, make_token, redis


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    db = Database.create("engagement")
    workdir = make_workdir(tmp_path_factory.mktemp("engagement"))
    (workdir / "config").mkdir(exist_ok=True)
    key = make_key(workdir / "config" / "jwt.pem")
    v = Venue(workdir, deep_merge(base_config(free_port()), {"mysql": {"dbname": db.name}}), EXHIBITION_CONFIG)
    v.start()
    v.key, v.db = key, db
    yield v
    v.stop()
    db.drop()


class Caller:
    def __init__(self, venue, role):
        self.venue = venue
        email = "%s-%s@venue.test" % (role, uuid.uuid4().hex[:8])
        self.id = venue.db.insert("users", email=email, role=role, display_name="用户")
        self.cookies = {"token": make_token(venue.key, {"user_id": self.id, "email": email, "role": role,
                                                        "exp": int(time.time()) + 3600})}

    def post(self, path, body):
        return requests.post(self.venue.url(path), json=body, cookies=self.cookies, allow_redirects=False)

    def get(self, path, **params):
        return requests.get(self.venue.url(path), params=params, cookies=self.cookies, allow_redirects=False)


def report(venue, body):
    data = body if isinstance(body, (bytes, str)) else json.dumps(body)
    return requests.post(venue.url("/exhibit/engagement"), data=data,
                         headers={"Content-Type": "application/json"})


COUNTERS = ("views", "dwell_seconds", "panel_opens", "audio_starts", "audio_completions", "media_opens")


def totals(db, exhibit_id):
    """Today's live totals of one exhibit, as a tuple in COUNTERS order (zeros when there is no row)."""
    rows = db.run("SELECT %s FROM exhibit_engagements WHERE exhibit_id = %d AND day = CURDATE() "
                  "AND deleted_at IS NULL" % (", ".join(COUNTERS), exhibit_id))
    return tuple(int(c) for c in rows[0]) if rows else (0,) * 6


@pytest.fixture
def works(site):
    """An exhibition of a fresh publisher with two live exhibits and a deleted one."""
    owner = Caller(site, 1)
    eid = seed_exhibition(site.db, user_id=owner.id)
    a = seed_exhibit(site.db, eid, number=1, title="甲")
    b = seed_exhibit(site.db, eid, number=2, title="乙")
    gone = seed_exhibit(site.db, eid, number=3, title="丙", deleted_at=Sql("NOW(3)"))
    return owner, eid, a, b, gone


def entries(*items):
    return {"entries": [dict(zip(("id", "kind", "seconds"), i)) for i in items]}


# Each case: body (built from the exhibits a, b and the deleted one), status, message, what a and b gain.
CASES = [
    ("valid", lambda a, b, g: entries((a, "view"), (a, "dwell", 31), (a, "open"), (b, "audio_start"),
                                      (b, "audio_end"), (b, "media"), (a, "dwell", 4)),
     204, None, (1, 35, 1, 0, 0, 0), (0, 0, 0, 1, 1, 1)),
    ("empty list", lambda a, b, g: {"entries": []}, 204, None, (0,) * 6, (0,) * 6),
    ("not json", lambda a, b, g: b"{entries: [", 400, "上报数据格式错误!", (0,) * 6, (0,) * 6),
    ("no entries", lambda a, b, g: {"id": a}, 400, "上报数据格式错误!", (0,) * 6, (0,) * 6),
    ("unknown kind", lambda a, b, g: entries((a, "view"), (a, "stare")), 400, "上报数据格式错误!", (0,) * 6, (0,) * 6),
    ("id as text", lambda a, b, g: {"entries": [{"id": str(a), "kind": "view"}]}, 400, "上报数据格式错误!",
     (0,) * 6, (0,) * 6),
    ("seconds on a view", lambda a, b, g: entries((a, "view", 5)), 400, "上报数据格式错误!", (0,) * 6, (0,) * 6),
    ("negative seconds", lambda a, b, g: entries((a, "view"), (a, "dwell", -3)), 400, "停留时间不合法!",
     (0,) * 6, (0,) * 6),
    ("too many seconds", lambda a, b, g: entries((a, "dwell", 901)), 400, "停留时间不合法!", (0,) * 6, (0,) * 6),
    ("too many entries", lambda a, b, g: entries(*[(a, "view")] * 65), 400, "上报条目过多!", (0,) * 6, (0,) * 6),
    ("oversized", lambda a, b, g: {"entries": [{"id": a, "kind": "view"}], "pad": "x" * 9000}, 413, "上报数据过大!",
     (0,) * 6, (0,) * 6),
    ("unknown exhibit", lambda a, b, g: entries((a, "view"), (987654321, "view")), 204, None,
     (1, 0, 0, 0, 0, 0), (0,) * 6),
    ("deleted exhibit", lambda a, b, g: entries((g, "view"), (g, "dwell", 9), (b, "open")), 204, None,
     (0,) * 6, (0, 0, 1, 0, 0, 0)),
]


@pytest.mark.parametrize("name,body,status,message,gain_a,gain_b", CASES, ids=[c[0] for c in CASES])
def test_report_bodies(site, works, name, body, status, message, gain_a, gain_b):
    _, _, a, b, gone = works
    r = report(site, body(a, b, gone))
    assert r.status_code == status, r.text
    if message:
        assert r.json() == {"error": message}
    else:
        assert r.content == b""
    assert totals(site.db, a) == gain_a
    assert totals(site.db, b) == gain_b
    assert site.db.scalar("SELECT COUNT(*) FROM exhibit_engagements WHERE exhibit_id = %d" % gone) == "0"


def test_reports_add_up_under_concurrency(site, works):
    _, _, a, b, _ = works
    body = entries((a, "view"), (a, "dwell", 3), (b, "open"), (a, "audio_start"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=40) as pool:
        statuses = list(pool.map(lambda _: report(site, body).status_code, range(200)))
    assert statuses == [204] * 200
    assert totals(site.db, a) == (200, 600, 0, 200, 0, 0)
    assert totals(site.db, b) == (0, 0, 200, 0, 0, 0)
    # One row per exhibit and day, however many reports raced to create it.
    assert site.db.scalar("SELECT COUNT(*) FROM exhibit_engagements WHERE exhibit_id IN (%d, %d)" % (a, b)) == "2"


def test_the_table_holds_nothing_about_a_visitor(site):
    columns = [r[0] for r in site.db.run(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
        "AND table_name = 'exhibit_engagements' ORDER BY ordinal_position")]
    assert columns == ["id", "created_at", "updated_at", "deleted_at", "exhibit_id", "exhibition_id", "day",
                       "views", "dwell_seconds", "panel_opens", "audio_starts", "audio_completions", "media_opens"]
    unique = site.db.run("SELECT column_name FROM information_schema.statistics WHERE table_schema = DATABASE() "
                         "AND table_name = 'exhibit_engagements' AND non_unique = 0 AND index_name <> 'PRIMARY' "
                         "ORDER BY seq_in_index")
    assert [r[0] for r in unique] == ["exhibit_id", "day"]


def test_works_view_and_csv_for_the_owner_only(site, works):
    owner, eid, a, b, _ = works
    site.db.run("UPDATE exhibits SET title = '=HYPERLINK(\"x\"), \"甲\"', url = 'http://img.test/a.png' WHERE id = %d"
                % a)
    assert report(site, entries((a, "view"), (a, "view"), (a, "dwell", 9), (b, "audio_end"))).status_code == 204
    for price in (300, 500):
        site.db.insert("orders", user_name="访客", phone="1", price=price, exhibit_id=b, exhibition_id=eid)
    site.db.insert("orders", user_name="访客", phone="1", price=900, exhibit_id=b, exhibition_id=eid,
                   created_at=Sql("NOW(3) - INTERVAL 30 DAY"))

    r = owner.post("/manage_exhibitions/exhibit_engagement", {"id": eid})
    assert r.status_code == 200, r.text
    answer = r.json()
    assert answer["to"] == site.db.scalar("SELECT CURDATE()")
    assert answer["from"] == site.db.scalar("SELECT CURDATE() - INTERVAL 6 DAY")
    rows = {w["exhibit_id"]: w for w in answer["works"]}
    assert list(rows) == [a, b]  # live exhibits only, by position
    assert (rows[a]["views"], rows[a]["dwell_seconds"], rows[a]["average_dwell"], rows[a]["url"]) == \
        (2, 9, 4.5, "http://img.test/a.png")
    assert (rows[b]["audio_completions"], rows[b]["offers"], rows[b]["best_offer"]) == (1, 2, 500)
    older = owner.post("/manage_exhibitions/exhibit_engagement",
                       {"id": eid, "from": "2020-01-01", "to": answer["to"]}).json()
    assert {w["exhibit_id"]: (w["offers"], w["best_offer"]) for w in older["works"]}[b] == (3, 900)

    csv = owner.get("/manage_exhibitions/exhibit_engagement/csv", id=eid)
    assert csv.status_code == 200
    assert csv.headers["Content-Type"].startswith("text/csv")
    assert csv.headers["Content-Disposition"].startswith("attachment; filename=")
    assert csv.content.startswith(b"\xef\xbb\xbf")
    lines = csv.content.decode("utf-8-sig").split("\r\n")
    assert lines[0].split(",")[:5] == ["展厅", "展位", "作品", "图片", "浏览"]
    # The title is quoted (it holds a comma and quotes) and cannot start a formula.
    assert lines[1] == '展厅,1,"\'=HYPERLINK(""x""), ""甲""",http://img.test/a.png,2,9,4.5,0,0,0,0,0,0'
    assert lines[2].startswith("展厅,2,乙,,0,0,0.0,0,0,1,0,2,500")

    stranger, admin = Caller(site, 1), Caller(site, 2)
    assert stranger.post("/manage_exhibitions/exhibit_engagement", {"id": eid}).json() == \
        {"error": "获取作品关注度失败!"}
    refused = stranger.get("/manage_exhibitions/exhibit_engagement/csv", id=eid)
    assert (refused.status_code, refused.json()) == (400, {"error": "导出作品关注度失败!"})
    assert admin.post("/manage_exhibitions/exhibit_engagement", {"id": eid}).status_code == 200
    bad = owner.post("/manage_exhibitions/exhibit_engagement", {"id": eid, "from": "2026-02-30"})
    assert (bad.status_code, bad.json()) == (400, {"error": "获取作品关注度失败!"})
    anonymous = requests.post(site.url("/manage_exhibitions/exhibit_engagement"), json={"id": eid},
                              allow_redirects=False)
    assert anonymous.status_code == 302


def test_deleting_exhibits_and_exhibitions_deletes_their_totals(site, works):
    owner, eid, a, b, _ = works
    assert report(site, entries((a, "view"), (b, "view"))).status_code == 204
    assert owner.post("/manage_exhibits/delete", {"id": a}).status_code == 200
    assert totals(site.db, a) == (0,) * 6 and totals(site.db, b)[0] == 1
    assert owner.post("/manage_exhibitions/delete", {"id": eid}).status_code == 200
    assert totals(site.db, b) == (0,) * 6
    # Soft deletion, as for offers and visits: the rows stay, marked.
    assert site.db.scalar("SELECT COUNT(*) FROM exhibit_engagements WHERE exhibit_id IN (%d, %d) "
                          "AND deleted_at IS NOT NULL" % (a, b)) == "2"


def test_reports_are_limited_per_client(site, works, venue_factory):
    _, _, a, _, _ = works
    limited = venue_factory({"mysql": {"dbname": site.db.name}, "redis": {"client_beacons_per_minute": 3}})
    key = "client_beacons:127.0.0.1"
    redis("DEL", key)
    answers = [report(limited, entries((a, "view"))) for _ in range(4)]
    assert [r.status_code for r in answers] == [204, 204, 204, 429]
    assert answers[3].json() == {"error": "请求过于频繁，请稍后再试!"}
    assert totals(site.db, a)[0] == 3
    redis("DEL", key)
