"""Runs the real venue binary in a scratch working directory and talks to it over sockets.

Each Venue gets a copy of the page tree, its own configuration files and a free port.
The private MariaDB, Redis and mail catcher come from scripts/services (see scripts/test),
whose addresses arrive in VENUE_* environment variables.
"""
import copy
import datetime
import json
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("VENUE_BINARY", ROOT / "build" / "venue"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def deep_merge(base, overrides):
    out = copy.deepcopy(base)
    for key, value in (overrides or {}).items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = deep_merge(out[key], value)
        else:
            out[key] = value
    return out


def base_config(port):
    env = os.environ
    return {
        "app": {"appname": "venue", "issuer": "venue-test", "httpport": str(port), "net": "http", "mode": "test"},
        "mysql": {
            "dbuser": env.get("VENUE_MYSQL_USER", "venue"),
            "dbpwd": env.get("VENUE_MYSQL_PASSWORD", ""),
            "dbname": env.get("VENUE_MYSQL_DATABASE", "venue"),
            "dbhost": "%s:%s" % (env.get("VENUE_MYSQL_HOST", "127.0.0.1"), env.get("VENUE_MYSQL_PORT", "3306")),
            "maxidle": 4,
            "maxconn": 16,
        },
        "redis": {
            "max_idle": 4,
            "max_active": 16,
            "idle_timeout": 60000,
            "address": "%s:%s" % (env.get("VENUE_REDIS_HOST", "127.0.0.1"), env.get("VENUE_REDIS_PORT", "6379")),
            "password": "",
            "dial_read_timeout": 2000,
            "dial_write_timeout": 2000,
            "dial_connect_timeout": 2000,
            "database": 0,
            # The request limits are switched off here; test_sign_in_limits switches them on.
            "code_interval": 0,
            "codes_per_hour": 0,
            "client_tries_per_minute": 0,
            "client_beacons_per_minute": 0,
            "failed_tries_per_day": 0,
            "sts_requests_per_minute": 0,
        },
        "certificate": {"server_crt": "", "server_private_key": "", "jwt_private_key": "./config/jwt.pem"},
        "log": {"level": "debug"},
        "role": {"administrators": ["admin@venue.test"]},
        "smtp": {
            "fromemail": "venue@venue.test",
            "host": env.get("VENUE_SMTP_HOST", "127.0.0.1"),
            "port": int(env.get("VENUE_SMTP_PORT", "25")),
            "username": "",
            "password": "",
        },
        "aliyun_oss": {
            "region_id": "cn-hangzhou",
            "endpoint": "oss-cn-hangzhou.aliyuncs.com",
            "access_key_id": "test-key-id",
            "access_key_secret": "test-key-secret",
            "bucket": "venue-test",
            "arn": "acs:ram::1:role/venue-test",
        },
        "others": {"manage_login_url": "http://127.0.0.1:%d/user/login" % port,
                   "public_base_url": "http://127.0.0.1:%d" % port},
    }


EXHIBITION_CONFIG = {
    "styles": {
        "1": [{"index": 1, "number_of_position": 6}, {"index": 2, "number_of_position": 12},
              {"index": 3, "number_of_position": 8}],
        "2": [{"index": 1, "number_of_position": 6}, {"index": 2, "number_of_position": 12},
              {"index": 3, "number_of_position": 10}],
    },
    "preview_page_size": 8,
    "page_size": 12,
}


class Venue:
    def __init__(self, workdir, config, exhibition_config):
        self.workdir = pathlib.Path(workdir)
        self.config = config
        self.exhibition_config = exhibition_config
        self.port = int(config["app"]["httpport"]) if str(config["app"].get("httpport", "")).isdigit() else None
        self.proc = None
        self.scheme = "https" if config["app"].get("net") == "https" else "http"

    # -- files
    def write_configs(self):
        cfg = self.workdir / "config"
        cfg.mkdir(exist_ok=True)
        if self.config is not None:
            (cfg / "config.json").write_text(json.dumps(self.config, ensure_ascii=False))
        if self.exhibition_config is not None:
            (cfg / "exhibition_config.json").write_text(json.dumps(self.exhibition_config))

    # -- process
    def start(self, wait=True, write_configs=True):
        if write_configs:
            self.write_configs()
        self.stdout = open(self.workdir / "stdout.txt", "wb")
        self.stderr = open(self.workdir / "stderr.txt", "wb")
        self.proc = subprocess.Popen([str(BINARY)], cwd=self.workdir, stdout=self.stdout, stderr=self.stderr,
                                     stdin=subprocess.DEVNULL)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("venue exited with %s:\n%s" % (self.proc.returncode, self.stderr_text()))
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("venue did not start listening:\n" + self.stderr_text())

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    # -- output
    def stderr_text(self):
        return (self.workdir / "stderr.txt").read_text(errors="replace")

    def log_path(self):
        return self.workdir / "logs" / ("log_%s.log" % datetime.date.today().isoformat())

    def log_text(self):
        logs = sorted((self.workdir / "logs").glob("log_*.log")) if (self.workdir / "logs").exists() else []
        return "".join(p.read_text(errors="replace") for p in logs)

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)


def make_workdir(path):
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    for tree in ("view", "resources"):
        shutil.copytree(ROOT / tree, path / tree, ignore=shutil.ignore_patterns("node_modules"))
    return path


@pytest.fixture
def venue_factory(tmp_path):
    """Builds (and by default starts) a venue; every one is killed at the end of the test."""
    made = []

    def make(overrides=None, exhibition_config=EXHIBITION_CONFIG, start=True, wait=True, port=None, name="w"):
        workdir = make_workdir(tmp_path / name)
        port = port or free_port()
        config = deep_merge(base_config(port), overrides)
        v = Venue(workdir, config, exhibition_config)
        made.append(v)
        if start:
            v.start(wait=wait)
        return v

    yield make
    for v in made:
        v.stop()


@pytest.fixture(scope="session")
def venue(tmp_path_factory):
    """One running venue shared by the tests that only read."""
    workdir = make_workdir(tmp_path_factory.mktemp("shared"))
    v = Venue(workdir, base_config(free_port()), EXHIBITION_CONFIG)
    v.start()
    yield v
    v.stop()


# ---------------------------------------------------------------- private databases

def _mariadb_command(database=None):
    env = os.environ
    cmd = ["mariadb", "--no-defaults", "--batch", "--skip-column-names", "--default-character-set=utf8mb4",
           "-h", env.get("VENUE_MYSQL_HOST", "127.0.0.1"), "-P", env.get("VENUE_MYSQL_PORT", "3306"),
           "-u", env.get("VENUE_MYSQL_USER", "venue")]
    if database:
        cmd.append(database)
    return cmd


def sql_literal(value):
    """A value written into test SQL: None, numbers, booleans, texts, or Sql for an expression."""
    if value is None:
        return "NULL"
    if isinstance(value, Sql):
        return value.text
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, datetime.datetime):
        return "'%s'" % value.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]
    text = str(value).replace("\\", "\\\\").replace("'", "\\'")
    return "'%s'" % text


class Sql:
    """An SQL expression taken as it is, e.g. Sql("NOW(3) - INTERVAL 1 DAY")."""

    def __init__(self, text):
        self.text = text


class Database:
    """A database of its own on the test MariaDB (through the mariadb client), dropped at the end.

    The venue that points at it creates the tables when it starts; tests seed rows with insert().
    """

    def __init__(self, name):
        self.name = name

    @classmethod
    def create(cls, label):
        safe = "".join(c if c.isalnum() else "_" for c in label)[-40:]
        db = cls("venue_e2e_%s_%d" % (safe, os.getpid()))
        db.run("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s` CHARACTER SET utf8mb4" % (db.name, db.name),
               use=False)
        return db

    def drop(self):
        self.run("DROP DATABASE IF EXISTS `%s`" % self.name, use=False)

    def run(self, sql, use=True):
        """Runs statements; returns the rows of the last result set as lists of texts (None for NULL)."""
        env = dict(os.environ, MYSQL_PWD=os.environ.get("VENUE_MYSQL_PASSWORD", ""))
        proc = subprocess.run(_mariadb_command(self.name if use else None), input=sql.encode(), env=env,
                              capture_output=True, timeout=60)
        if proc.returncode != 0:
            raise AssertionError("mariadb failed: %s\n%s" % (proc.stderr.decode(errors="replace"), sql[:2000]))
        rows = []
        for line in proc.stdout.decode().splitlines():
            rows.append([None if cell == "NULL" else cell for cell in line.split("\t")])
        return rows

    def scalar(self, sql):
        rows = self.run(sql)
        return rows[0][0] if rows else None

    def insert(self, table, **columns):
        """Inserts one row (created_at and updated_at default to now) and returns its id."""
        columns.setdefault("created_at", Sql("NOW(3)"))
        columns.setdefault("updated_at", Sql("NOW(3)"))
        names = ", ".join("`%s`" % k for k in columns)
        values = ", ".join(sql_literal(v) for v in columns.values())
        return int(self.scalar("INSERT INTO `%s` (%s) VALUES (%s); SELECT LAST_INSERT_ID();" % (table, names, values)))

    def insert_many(self, table, rows):
        """Inserts rows (dicts with the same keys) in one statement, in order."""
        if not rows:
            return
        keys = list(rows[0])
        values = ",\n".join("(%s)" % ", ".join(sql_literal(r[k]) for k in keys) for r in rows)
        self.run("INSERT INTO `%s` (%s) VALUES %s" % (table, ", ".join("`%s`" % k for k in keys), values))

    def row(self, table, id, *columns):
        """The named columns of one row (deleted or not) as texts, or None when it does not exist."""
        rows = self.run("SELECT %s FROM `%s` WHERE id = %d" % (", ".join("`%s`" % c for c in columns), table, id))
        return rows[0] if rows else None


EXHIBITION_DEFAULTS = {
    "style": 1, "title": "展览", "subtitle": "", "cover": "", "fine_work": False, "master": False,
    "classification": 1, "published": True, "opening_ceremony_used": True, "exhibition_hall_used": True,
    "studio_used": False, "likes": 0, "flowers": 0, "applauses": 0, "user_id": 1,
    "start_time": Sql("NOW(3) - INTERVAL 1 DAY"), "end_time": Sql("NOW(3) + INTERVAL 1 DAY"),
}

EXHIBIT_DEFAULTS = {
    "number": 1, "width": 1, "height": 1, "offset_x": 0, "offset_y": 0, "url": "", "title": "展品", "audio": "",
    "introduction": "", "details": "", "author_introduction": "", "stay_time": 3, "likes": 0, "flowers": 0,
    "applauses": 0, "room_index": 2,
}


def seed_exhibition(db, **columns):
    return db.insert("exhibitions", **dict(EXHIBITION_DEFAULTS, **columns))


def seed_exhibit(db, exhibition_id, **columns):
    return db.insert("exhibits", **dict(EXHIBIT_DEFAULTS, exhibition_id=exhibition_id, **columns))


@pytest.fixture(scope="module")
def module_database(request):
    """An empty database for the test module, dropped when the module ends."""
    db = Database.create(request.module.__name__.rsplit(".", 1)[-1])
    yield db
    db.drop()


@pytest.fixture(scope="module")
def db_venue_factory(tmp_path_factory, module_database):
    """Starts venues on the module's database (which the first one fills with tables).

    make(exhibition_config=..., tz=...) — tz sets the venue's local time zone (a TZ value).
    """
    made = []

    def make(exhibition_config=EXHIBITION_CONFIG, overrides=None, tz=None, name="venue"):
        workdir = make_workdir(tmp_path_factory.mktemp(name))
        config = deep_merge(base_config(free_port()), deep_merge({"mysql": {"dbname": module_database.name}},
                                                                 overrides))
        v = Venue(workdir, config, exhibition_config)
        v.db = module_database
        made.append(v)
        with pytest.MonkeyPatch.context() as mp:
            if tz is not None:
                mp.setenv("TZ", tz)
            v.start()
        return v

    yield make
    for v in made:
        v.stop()
