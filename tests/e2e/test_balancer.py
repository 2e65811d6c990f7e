"""Two venue processes behind a real nginx, on one MariaDB and one Redis.

A process keeps no session state, so any of them answers any request: a code asked through one
signs in through the other, reactions through both add up exactly, and the balancer serves
pages and JSON even when one process is gone.
"""
import concurrent.futures
import shutil
import socket
import subprocess
import time
import uuid

import pytest
import requests

from conftest import EXHIBITION_CONFIG, Database, Venue, base_config, deep_merge, free_port, make_workdir
from conftest import seed_exhibit, seed_exhibition
from test_accounts import Client, make_key

ADMIN = "lb-admin-%s@venue.test" % uuid.uuid4().hex[:8]
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

NGINX_CONF = """
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    upstream venue {{
        server 127.0.0.1:{a} max_fails=1 fail_timeout=30s;
        server 127.0.0.1:{b} max_fails=1 fail_timeout=30s;
        keepalive 16;
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://venue;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
        }}
    }}
}}
"""


class Balancer:
    def __init__(self, port):
        self.port = port

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


def wait_port(port, proc, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("%s exited with %s" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("%s did not start listening" % what)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    db = Database.create("balancer")
    key_dir = tmp_path_factory.mktemp("key")
    make_key(key_dir / "jwt.pem")
    venues = []
    for name in ("a", "b"):
        workdir = make_workdir(tmp_path_factory.mktemp("venue-" + name))
        (workdir / "config").mkdir(exist_ok=True)
        # Every process signs and checks tokens with the same key.
        shutil.copy(key_dir / "jwt.pem", workdir / "config" / "jwt.pem")
        config = deep_merge(base_config(free_port()), {"mysql": {"dbname": db.name}, "role": {"administrators": [ADMIN]}})
        venues.append(Venue(workdir, config, EXHIBITION_CONFIG).start())
    ngx_dir = tmp_path_factory.mktemp("nginx")
    port = free_port()
    (ngx_dir / "nginx.conf").write_text(NGINX_CONF.format(dir=ngx_dir, a=venues[0].port, b=venues[1].port, port=port))
    nginx = subprocess.Popen([NGINX, "-p", str(ngx_dir), "-c", str(ngx_dir / "nginx.conf"), "-e", str(ngx_dir / "error.log")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, nginx, "nginx")
        yield {"a": venues[0], "b": venues[1], "lb": Balancer(port), "db": db}
    finally:
        nginx.terminate()
        nginx.wait(10)
        for v in venues:
            v.stop()
        db.drop()


def test_a_code_asked_through_one_process_signs_in_through_the_other(cluster):
    a, b = Client(cluster["a"]), Client(cluster["b"])
    r, code = a.request_code(ADMIN)
    assert r.status_code == 200
    r = b.post("/user/login", {"email": ADMIN, "code": code})
    assert (r.status_code, r.text) == (200, "{}")
    # The session made by one process is honoured by the other.
    a.session.cookies.update(b.session.cookies)
    users = a.post("/manage/get_users")
    assert users.status_code == 200 and ADMIN in users.text


def test_reactions_through_both_processes_and_the_balancer_add_up(cluster):
    db = cluster["db"]
    exhibition = seed_exhibition(db, likes=0)
    exhibit = seed_exhibit(db, exhibition, likes=0)
    targets = [cluster["a"], cluster["b"], cluster["lb"]] * 30

    def like(target):
        return requests.get(target.url("/exhibit/like?id=%d" % exhibit), timeout=20).status_code

    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        statuses = list(pool.map(like, targets))
    assert statuses == [200] * len(targets)
    assert db.row("exhibits", exhibit, "likes") == [str(len(targets))]
    assert db.row("exhibitions", exhibition, "likes") == [str(len(targets))]


def test_the_balancer_serves_pages_and_json_and_outlives_a_process(cluster):
    lb = cluster["lb"]
    exhibition = seed_exhibition(cluster["db"], title="经由均衡器")
    for _ in range(4):
        page = requests.get(lb.url("/"), timeout=10)
        assert page.status_code == 200 and "<title>线上展厅</title>" in page.text
        listing = requests.get(lb.url("/exhibitions"), timeout=10)
        assert listing.status_code == 200 and "经由均衡器" in listing.text
    cluster["a"].stop()
    for _ in range(6):
        detail = requests.get(lb.url("/exhibition/detail?id=%d&ignore_visit=1" % exhibition), timeout=10)
        assert detail.status_code == 200 and detail.json()["title"] == "经由均衡器"
