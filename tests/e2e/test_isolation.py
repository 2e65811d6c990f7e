"""Slow work cannot starve the rest: with the database frozen (SIGSTOP) and every worker
held by a handler waiting on it, a static file is still answered, and handlers past the
bounded queue are refused with 503 at once instead of waiting without end.

Success is asserted by completion (with a generous timeout), never by a measured time.
"""
import json
import os
import pathlib
import signal
import threading

import pytest
import requests

WAIT = 30


def mariadb_pid():
    sock = os.environ.get("VENUE_MYSQL_SOCKET")
    if not sock:
        pytest.fail("VENUE_MYSQL_SOCKET is not set (start scripts/services)")
    return int((pathlib.Path(sock).parent / "mariadbd.pid").read_text().strip())


def freeze(pid):
    """Stops the database and returns once every thread of it is stopped: the signal is only
    sent when os.kill returns, and on a busy machine a thread may still be running a moment."""
    os.kill(pid, signal.SIGSTOP)
    tasks = pathlib.Path("/proc/%d/task" % pid)
    for _ in range(WAIT * 100):
        states = []
        for task in tasks.iterdir():
            try:
                states.append((task / "stat").read_text().rsplit(")", 1)[1].split()[0])
            except (OSError, IndexError):
                pass  # a thread that ended meanwhile
        if states and all(state in ("T", "t") for state in states):
            return
        threading.Event().wait(0.01)
    pytest.fail("the database did not stop within %d s" % WAIT)


def test_static_files_answer_while_the_database_is_frozen(venue_factory):
    v = venue_factory({"app": {"workers": 2, "max_queued_requests": 2}})
    requests.get(v.url("/exhibitions/more?page_size=1"), timeout=WAIT)  # the pool holds a connection now
    pid = mariadb_pid()
    results = []
    lock = threading.Lock()

    def ask():
        try:
            r = requests.get(v.url("/exhibitions/more?page_size=1"), timeout=120)
            outcome = (r.status_code, r.headers.get("Content-Type"), r.text)
        except requests.RequestException as e:
            outcome = ("error", None, str(e))
        with lock:
            results.append(outcome)

    freeze(pid)
    try:
        threads = [threading.Thread(target=ask) for _ in range(8)]
        for t in threads:
            t.start()
        # 2 running + 2 queued; the other 4 are refused at once.
        refused = []
        for _ in range(WAIT * 10):
            with lock:
                refused = [r for r in results if r[0] == 503]
            if len(refused) >= 4:
                break
            threading.Event().wait(0.1)
        assert len(refused) == 4, results
        for status, ctype, text in refused:
            assert ctype == "application/json; charset=utf-8"
            assert json.loads(text) == {"error": "server busy"}
        css = requests.get(v.url("/view/css/tourist.css"), timeout=WAIT)
        assert css.status_code == 200
        assert css.content == (v.workdir / "view" / "css" / "tourist.css").read_bytes()
    finally:
        os.kill(pid, signal.SIGCONT)
    for t in threads:
        t.join(150)
    assert len(results) == 8
