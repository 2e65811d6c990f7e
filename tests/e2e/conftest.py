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
        "others": {"manage_login_url": "http://127.0.0.1:%d/user/login" % port},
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
