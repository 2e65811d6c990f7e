"""The shipped deployment files, checked by the tools that will run them.

deploy/venue.service goes through `systemd-analyze verify` and its offline security review;
deploy/nginx.conf is run by a real nginx in front of a real venue, with only its addresses
and certificate paths replaced, and must cap clients and speak a modern TLS profile.
"""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import time

import pytest
import requests
import urllib3

from conftest import ROOT, BINARY

DEPLOY = ROOT / "deploy"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
ANALYZE = shutil.which("systemd-analyze")

HARDENING = [
    "CapabilityBoundingSet=", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
    "ProtectKernelModules=yes", "ProtectKernelTunables=yes", "ProtectKernelLogs=yes", "ProtectClock=yes",
    "ProtectHostname=yes", "ProtectProc=invisible", "RestrictNamespaces=yes", "RestrictSUIDSGID=yes",
    "LockPersonality=yes", "MemoryDenyWriteExecute=yes", "SystemCallFilter=@system-service",
    "SystemCallArchitectures=native", "UMask=0027",
]


def unit_for_this_machine(tmp_path):
    """The unit with its paths pointing at this build, so verify can check the executable."""
    text = (DEPLOY / "venue.service").read_text()
    work = tmp_path / "srv"
    (work / "logs").mkdir(parents=True)
    text = text.replace("/srv/venue/build/venue", str(BINARY)).replace("/srv/venue", str(work))
    path = tmp_path / "venue.service"
    path.write_text(text)
    return path


@pytest.mark.skipif(ANALYZE is None, reason="systemd-analyze is not installed")
def test_the_unit_verifies_and_is_confined(tmp_path):
    lines = {l.strip() for l in (DEPLOY / "venue.service").read_text().splitlines()}
    assert [h for h in HARDENING if h not in lines] == []
    unit = unit_for_this_machine(tmp_path)
    verify = subprocess.run([ANALYZE, "verify", str(unit)], capture_output=True, text=True, timeout=60)
    # verify also reports on units it pulls in from the host; only lines about ours count.
    ours = [l for l in (verify.stdout + verify.stderr).splitlines() if unit.name in l]
    assert verify.returncode == 0 and ours == [], verify.stdout + verify.stderr
    security = subprocess.run([ANALYZE, "security", "--offline=true", str(unit)], capture_output=True, text=True,
                              timeout=60)
    level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", security.stdout)
    assert level, security.stdout + security.stderr
    # 0 is a service that can do nothing, 10 one that can do anything; a network server
    # that must reach the network and its own files cannot go much below 1.5.
    assert float(level.group(1)) <= 2.0, security.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("nginx exited with %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nginx did not start listening")


def start_shipped_nginx(tmp_path, upstream_ports):
    """deploy/nginx.conf in front of venues on these ports: upstreams, listen ports, the cache
    folder and certificate paths replaced, every directive of the file kept. Returns the
    process and its HTTPS and HTTP ports."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    https, http = free_port(), free_port()
    site = (DEPLOY / "nginx.conf").read_text()
    site = re.sub(r"server 10\.0\.0\.\d+:8080[^;]*;", "", site, count=2)
    servers = "".join("server 127.0.0.1:%d;\n    " % p for p in upstream_ports)
    site = site.replace("keepalive 64;", servers + "keepalive 64;", 1)
    site = site.replace("listen 443 ssl http2;", "listen 127.0.0.1:%d ssl http2;" % https)
    site = site.replace("listen 80;", "listen 127.0.0.1:%d;" % http)
    site = site.replace("/etc/ssl/venue/fullchain.pem", str(cert)).replace("/etc/ssl/venue/privkey.pem", str(key))
    site = site.replace("/var/cache/nginx/venue", str(tmp_path / "cache"))
    (tmp_path / "site.conf").write_text(site)
    temp = "".join("%s_temp_path %s/%s;\n" % (k, tmp_path, k) for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    # Started by root, the workers would run as nobody, who cannot enter the test's folders.
    user = "user root;\n" if os.getuid() == 0 else ""
    (tmp_path / "nginx.conf").write_text(
        "%sworker_processes 1;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
        "events { worker_connections 256; }\nhttp {\naccess_log off;\n%sinclude %s/site.conf;\n}\n"
        % (user, tmp_path, tmp_path, temp, tmp_path))
    proc = subprocess.Popen([NGINX, "-p", str(tmp_path), "-c", str(tmp_path / "nginx.conf"), "-e",
                             str(tmp_path / "error.log")], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(https, proc)
    except BaseException:
        proc.terminate()
        proc.wait(10)
        raise
    return proc, https, http


@pytest.fixture
def shipped_nginx(tmp_path, venue):
    """deploy/nginx.conf in front of the shared venue."""
    proc, https, http = start_shipped_nginx(tmp_path, [venue.port])
    try:
        yield {"https": https, "http": http}
    finally:
        proc.terminate()
        proc.wait(10)


def tls_handshake(port, *args):
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost", *args],
                       input="", capture_output=True, text=True, timeout=20)
    return r.returncode == 0 and "Cipher is (NONE)" not in r.stdout, r.stdout


def test_shipped_nginx_speaks_modern_tls_and_sends_hsts(shipped_nginx):
    port = shipped_nginx["https"]
    urllib3.disable_warnings()
    home = requests.get("https://127.0.0.1:%d/" % port, verify=False, timeout=10)
    assert home.status_code == 200
    assert home.headers["Strict-Transport-Security"] == "max-age=31536000; includeSubDomains"
    plain = requests.get("http://127.0.0.1:%d/x" % shipped_nginx["http"], allow_redirects=False, timeout=10)
    assert plain.status_code == 301 and plain.headers["Location"].startswith("https://")
    cases = [
        (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True),
        (["-tls1_3"], True),
        (["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False),         # static RSA: no forward secrecy
        (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"], False),       # CBC
        (["-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"], False),    # CBC
        (["-tls1_1"], False),
    ]
    for args, agreed in cases:
        ok, out = tls_handshake(port, *args)
        assert ok == agreed, (args, out[-400:])


def test_shipped_nginx_caps_sign_in_attempts_per_client(shipped_nginx):
    urllib3.disable_warnings()
    url = "https://127.0.0.1:%d/user/get_verification_code" % shipped_nginx["https"]
    answers = [requests.post(url, json={"email": "nobody@venue.test"}, verify=False, timeout=10) for _ in range(12)]
    # The venue answers JSON (its own limit may refuse too); the edge's refusal is nginx's page.
    at_edge = [r.status_code == 429 and "nginx" in r.text for r in answers]
    # A burst of five beyond the first passes to the venue; the rest are refused at the edge.
    assert not any(at_edge[:6]) and sum(at_edge) >= 5, [(r.status_code, r.text[:40]) for r in answers]
    # Pages stay reachable for the same client.
    assert requests.get("https://127.0.0.1:%d/" % shipped_nginx["https"], verify=False, timeout=10).status_code == 200
