"""Faults of the services behind the venue stay bounded: a frozen database fails its requests
within the configured read timeout, a frozen mail server holds only the mail threads and the
few requests queued for them, a Redis restart costs no request, and SIGTERM answers the
request in flight before the process exits with 0.

Success is asserted by completion within generous client timeouts, never by a measured time.
"""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import free_port
from test_accounts import make_key
from test_isolation import freeze, mariadb_pid

ADMIN = "admin@venue.test"
WAIT = 60


class SilentMailServer:
    """A listener that accepts mail connections and, while holding, never says a word; when
    not holding (at first and after release) it closes each connection at once, so a mail
    fails quickly."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.holding = False
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                if self.holding:
                    self.held.append(conn)
                    continue
            conn.close()

    def count_held(self):
        with self.lock:
            return len(self.held)

    def hold(self):
        with self.lock:
            self.holding = True

    def release(self):
        with self.lock:
            self.holding = False
            held, self.held = self.held, []
        for conn in held:
            conn.close()

    def close(self):
        self.release()
        self.sock.close()


@pytest.fixture
def silent_mail():
    server = SilentMailServer()
    yield server
    server.close()


@pytest.fixture(scope="module")
def jwt_key(tmp_path_factory):
    path = tmp_path_factory.mktemp("key") / "jwt.pem"
    make_key(path)
    return path.read_bytes()


@pytest.fixture
def keyed_venue(venue_factory, jwt_key):
    """A venue whose code route works: it has the key that code digests are made with."""

    def make(overrides):
        v = venue_factory(overrides, start=False)
        (v.workdir / "config").mkdir(exist_ok=True)
        (v.workdir / "config" / "jwt.pem").write_bytes(jwt_key)
        return v.start()

    return make


def ask_code(v, timeout=WAIT * 3):
    try:
        r = requests.post(v.url("/user/get_verification_code"), json={"email": ADMIN}, timeout=timeout)
        return r.status_code, r.text
    except requests.RequestException as e:
        return "error", str(e)


def until(predicate, what, rounds=WAIT * 20):
    for _ in range(rounds):
        if predicate():
            return
        time.sleep(0.05)
    pytest.fail("never happened: " + what)


def test_frozen_mail_server_holds_only_the_mail_threads(keyed_venue, silent_mail):
    v = keyed_venue({"smtp": {"port": silent_mail.port}})
    # The administrator's record is made by the first request; its mail fails at once.
    assert ask_code(v)[0] == 403
    silent_mail.hold()
    results = []
    lock = threading.Lock()

    def ask():
        outcome = ask_code(v)
        with lock:
            results.append(outcome)

    threads = [threading.Thread(target=ask) for _ in range(70)]
    try:
        for t in threads:
            t.start()
        # 4 mails in the hands of the silent server and 16 queued; the other 50 fail at once
        # with the route's own failure answer.
        until(lambda: len(results) >= 50 and silent_mail.count_held() >= 4, "50 refused mails")
        with lock:
            early = list(results)
        assert all(r == (403, '{"error":"获取验证码失败!"}') for r in early), early
        # Meanwhile visitors are served: a static file and a listing from the database.
        css = requests.get(v.url("/view/css/tourist.css"), timeout=5)
        assert css.status_code == 200
        listing = requests.get(v.url("/exhibitions/more?page_size=1"), timeout=WAIT)
        assert listing.status_code == 200, listing.text
    finally:
        silent_mail.release()
        silent_mail.sock.close()
    for t in threads:
        t.join(WAIT * 3)
    assert len(results) == 70
    assert all(r[0] == 403 for r in results), results
    assert "mail: busy" in v.log_text()


def test_frozen_database_fails_requests_within_the_read_timeout(venue_factory):
    v = venue_factory({"mysql": {"read_timeout": 1000, "write_timeout": 1000, "connect_timeout": 1000,
                                 "pool_wait_timeout": 1000, "maxconn": 2}})
    ok = requests.get(v.url("/exhibitions/more?page_size=1"), timeout=WAIT)
    assert ok.status_code == 200
    pid = mariadb_pid()
    answers = []
    freeze(pid)
    try:
        # More requests than connections: the ones past maxconn wait for one, then give up.
        def ask():
            try:
                r = requests.get(v.url("/exhibitions/more?page_size=1"), timeout=WAIT)
                answers.append((r.status_code, r.text))
            except requests.RequestException as e:
                answers.append(("error", str(e)))

        threads = [threading.Thread(target=ask) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT * 2)
        css = requests.get(v.url("/view/css/tourist.css"), timeout=5)
        assert css.status_code == 200
    finally:
        os.kill(pid, signal.SIGCONT)
    # Each got the listing's own failure answer.
    assert len(answers) == 4 and all(a[0] == 400 and "查询更多展览失败!" in a[1] for a in answers), answers
    # The connections that met the freeze were closed; the next request gets a fresh one.
    after = requests.get(v.url("/exhibitions/more?page_size=1"), timeout=WAIT)
    assert (after.status_code, after.text) == (ok.status_code, ok.text)


class PrivateRedis:
    def __init__(self, workdir):
        self.port = free_port()
        self.workdir = workdir
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", str(self.workdir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def answers():
            try:
                with socket.create_connection(("127.0.0.1", self.port), 0.5) as s:
                    s.sendall(b"PING\r\n")
                    return s.recv(16).startswith(b"+PONG")
            except OSError:
                return False
        until(answers, "redis-server answering")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(WAIT)


def test_redis_restart_between_requests_costs_none(keyed_venue, tmp_path):
    redis = PrivateRedis(tmp_path)
    redis.start()
    try:
        v = keyed_venue({"redis": {"address": "127.0.0.1:%d" % redis.port, "max_idle": 4}})
        # Four connections at once, all kept idle afterwards.
        with_four = [threading.Thread(target=ask_code, args=(v,)) for _ in range(4)]
        for t in with_four:
            t.start()
        for t in with_four:
            t.join(WAIT)
        assert ask_code(v) == (200, "{}")
        redis.stop()
        redis.start()
        for i in range(5):
            assert ask_code(v) == (200, "{}"), i
    finally:
        redis.stop()


def test_sigterm_answers_the_request_in_flight_and_exits_0(keyed_venue, silent_mail):
    v = keyed_venue({"smtp": {"port": silent_mail.port}, "app": {"stop_timeout": WAIT * 1000}})
    assert ask_code(v)[0] == 403  # the administrator's record exists from here on
    silent_mail.hold()
    answer = []
    t = threading.Thread(target=lambda: answer.append(ask_code(v)))
    t.start()
    until(lambda: silent_mail.count_held() == 1, "the mail connection")
    v.proc.send_signal(signal.SIGTERM)

    def refused():
        try:
            socket.create_connection(("127.0.0.1", v.port), 0.5).close()
            return False
        except OSError:
            return True

    until(refused, "the listener closed")
    assert v.proc.poll() is None  # still answering the request in flight
    silent_mail.release()  # the mail fails now, and the route answers as it does then
    t.join(WAIT)
    assert answer == [(403, '{"error":"获取验证码失败!"}')]
    assert v.wait_exit(WAIT) == 0
    assert "stopped by signal" in v.log_text()
