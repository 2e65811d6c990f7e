"""Exhibit detail, the six reactions and offers, over the real binary and MariaDB."""
import json
import re
import threading

import pytest
import requests

from conftest import Sql, seed_exhibit, seed_exhibition

DETAIL_KEYS = ["id", "title", "author_introduction", "audio", "introduction", "details", "likes", "flowers",
               "applauses", "room_index"]
COUNTERS = ("likes", "flowers", "applauses")


@pytest.fixture(scope="module")
def venue(db_venue_factory):
    return db_venue_factory()


def get(venue, path):
    return requests.get(venue.url(path), timeout=30)


def counters(db, table, id):
    return dict(zip(COUNTERS, map(int, db.row(table, id, *COUNTERS))))


def error(resp):
    return resp.status_code, resp.content.decode()


def failure(message):
    return 400, json.dumps({"error": message}, ensure_ascii=False, separators=(",", ":"))


# ---------------------------------------------------------------- /exhibit/detail

@pytest.mark.parametrize("stored, answered", [
    ("", None),
    ("null", None),
    ("[]", []),
    ('[{"media":"https://o/a.mp4","detail":"第一"},{"MEDIA":"b.png","Detail":"<b>&","extra":[1,{"x":2}]},{}]',
     [{"media": "https://o/a.mp4", "detail": "第一"}, {"media": "b.png", "detail": "<b>&"},
      {"media": "", "detail": ""}]),
])
def test_exhibit_detail(venue, stored, answered):
    db = venue.db
    eid = seed_exhibition(db, published=False)
    xid = seed_exhibit(db, eid, title="标题", author_introduction="作者", audio="https://o/a.mp3", introduction="介绍",
                       details=stored, likes=7, flowers=8, applauses=9, room_index=3)
    resp = get(venue, "/exhibit/detail?id=%d" % xid)
    assert resp.status_code == 200
    body = resp.json()
    assert list(body) == DETAIL_KEYS
    assert body == {"id": xid, "title": "标题", "author_introduction": "作者", "audio": "https://o/a.mp3",
                    "introduction": "介绍", "details": answered, "likes": 7, "flowers": 8, "applauses": 9,
                    "room_index": 3}
    if answered is None:
        assert '"details":null,' in resp.text
    if answered and len(answered) > 1:
        assert '"detail":"\\u003cb\\u003e\\u0026"' in resp.text


@pytest.mark.parametrize("stored", ["not json", '{"media":"x"}', '[{"media":5}]', "[1]", '[{"media":"a"}', '"[]"'])
def test_exhibit_detail_with_bad_media_list(venue, stored):
    eid = seed_exhibition(venue.db)
    xid = seed_exhibit(venue.db, eid, details=stored)
    assert error(get(venue, "/exhibit/detail?id=%d" % xid)) == failure("获取展品失败!")
    assert re.search(r"ERRO .*解析models\.Exhibit\.Details数据失败: ", venue.log_text())


def test_exhibit_detail_lookup_failures(venue):
    db = venue.db
    eid = seed_exhibition(db)
    gone = seed_exhibit(db, eid, deleted_at=Sql("NOW(3)"))
    for query in ("id=%d" % gone, "id=987654321", "", "id=abc", "id=1.0"):
        assert error(get(venue, "/exhibit/detail?" + query)) == failure("获取展品失败!"), query
    log = venue.log_text()
    assert re.search(r"ERRO \S+ \S+: 数据库获取展品失败: record not found", log), log
    assert re.search(r"ERRO \S+ \S+: 解析数据失败, err: strconv.ParseInt: parsing \"abc\": invalid syntax", log)


def test_exhibit_of_deleted_exhibition_is_readable_but_takes_no_reactions(venue):
    db = venue.db
    eid = seed_exhibition(db, likes=1, flowers=1, applauses=1, deleted_at=Sql("NOW(3)"))
    xid = seed_exhibit(db, eid, likes=2, flowers=2, applauses=2)
    assert get(venue, "/exhibit/detail?id=%d" % xid).status_code == 200
    for path, message in (("like", "点赞失败!"), ("send_flower", "送花失败!"), ("give_applause", "鼓掌失败!")):
        assert error(get(venue, "/exhibit/%s?id=%d" % (path, xid))) == failure(message)
    assert counters(db, "exhibits", xid) == dict.fromkeys(COUNTERS, 2)
    assert counters(db, "exhibitions", eid) == dict.fromkeys(COUNTERS, 1)
    assert re.search(r"ERRO .*数据库获取展览失败: record not found", venue.log_text())


# ---------------------------------------------------------------- reactions

REACTIONS = [
    # path, counter, raises the exhibit too
    ("/exhibit/like", "likes", True),
    ("/exhibit/send_flower", "flowers", True),
    ("/exhibit/give_applause", "applauses", True),
    ("/exhibition/like", "likes", False),
    ("/exhibition/send_flower", "flowers", False),
    ("/exhibition/give_applause", "applauses", False),
]


def seed_pair(db, **exhibition):
    eid = seed_exhibition(db, likes=10, flowers=20, applauses=30, **exhibition)
    xid = seed_exhibit(db, eid, likes=1, flowers=2, applauses=3)
    sibling = seed_exhibit(db, eid, number=2, likes=4, flowers=5, applauses=6)
    return eid, xid, sibling


@pytest.mark.parametrize("path, counter, on_exhibit", REACTIONS)
def test_reaction_raises_its_counter(venue, path, counter, on_exhibit):
    db = venue.db
    # unpublished and ended: reactions do not look at either
    eid, xid, sibling = seed_pair(db, published=False, start_time=Sql("NOW() - INTERVAL 9 DAY"),
                                  end_time=Sql("NOW() - INTERVAL 8 DAY"))
    other_eid, other_xid, _ = seed_pair(db)
    target = xid if on_exhibit else eid
    start = counters(db, "exhibits" if on_exhibit else "exhibitions", target)[counter]
    for step, method in ((1, "GET"), (2, "POST")):
        resp = requests.request(method, venue.url("%s?id=%d" % (path, target)), timeout=30)
        assert resp.status_code == 200
        assert resp.content == b'{"count":%d}' % (start + step)

    raised = lambda base: {k: v + 2 if k == counter else v for k, v in base.items()}
    exhibition = {"likes": 10, "flowers": 20, "applauses": 30}
    exhibit = {"likes": 1, "flowers": 2, "applauses": 3}
    assert counters(db, "exhibitions", eid) == raised(exhibition)
    assert counters(db, "exhibits", xid) == (raised(exhibit) if on_exhibit else exhibit)
    assert counters(db, "exhibits", sibling) == {"likes": 4, "flowers": 5, "applauses": 6}
    assert counters(db, "exhibitions", other_eid) == exhibition
    assert counters(db, "exhibits", other_xid) == exhibit


@pytest.mark.parametrize("path, counter, on_exhibit", [REACTIONS[0], REACTIONS[4]])
def test_simultaneous_reactions_all_count(venue, path, counter, on_exhibit):
    db = venue.db
    eid, xid, _ = seed_pair(db)
    target = xid if on_exhibit else eid
    start = counters(db, "exhibits" if on_exhibit else "exhibitions", target)[counter]
    n = 50
    barrier = threading.Barrier(n)
    answers = []

    def react():
        with requests.Session() as s:
            barrier.wait()
            resp = s.get(venue.url("%s?id=%d" % (path, target)), timeout=60)
            answers.append((resp.status_code, resp.json().get("count")))

    threads = [threading.Thread(target=react) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(status == 200 for status, _ in answers)
    assert sorted(count for _, count in answers) == list(range(start + 1, start + n + 1))
    assert counters(db, "exhibitions", eid)[counter] == {"likes": 10, "flowers": 20, "applauses": 30}[counter] + n
    if on_exhibit:
        assert counters(db, "exhibits", xid)[counter] == start + n


@pytest.mark.parametrize("path, bad_query, failed", [
    ("/exhibit/like", "点赞失败!", "点赞失败!"),
    ("/exhibit/send_flower", "参数错误!", "送花失败!"),
    ("/exhibit/give_applause", "鼓掌失败!", "鼓掌失败!"),
    ("/exhibition/like", "展览点赞失败!", "展览点赞失败!"),
    ("/exhibition/send_flower", "展览送花失败!", "展览送花失败!"),
    ("/exhibition/give_applause", "展览鼓掌失败!", "展览鼓掌失败!"),
])
def test_reaction_failures_change_nothing(venue, path, bad_query, failed):
    db = venue.db
    eid, xid, _ = seed_pair(db)
    gone_eid, gone_xid, _ = seed_pair(db)
    db.run("UPDATE exhibits SET deleted_at = NOW(3) WHERE id = %d; "
           "UPDATE exhibitions SET deleted_at = NOW(3) WHERE id = %d" % (gone_xid, gone_eid))
    gone = gone_xid if path.startswith("/exhibit/") else gone_eid
    for query in ("id=x", "id=1.5", "id=%2B"):
        assert error(get(venue, "%s?%s" % (path, query))) == failure(bad_query), query
    for query in ("id=%d" % gone, "id=987654321", "", "id=-1"):
        assert error(get(venue, "%s?%s" % (path, query))) == failure(failed), query
    before = {"likes": 10, "flowers": 20, "applauses": 30}
    assert counters(db, "exhibitions", eid) == before and counters(db, "exhibitions", gone_eid) == before
    assert counters(db, "exhibits", gone_xid) == {"likes": 1, "flowers": 2, "applauses": 3}


# ---------------------------------------------------------------- offers

def offers(db, exhibit_id):
    return db.run("SELECT user_name, phone, price, exhibit_id, exhibition_id FROM orders "
                  "WHERE exhibit_id = %d AND deleted_at IS NULL ORDER BY id" % exhibit_id)


def offer(venue, body, method="POST"):
    data = body if isinstance(body, (bytes, str)) else json.dumps(body, ensure_ascii=False)
    if isinstance(data, str):
        data = data.encode()
    return requests.request(method, venue.url("/exhibit/offer"), data=data, timeout=60)


@pytest.mark.parametrize("method", ["POST", "GET", "PUT"])
def test_offer_stored_with_exhibition_of_exhibit(venue, method):
    db = venue.db
    eid = seed_exhibition(db, published=False)
    decoy = seed_exhibition(db)
    xid = seed_exhibit(db, eid)
    cases = [
        ({"id": xid, "username": "", "phone": "", "bid": 0}, ["", "", "0"]),
        ({"ID": xid, "UserName": "张三", "PHONE": "+86 138", "Bid": 5, "exhibition_id": decoy, "x": [1]},
         ["张三", "+86 138", "5"]),
        ({"id": xid, "username": None, "bid": None}, ["", "", "0"]),
        ({"id": xid, "username": "展" * 255, "phone": "1" * 255, "bid": 10 ** 13},
         ["展" * 255, "1" * 255, str(10 ** 13)]),
    ]
    for body, _ in cases:
        resp = offer(venue, body, method)
        assert (resp.status_code, resp.content) == (200, b"{}"), body
    assert offers(db, xid) == [stored + [str(xid), str(eid)] for _, stored in cases]


def test_identical_offers_store_two_rows(venue):
    db = venue.db
    xid = seed_exhibit(db, seed_exhibition(db))
    for _ in range(2):
        assert offer(venue, {"id": xid, "username": "李四", "phone": "1", "bid": 100}).status_code == 200
    assert [row[:3] for row in offers(db, xid)] == [["李四", "1", "100"]] * 2


def test_refused_offers_store_nothing(venue):
    db = venue.db
    eid = seed_exhibition(db)
    xid = seed_exhibit(db, eid)
    gone = seed_exhibit(db, eid, number=2, deleted_at=Sql("NOW(3)"))
    before = db.scalar("SELECT COUNT(*) FROM orders")
    bodies = [
        {"id": xid, "bid": 10.5},
        {"id": xid, "bid": "10"},
        {"id": str(xid), "bid": 1},
        {"id": xid, "bid": 1e3},
        {"id": xid, "bid": 9223372036854775808},
        {"id": xid, "bid": 9223372036854775807},
        {"id": xid, "bid": 10 ** 13 + 1},
        {"id": xid, "bid": -5},
        {"id": xid, "bid": -1},
        {"id": xid, "username": 5},
        {"id": xid, "phone": True},
        b"",
        b"not json",
        b"[1]",
        b'{"id": %d, "bid": 1' % xid,
        {"id": gone, "bid": 1},
        {"id": 987654321, "bid": 1},
        {"bid": 1},
        {"id": xid, "username": "a" * 256},
        {"id": xid, "phone": "展" * 256},
        # 2 MiB: only the first MiB is read, which is not a whole JSON document
        b'{"id": %d, "bid": 1, "username": "%s"}' % (xid, b"a" * (2 << 20)),
    ]
    for body in bodies:
        resp = offer(venue, body)
        assert error(resp) == failure("出价失败!"), repr(body)[:80]
    assert offers(db, xid) == [] and offers(db, gone) == []
    assert db.scalar("SELECT COUNT(*) FROM orders") == before
    log = venue.log_text()
    assert re.search(r"ERRO .*Parse request parameters failed: ", log)
    assert re.search(r"ERRO .*解析数据失败: ", log)
    assert re.search(r"ERRO .*数据库获取展品失败: record not found", log)
    # Fields longer than their columns are refused before the database, which never sees them.
    assert re.search(r"ERRO .*出价信息过长", log)
    assert "1406" not in log and "Data too long" not in log
