"""A reaction whose counter cannot be written answers its failure and changes no counter."""
import json
import uuid

import pytest
import requests

from conftest import seed_exhibit, seed_exhibition

COUNTERS = ("likes", "flowers", "applauses")


@pytest.fixture(scope="module")
def venue(db_venue_factory):
    return db_venue_factory()


def counters(db, table, id):
    return dict(zip(COUNTERS, map(int, db.row(table, id, *COUNTERS))))


# path, message, table whose UPDATE is refused
CASES = [
    ("/exhibit/like", "点赞失败!", "exhibits"),
    ("/exhibit/send_flower", "送花失败!", "exhibits"),
    ("/exhibit/give_applause", "鼓掌失败!", "exhibitions"),  # the second write fails: the first is undone with it
    ("/exhibit/like", "点赞失败!", "exhibitions"),
    ("/exhibition/like", "展览点赞失败!", "exhibitions"),
    ("/exhibition/send_flower", "展览送花失败!", "exhibitions"),
    ("/exhibition/give_applause", "展览鼓掌失败!", "exhibitions"),
]


@pytest.mark.parametrize("path, message, refused", CASES)
def test_a_failed_increment_answers_failure_and_changes_nothing(venue, path, message, refused):
    db = venue.db
    eid = seed_exhibition(db, likes=10, flowers=20, applauses=30)
    xid = seed_exhibit(db, eid, likes=1, flowers=2, applauses=3)
    refused_id = xid if refused == "exhibits" else eid
    trigger = "refuse_%s" % uuid.uuid4().hex[:8]
    db.run("DELIMITER //\nCREATE TRIGGER %s BEFORE UPDATE ON %s FOR EACH ROW BEGIN IF NEW.id = %d THEN "
           "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF; END//" % (trigger, refused, refused_id))
    try:
        target = xid if path.startswith("/exhibit/") else eid
        for _ in range(3):
            resp = requests.get(venue.url("%s?id=%d" % (path, target)), timeout=30)
            assert (resp.status_code, resp.json()) == (400, {"error": message})
        assert counters(db, "exhibits", xid) == {"likes": 1, "flowers": 2, "applauses": 3}
        assert counters(db, "exhibitions", eid) == {"likes": 10, "flowers": 20, "applauses": 30}
    finally:
        db.run("DROP TRIGGER %s" % trigger)
    resp = requests.get(venue.url("%s?id=%d" % (path, target)), timeout=30)
    assert resp.status_code == 200 and set(json.loads(resp.text)) == {"count"}
