"""A development setup stays on this machine and to this user.

The private services of scripts/services (the ones these tests run against) listen on loopback,
keep their files from other users, never show a secret on a command line, and give the
database user rights on the venue's databases only. The venue binds where app.listen_address
says, and warns at start when a development-looking configuration is reachable from elsewhere.
"""
import os
import pathlib
import smtplib
import socket
import stat
import subprocess
import uuid

import pytest

from conftest import _mariadb_command

STATE_DIR = os.environ.get("STATE_DIR")
needs_services = pytest.mark.skipif(not STATE_DIR, reason="the services' STATE_DIR is not set")
WARNING = "development settings on a listener reachable from other machines"


def listening_addresses(port):
    """The local addresses that listen on `port` (from /proc/net/tcp and tcp6)."""
    found = []
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        try:
            lines = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            address, hex_port = fields[1].split(":")
            if fields[3] != "0A" or int(hex_port, 16) != port:  # 0A: LISTEN
                continue
            raw = bytes.fromhex(address)
            # The kernel writes each 32-bit word in host (little-endian) order.
            raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
            found.append(socket.inet_ntop(socket.AF_INET if width == 8 else socket.AF_INET6, raw))
    return found


def is_loopback(address):
    return address.startswith("127.") or address in ("::1", "::ffff:127.0.0.1")


@needs_services
def test_the_services_listen_on_loopback_only():
    env = os.environ
    for name in ("VENUE_MYSQL_PORT", "VENUE_REDIS_PORT", "VENUE_SMTP_PORT", "VENUE_OSS_PORT", "VENUE_STS_PORT"):
        addresses = listening_addresses(int(env[name]))
        assert addresses and all(is_loopback(a) for a in addresses), (name, addresses)


@needs_services
def test_the_services_files_are_their_users_alone():
    env = os.environ
    # A mail lands in the catcher's folder, as a sign-in code would.
    with smtplib.SMTP(env["VENUE_SMTP_HOST"], int(env["VENUE_SMTP_PORT"]), timeout=10) as smtp:
        smtp.sendmail("venue@venue.test", ["someone@venue.test"], "Subject: mode\r\n\r\n123456\r\n")
    root = pathlib.Path(STATE_DIR)
    # The tests themselves put objects into the store's folders as an upload would.
    written_by_tests = {root / "objectstore" / "data" / "objects", root / "objectstore" / "data" / "meta"}
    open_to_others = []
    checked = 0
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if pathlib.Path(folder, d) not in written_by_tests]
        for name in dirs + files:
            path = pathlib.Path(folder, name)
            mode = path.lstat().st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                continue
            checked += 1
            if mode & 0o077:
                open_to_others.append("%s %o" % (path.relative_to(root), stat.S_IMODE(mode)))
    assert checked > 20 and open_to_others == []
    assert list((root / "mail" / "maildir" / "new").iterdir())


@needs_services
def test_no_secret_on_a_command_line():
    secrets = [os.environ["VENUE_MYSQL_PASSWORD"], os.environ["VENUE_OSS_ACCESS_KEY_SECRET"]]
    pids = [p.read_text().split()[0] for p in pathlib.Path(STATE_DIR).glob("*/*.pid")]
    assert len(pids) == 4, pids
    for pid in pids:
        command_line = pathlib.Path("/proc", pid, "cmdline").read_bytes().decode(errors="replace")
        assert [s for s in secrets if s in command_line] == [], pid


@needs_services
def test_the_database_user_has_the_venue_databases_only():
    def run(sql):
        env = dict(os.environ, MYSQL_PWD=os.environ["VENUE_MYSQL_PASSWORD"])
        return subprocess.run(_mariadb_command(), input=sql.encode(), env=env, capture_output=True, timeout=60)

    # What each grant covers (the rest of the line holds the password's hash); --batch writes
    # a backslash as two.
    grants = [g.split(" TO ")[0].replace("\\\\", "\\")
              for g in run("SHOW GRANTS FOR CURRENT_USER").stdout.decode().splitlines()]
    server_wide = [g for g in grants if g.endswith(" ON *.*") and g != "GRANT USAGE ON *.*"]
    assert server_wide == [] and "GRANT ALL PRIVILEGES ON `venue\\_%`.*" in grants, grants
    suffix = uuid.uuid4().hex[:8]
    ours = run("CREATE DATABASE `venue_e2e_grant_%s`; DROP DATABASE `venue_e2e_grant_%s`;" % (suffix, suffix))
    assert ours.returncode == 0, ours.stderr
    elsewhere = run("CREATE DATABASE `elsewhere_%s`" % suffix)
    assert elsewhere.returncode != 0 and b"Access denied" in elsewhere.stderr
    assert b"Access denied" in run("SET GLOBAL general_log = 0").stderr


def reaches(host, port):
    try:
        socket.create_connection((host, port), 1).close()
        return True
    except OSError:
        return False


def test_the_listen_address_is_the_only_one_served(venue_factory):
    if not reaches_ipv6_loopback():
        pytest.skip("this machine has no IPv6 loopback")
    everywhere = venue_factory(name="everywhere")
    assert reaches("::1", everywhere.port)  # absent: every address, IPv6 too
    loopback4 = venue_factory({"app": {"listen_address": "127.0.0.1"}}, name="loopback")
    assert reaches("127.0.0.1", loopback4.port) and not reaches("::1", loopback4.port)


def reaches_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


RELEASE = {"app": {"mode": "release"}, "role": {"administrators": ["curator@museum.cn"]},
           "others": {"manage_login_url": "https://venue.museum.cn/user/login",
                      "public_base_url": "https://venue.museum.cn"}}


@pytest.mark.parametrize("name, overrides, warned", [
    # The test configuration: mode "test", an administrator at a reserved domain, links to 127.0.0.1.
    ("development-everywhere", {"app": {"listen_address": "0.0.0.0"}},
     ["app.mode", "role.administrators", "others.public_base_url", "others.manage_login_url"]),
    ("development-on-loopback", {"app": {"listen_address": "127.0.0.1"}}, None),
    ("release-everywhere", RELEASE, None),
    ("release-with-the-example-secret", {**RELEASE, "smtp": {"password": "change-me"}}, ["smtp.password"]),
])
def test_a_development_configuration_off_loopback_is_warned_of(venue_factory, name, overrides, warned):
    venue = venue_factory(overrides, name=name)
    lines = [l for l in venue.log_text().splitlines() if WARNING in l]
    if warned is None:
        assert lines == []
        return
    assert len(lines) == 1 and " WARN " in lines[0], lines
    assert lines[0].endswith(": " + ", ".join(warned)), lines[0]
    # Names only: no value of the configuration reaches the log line.
    for value in ("venue.test", "127.0.0.1", "test-key-secret", "change-me"):
        assert value not in lines[0]
