"""Visitors' reads on a read replica, proved on two real MariaDB servers.

The test builds a primary and a replica (two mariadbd on loopback, GTID replication) in its own
folder, two venue processes on them and the shipped nginx in front. Statement counters
(Com_select) show which server answered: public reads land on the replica while it is healthy,
on the primary while it lags beyond the setting or is gone, and on the replica again once it
is back; writes and the console always use the primary.
"""
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import threading
import time
import uuid

import pytest
import requests
import urllib3

from conftest import EXHIBIT_DEFAULTS, EXHIBITION_CONFIG, EXHIBITION_DEFAULTS, Sql, Venue, base_config, deep_merge
from conftest import free_port, make_workdir, sql_literal
from test_accounts import Client, make_key
from test_deploy import start_shipped_nginx

MARIADBD = shutil.which("mariadbd") or "/usr/sbin/mariadbd"
INSTALL_DB = shutil.which("mariadb-install-db") or "/usr/bin/mariadb-install-db"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
ADMIN = "replica-admin-%s@venue.test" % uuid.uuid4().hex[:8]
DATABASE = "venue_replicas"
MAX_LAG = 2  # seconds


def unavailable(why):
    """Outside CI a machine without these servers skips the test; CI must run it."""
    if os.environ.get("CI"):
        pytest.fail(why)
    pytest.skip(why)


class Server:
    """One mariadbd of the test, on a port of its own, reached as root through its socket."""

    def __init__(self, folder, server_id, primary):
        self.folder, self.server_id, self.primary = folder, server_id, primary
        self.port = free_port()
        self.proc = None

    def start(self):
        args = [MARIADBD, "--no-defaults", "--datadir=%s" % (self.folder / "data"), "--user=%s" % user(),
                "--bind-address=127.0.0.1", "--port=%d" % self.port,
                "--socket=%s" % (self.folder / "sock"), "--pid-file=%s" % (self.folder / "pid"),
                "--log-error=%s" % (self.folder / "error.log"), "--character-set-server=utf8mb4",
                "--collation-server=utf8mb4_general_ci", "--innodb-buffer-pool-size=16M", "--skip-name-resolve",
                "--performance-schema=OFF", "--server-id=%d" % self.server_id, "--binlog-format=ROW",
                "--relay-log=relay"]
        if self.primary:
            args.append("--log-bin=binlog")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                unavailable("mariadbd did not start: %s" % (self.folder / "error.log").read_text()[-2000:])
            if self.sql("SELECT 1", check=False) is not None:
                return
            time.sleep(0.2)
        unavailable("mariadbd did not answer within a minute")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(60)

    def sql(self, text, check=True):
        """Runs statements as root; the rows of the last result as lists of texts."""
        proc = subprocess.run(["mariadb", "--no-defaults", "--batch", "--skip-column-names", "-uroot",
                               "--socket=%s" % (self.folder / "sock")], input=text.encode(), capture_output=True,
                              timeout=60)
        if proc.returncode != 0:
            if check:
                raise AssertionError("mariadb failed: %s\n%s" % (proc.stderr.decode(errors="replace"), text))
            return None
        return [line.split("\t") for line in proc.stdout.decode().splitlines()]

    def selects(self):
        return int(self.sql("SHOW GLOBAL STATUS LIKE 'Com_select'")[0][1])


def user():
    return pwd.getpwuid(os.getuid()).pw_name


class Front:
    """The shipped nginx in front of both venues."""

    def __init__(self, port):
        self.port = port

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path):
        return requests.get(self.url(path), verify=False, timeout=30)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    if not os.path.exists(MARIADBD) or not os.path.exists(NGINX):
        unavailable("mariadbd or nginx is not installed")
    urllib3.disable_warnings()
    root = tmp_path_factory.mktemp("replication")
    primary, replica = Server(root / "primary", 1, True), Server(root / "replica", 2, False)
    # One initialised data folder, copied before either server starts: both begin alike.
    init = subprocess.run([INSTALL_DB, "--no-defaults", "--datadir=%s" % (root / "primary" / "data"),
                           "--user=%s" % user(), "--auth-root-authentication-method=socket", "--skip-test-db"],
                          capture_output=True, timeout=300)
    if init.returncode != 0:
        unavailable("mariadb-install-db failed: %s" % init.stderr.decode(errors="replace")[-2000:])
    shutil.copytree(root / "primary" / "data", root / "replica" / "data", symlinks=True)
    venues, nginx = [], None
    try:
        primary.start()
        replica.start()
        password = secrets.token_hex(12)
        primary.sql("CREATE USER 'repl'@'127.0.0.1' IDENTIFIED BY 'repl-secret';"
                    "GRANT REPLICATION SLAVE ON *.* TO 'repl'@'127.0.0.1';")
        replica.sql("CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=%d, MASTER_USER='repl', "
                    "MASTER_PASSWORD='repl-secret', MASTER_USE_GTID=slave_pos, MASTER_CONNECT_RETRY=1; START SLAVE;"
                    % primary.port)
        # Everything the primary logs reaches the replica, these users and the database too.
        primary.sql("CREATE USER 'venue'@'127.0.0.1' IDENTIFIED BY '%s';"
                    "GRANT ALL PRIVILEGES ON *.* TO 'venue'@'127.0.0.1';"
                    "CREATE DATABASE %s CHARACTER SET utf8mb4;" % (password, DATABASE))
        key_dir = tmp_path_factory.mktemp("key")
        make_key(key_dir / "jwt.pem")
        for name in ("a", "b"):
            workdir = make_workdir(tmp_path_factory.mktemp("replica-venue-" + name))
            (workdir / "config").mkdir(exist_ok=True)
            shutil.copy(key_dir / "jwt.pem", workdir / "config" / "jwt.pem")
            config = deep_merge(base_config(free_port()), {
                "app": {"public_max_age": -1},  # every read reaches a venue: the counters see them all
                "mysql": {"dbhost": "127.0.0.1:%d" % primary.port, "dbuser": "venue", "dbpwd": password,
                          "dbname": DATABASE, "replicas": [{"host": "127.0.0.1", "port": replica.port}],
                          "replica_max_lag": MAX_LAG, "replica_check_interval": 300},
                "role": {"administrators": [ADMIN]}})
            venues.append(Venue(workdir, config, EXHIBITION_CONFIG).start())
        proc, https, _ = start_shipped_nginx(tmp_path_factory.mktemp("replica-nginx"), [v.port for v in venues])
        nginx = proc
        c = {"primary": primary, "replica": replica, "venues": venues, "front": Front(https)}
        c["exhibition"], c["exhibit"] = seed(c)
        yield c
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait(10)
        for v in venues:
            v.stop()
        replica.stop()
        primary.stop()


def on_primary(c, sql):
    return c["primary"].sql("USE %s; %s" % (DATABASE, sql))


def caught_up(c):
    """Waits until the replica has applied everything the primary has logged."""
    position = c["primary"].sql("SELECT @@gtid_binlog_pos")[0][0]
    done = c["replica"].sql("SELECT MASTER_GTID_WAIT('%s', 60)" % position)[0][0]
    assert done == "0", "the replica did not catch up"


def insert(c, table, columns):
    columns = dict(columns, created_at=Sql("NOW(3)"), updated_at=Sql("NOW(3)"))
    rows = on_primary(c, "INSERT INTO `%s` (%s) VALUES (%s); SELECT LAST_INSERT_ID();" % (
        table, ", ".join("`%s`" % k for k in columns), ", ".join(sql_literal(v) for v in columns.values())))
    return int(rows[0][0])


def seed(c):
    # The venues created the tables on the primary when they started.
    eid = insert(c, "exhibitions", dict(EXHIBITION_DEFAULTS, title="副本之展"))
    xid = insert(c, "exhibits", dict(EXHIBIT_DEFAULTS, exhibition_id=eid, title="副本之作"))
    caught_up(c)
    return eid, xid


def logged(c, text):
    """How often each venue has logged `text` so far."""
    return [v.log_text().count(text) for v in c["venues"]]


def wait_for_logs(c, text, before=None, timeout=60):
    """Waits until every venue has logged `text` more often than `before` (once, by default)."""
    before = before or [0] * len(c["venues"])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(now > then for now, then in zip(logged(c, text), before)):
            return
        time.sleep(0.1)
    raise AssertionError("not logged by every venue: %s" % text)


def public_reads(c):
    """One of each public read through the balancer (twice: once per venue); every one succeeds."""
    eid, xid, front = c["exhibition"], c["exhibit"], c["front"]
    answers = []
    for _ in range(2):
        for path in ("/exhibitions?type=0", "/exhibitions/more?page=1", "/exhibit/detail?id=%d" % xid,
                     "/exhibition/detail?id=%d&number=2&ignore_visit=1" % eid, "/exhibition?id=%d" % eid):
            r = front.get(path)
            assert r.status_code == 200, (path, r.status_code, r.text[:200])
            answers.append(r)
    return answers


def reads_land_on(c, server):
    """Public reads raise that server's Com_select and leave the other's as it was."""
    other = c["replica"] if server == "primary" else c["primary"]
    before, other_before = c[server].selects(), other.selects()
    answers = public_reads(c)
    assert c[server].selects() - before >= len(answers)
    assert other.selects() == other_before
    return answers


def enabled(c):
    return "读副本 127.0.0.1:%d 已启用" % c["replica"].port


def disabled(c):
    return "读副本 127.0.0.1:%d 已停用" % c["replica"].port


def test_public_reads_are_served_by_the_replica(cluster):
    wait_for_logs(cluster, enabled(cluster))
    answers = reads_land_on(cluster, "replica")
    assert "副本之展" in answers[0].text and "副本之作" in answers[2].text


def test_writes_on_the_primary_reach_the_listings_through_the_replica(cluster):
    c, eid = cluster, cluster["exhibition"]
    # A reaction is a write: the primary's statement, its new count answered at once.
    liked = c["front"].get("/exhibition/like?id=%d" % eid)
    assert liked.status_code == 200
    count = liked.json()["count"]
    caught_up(c)
    assert c["replica"].sql("SELECT likes FROM %s.exhibitions WHERE id = %d" % (DATABASE, eid)) == [[str(count)]]
    answers = reads_land_on(c, "replica")
    listed = next(e for e in answers[0].json()["all"] if e["id"] == eid)
    assert listed["likes"] == count
    # A room load that counts a visit writes on the primary too.
    visits = lambda: on_primary(c, "SELECT COALESCE(SUM(count), 0) FROM visit_statistics WHERE exhibition_id = %d"
                                % eid)[0][0]
    before = int(visits())
    assert c["front"].get("/exhibition/detail?id=%d&number=2" % eid).status_code == 200
    assert int(visits()) == before + 1


def test_a_lagging_replica_is_skipped_and_the_console_reads_its_own_writes(cluster):
    c, eid = cluster, cluster["exhibition"]
    admin = Client(c["front"])
    admin.verify = False
    admin.sign_in(ADMIN)
    # A session on the replica holds the global read lock: its replication waits, so it lags.
    holder = subprocess.Popen(["mariadb", "--no-defaults", "--batch", "--unbuffered", "--skip-column-names", "-uroot",
                               "--socket=%s" % (c["replica"].folder / "sock")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        holder.stdin.write("FLUSH TABLES WITH READ LOCK; SELECT 'locked';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "locked"
        lagging, back = logged(c, disabled(c) + ": lags"), logged(c, enabled(c))
        body = {"id": eid, "title": "改名之展", "cover": "", "start_time": "2020-01-01 00:00:00",
                "end_time": "2099-01-01 00:00:00"}
        replica_before = c["replica"].selects()
        r = admin.post("/manage_exhibitions/update", body)
        assert (r.status_code, r.text) == (200, "{}")
        r = admin.post("/manage_exhibitions/edit", {"id": eid})
        assert r.status_code == 200 and r.json()["Title"] == "改名之展"
        assert c["replica"].selects() == replica_before  # the console never reads the replica
        assert c["replica"].sql("SELECT title FROM %s.exhibitions WHERE id = %d" % (DATABASE, eid)) == [["副本之展"]]

        wait_for_logs(c, disabled(c) + ": lags", lagging)
        answers = reads_land_on(c, "primary")
        assert "改名之展" in answers[0].text
    finally:
        holder.stdin.write("UNLOCK TABLES;\n")
        holder.stdin.close()
        holder.wait(30)
    caught_up(c)
    wait_for_logs(c, enabled(c), back)
    answers = reads_land_on(c, "replica")
    assert "改名之展" in answers[0].text


def test_a_frozen_replica_is_skipped_once_its_check_times_out(cluster):
    c = cluster
    frozen, back = logged(c, disabled(c) + ": unreachable"), logged(c, enabled(c))
    c["replica"].proc.send_signal(signal.SIGSTOP)
    try:
        wait_for_logs(c, disabled(c) + ": unreachable", frozen)
        before = c["primary"].selects()
        public_reads(c)
        assert c["primary"].selects() - before >= 10
    finally:
        c["replica"].proc.send_signal(signal.SIGCONT)
    wait_for_logs(c, enabled(c), back)
    reads_land_on(c, "replica")


def test_a_stopped_replica_hands_reads_to_the_primary_without_a_failed_request(cluster):
    c = cluster
    failures, done = [], threading.Event()
    paths = ["/exhibitions?type=0", "/exhibition/detail?id=%d&number=2&ignore_visit=1" % c["exhibition"],
             "/exhibit/detail?id=%d" % c["exhibit"]]

    def keep_reading():
        n = 0
        with requests.Session() as s:
            while not done.is_set():
                r = s.get(c["front"].url(paths[n % len(paths)]), verify=False, timeout=30)
                if r.status_code != 200:
                    failures.append((r.status_code, r.text[:200]))
                n += 1

    readers = [threading.Thread(target=keep_reading) for _ in range(4)]
    for t in readers:
        t.start()
    gone, back = logged(c, disabled(c)), logged(c, enabled(c))
    try:
        time.sleep(1)
        c["replica"].stop()
        wait_for_logs(c, disabled(c), gone)
        time.sleep(1)
    finally:
        done.set()
        for t in readers:
            t.join(60)
    assert failures == []
    reads_on_primary = c["primary"].selects()
    public_reads(c)
    assert c["primary"].selects() > reads_on_primary
    # Started again, it replicates what it missed and is read again.
    c["replica"].start()
    caught_up(c)
    wait_for_logs(c, enabled(c), back)
    reads_land_on(c, "replica")
