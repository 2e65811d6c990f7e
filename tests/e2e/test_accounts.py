"""Sign-in with mailed codes, session tokens, user administration and settings, end to end.

A venue of its own runs on a fresh database; codes are read from the mails that the local
mail catcher keeps, exactly as a person would read them.
"""
import base64
import email
import email.header
import hashlib
import hmac
import http.client
import json
import os
import pathlib
import re
import subprocess
import time
import uuid

import pytest
import requests

from conftest import EXHIBITION_CONFIG, Database, Venue, base_config, deep_merge, free_port, make_workdir
from test_frame import make_chain

ADMIN = "admin-%s@venue.test" % uuid.uuid4().hex[:8]
LOG_LINE = r"\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}\.\d{3} ▶ "


# ---------------------------------------------------------------- helpers

def make_key(path):
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", str(path), "2048"], check=True, capture_output=True)
    text = subprocess.run(["openssl", "rsa", "-in", str(path), "-noout", "-text"], check=True, capture_output=True,
                          text=True).stdout
    block = re.search(r"privateExponent:\n((?:\s+[0-9a-f:]+\n)+)", text).group(1)
    return str(int(re.sub(r"[\s:]", "", block), 16)).encode()  # the HMAC key: d in decimal


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(key, payload, alg="HS256", header=None):
    header = header or {"alg": alg, "typ": "JWT"}
    signing = b64(json.dumps(header, separators=(",", ":")).encode()) + "." + \
        b64(json.dumps(payload, separators=(",", ":")).encode())
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384}.get(alg, hashlib.sha256)
    return signing + "." + b64(hmac.new(key, signing.encode(), digest).digest())


def redis(*args):
    return subprocess.run(["redis-cli", "-h", os.environ.get("VENUE_REDIS_HOST", "127.0.0.1"),
                           "-p", os.environ.get("VENUE_REDIS_PORT", "6379"), *args],
                          check=True, capture_output=True, text=True).stdout.strip()


def mails_to(address):
    """Every mail the catcher holds for the address, oldest first, as email.message objects."""
    folder = pathlib.Path(os.environ.get("VENUE_MAILDIR", "/nonexistent")) / "new"
    found = []
    for path in sorted(folder.glob("*"), key=lambda p: p.stat().st_mtime):
        msg = email.message_from_bytes(path.read_bytes())
        if msg["To"] == address:
            found.append(msg)
    return found


def body_of(msg):
    return msg.get_payload(decode=True).decode("utf-8")


def subject_of(msg):
    return str(email.header.make_header(email.header.decode_header(msg["Subject"])))


def new_address(tag="user"):
    return "%s-%s@venue.test" % (tag, uuid.uuid4().hex[:10])


class Client:
    """A browser: keeps cookies, never follows redirects by itself."""

    def __init__(self, venue):
        self.venue = venue
        self.session = requests.Session()
        self.verify = True  # given with every request: the environment's CA bundle must not win

    def post(self, path, body=None, raw=None, **kw):
        data = raw if raw is not None else (json.dumps(body, ensure_ascii=False).encode() if body is not None else None)
        return self.session.post(self.venue.url(path), data=data, allow_redirects=False, verify=self.verify, **kw)

    def get(self, path, **kw):
        return self.session.get(self.venue.url(path), allow_redirects=False, verify=self.verify, **kw)

    def request_code(self, address):
        before = len(mails_to(address))
        r = self.post("/user/get_verification_code", {"email": address})
        if r.status_code != 200:
            return r, None
        mails = mails_to(address)
        assert len(mails) == before + 1
        code = re.search(r">\s*(\d{6})\s*<", body_of(mails[-1])).group(1)
        return r, code

    def sign_in(self, address):
        r, code = self.request_code(address)
        assert r.status_code == 200, r.text
        r = self.post("/user/login", {"email": address, "code": code})
        assert (r.status_code, r.text) == (200, "{}")
        return r


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def accounts(tmp_path_factory):
    """A venue on a fresh database with a known token key and one configured administrator."""
    db = Database.create("accounts")
    workdir = make_workdir(tmp_path_factory.mktemp("accounts"))
    (workdir / "config").mkdir(exist_ok=True)
    key = make_key(workdir / "config" / "jwt.pem")
    config = deep_merge(base_config(free_port()), {"mysql": {"dbname": db.name}, "role": {"administrators": [ADMIN]}})
    v = Venue(workdir, config, EXHIBITION_CONFIG)
    v.start()
    v.key = key
    v.db = db
    yield v
    v.stop()
    db.drop()


@pytest.fixture(scope="module")
def admin(accounts):
    c = Client(accounts)
    c.sign_in(ADMIN)
    return c


def add_user(admin, address, role="1", name=""):
    r = admin.post("/manage_users/add", {"email": address, "role": role, "display_name": name})
    assert r.status_code == 200, r.text
    return r.json()


# ---------------------------------------------------------------- sign-in

def test_configured_administrator_signs_in_with_the_mailed_code(accounts):
    c = Client(accounts)
    r, code = c.request_code(ADMIN)
    assert (r.status_code, r.text) == (200, "{}")
    mail = mails_to(ADMIN)[-1]
    assert subject_of(mail) == "验证码"
    assert "=?" in mail["Subject"] and "验证码" not in mail["Subject"]  # an encoded word on the wire

    user = accounts.db.run("SELECT role, display_name FROM users WHERE email = '%s'" % ADMIN)[0]
    assert user[0] == "2" and re.fullmatch(r"用户\d{13}", user[1])

    assert c.post("/user/login", {"email": ADMIN, "code": code + " "}).status_code == 403  # no trimming
    r = c.post("/user/login", {"email": ADMIN, "code": code})
    assert (r.status_code, r.text) == (200, "{}")
    cookie = r.headers["Set-Cookie"]
    assert re.fullmatch(r"token=[\w-]+\.[\w-]+\.[\w-]+; Path=/; Expires=\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT; "
                        r"Max-Age=2592000; HttpOnly; SameSite=Lax", cookie), cookie

    again = Client(accounts).post("/user/login", {"email": ADMIN, "code": code})
    assert (again.status_code, again.json()) == (403, {"error": "验证码错误!"})  # the code is spent

    # Signed in: the page and even a sign-in body are answered with the dashboard.
    for r in (c.get("/user/login"), c.post("/user/login", {"email": ADMIN, "code": "000000"})):
        assert (r.status_code, r.headers["Location"]) == (302, "/manage/dashboard")
    assert code not in accounts.log_text()


def test_sign_in_failures(accounts, admin):
    stranger = new_address("stranger")
    c = Client(accounts)
    r = c.post("/user/get_verification_code", {"email": stranger})
    assert (r.status_code, r.json()) == (404, {"error": "该用户(%s)不存在!" % stranger})
    assert redis("EXISTS", "verification_code:" + stranger) == "0"

    for body, status, message in [
        (b"", 403, "获取验证码失败!"), (b"{", 403, "获取验证码失败!"), (b'{"email": 5}', 403, "获取验证码失败!"),
    ]:
        r = c.post("/user/get_verification_code", raw=body)
        assert (r.status_code, r.json()) == (status, {"error": message}), body

    for body, status, message in [
        (b"[]", 403, "登陆失败!"),
        (json.dumps({"email": stranger, "code": "123456"}).encode(), 404, "该用户(%s)不存在!" % stranger),
        (json.dumps({"email": ADMIN, "code": "123456"}).encode(), 403, "验证码错误!"),
    ]:
        r = c.post("/user/login", raw=body)
        assert (r.status_code, r.json()) == (status, {"error": message}), body

    # A sign-in page for a request without a body, whatever the method.
    page = c.post("/user/login")
    assert page.status_code == 200 and "<title>登录" in page.text
    assert re.search(LOG_LINE + r"INFO \S+ \S+: 打开登陆界面，客户端ip\(127\.0\.0\.1\)", accounts.log_text())


def test_expired_and_replaced_codes(accounts, admin):
    address = new_address("publisher")
    add_user(admin, address)
    c = Client(accounts)
    _, first = c.request_code(address)
    ttl = int(redis("TTL", "verification_code:" + address))
    assert 290 <= ttl <= 300
    _, second = c.request_code(address)
    if first != second:
        assert c.post("/user/login", {"email": address, "code": first}).status_code == 403
    redis("PEXPIRE", "verification_code:" + address, "1")
    time.sleep(0.05)
    r = c.post("/user/login", {"email": address, "code": second})
    assert (r.status_code, r.json()) == (403, {"error": "验证码错误!"})
    assert re.search(r"WARN \S+ \S+: 未找到缓存验证码或验证码过期，用户\(%s\)" % re.escape(address), accounts.log_text())


def test_five_wrong_codes_spend_the_code(accounts, admin):
    address = new_address("guesser")
    add_user(admin, address)
    c = Client(accounts)
    _, code = c.request_code(address)
    wrong = "%06d" % ((int(code) + 1) % 1000000)
    for _ in range(5):
        r = c.post("/user/login", {"email": address, "code": wrong})
        assert (r.status_code, r.json()) == (403, {"error": "验证码错误!"})
    r = c.post("/user/login", {"email": address, "code": code})
    assert (r.status_code, r.json()) == (403, {"error": "验证码错误!"})
    # A new code starts a new count.
    c.sign_in(address)


def test_logout_overwrites_the_cookie(accounts):
    r = Client(accounts).post("/user/logout")
    assert (r.status_code, r.text) == (200, "{}")
    assert r.headers["Set-Cookie"].startswith("token=; Path=/; Expires=")
    assert "Max-Age=2592000; HttpOnly; SameSite=Lax" in r.headers["Set-Cookie"]


# ---------------------------------------------------------------- tokens

def test_token_edge_cases(accounts, admin):
    admin_id = int(accounts.db.scalar("SELECT id FROM users WHERE email = '%s'" % ADMIN))
    now = int(time.time())
    claims = {"user_id": admin_id, "email": ADMIN, "role": 2}
    other_key = b"123456789"
    cases = [
        (make_token(accounts.key, dict(claims, exp=now + 60)), True),
        (make_token(accounts.key, dict(claims)), True),  # no exp at all
        (make_token(accounts.key, dict(claims, exp=now + 60), alg="HS384"), True),
        (make_token(accounts.key, dict(claims, exp=now - 1)), False),
        (make_token(accounts.key, dict(claims, nbf=now + 3600)), False),
        (make_token(other_key, dict(claims, exp=now + 60)), False),
        (make_token(accounts.key, dict(claims, exp=now + 60), header={"alg": "none", "typ": "JWT"})
         .rsplit(".", 1)[0] + ".", False),
        (make_token(accounts.key, dict(claims, user_id=99999999, exp=now + 60)), False),  # no such user
        ("", False),
        ("not.a.token", False),
    ]
    for token, accepted in cases:
        r = requests.get(accounts.url("/manage/get_users"), cookies={"token": token}, allow_redirects=False)
        if accepted:
            assert r.status_code == 200, token
        else:
            assert (r.status_code, r.headers.get("Location")) == (302, "/user/login"), token
            assert r.headers["Set-Cookie"].startswith("token=; ")

    # Only the first of two "token" cookies counts.
    good = make_token(accounts.key, dict(claims, exp=now + 60))
    for header, status in [("token=%s; token=bad" % good, 200), ("token=bad; token=%s" % good, 302)]:
        r = requests.get(accounts.url("/manage/get_users"), headers={"Cookie": header}, allow_redirects=False)
        assert r.status_code == status, header

    # Role 0 passes the check but no operation that asks for a role.
    r = requests.get(accounts.url("/manage/get_users"), allow_redirects=False,
                     cookies={"token": make_token(accounts.key, dict(claims, role=0, exp=now + 60))})
    assert (r.status_code, r.json()) == (404, {"error": "加载信息失败!"})


def test_the_caller_learns_only_its_own_record(accounts, admin):
    address = new_address("me")
    added = add_user(admin, address, name="自己")
    c = Client(accounts)
    c.sign_in(address)
    r = c.post("/manage/me")
    assert r.status_code == 200, r.text
    me = r.json()
    assert (me["ID"], me["Email"], me["Role"], me["DisplayName"]) == (added["ID"], address, 1, "自己")
    assert admin.post("/manage/me").json()["Email"] == ADMIN
    r = Client(accounts).post("/manage/me")
    assert (r.status_code, r.headers.get("Location")) == (302, "/user/login")


def test_deleting_a_user_ends_his_session(accounts, admin):
    address = new_address("leaver")
    add_user(admin, address)
    c = Client(accounts)
    c.sign_in(address)
    assert c.get("/manage/get_users").status_code == 200
    r = admin.post("/manage_users/delete", {"email": address})
    assert (r.status_code, r.json()) == (200, {"email": address})
    r = c.get("/manage/get_users")
    assert (r.status_code, r.headers["Location"]) == (302, "/user/login")


# ---------------------------------------------------------------- user administration

def test_user_administration(accounts, admin):
    address = new_address("pub")
    created = add_user(admin, address, role="1", name="")
    assert list(created) == ["ID", "CreatedAt", "UpdatedAt", "DeletedAt", "Email", "Role", "DisplayName"]
    assert created["Email"] == address and created["Role"] == 1 and created["DeletedAt"] is None
    assert re.fullmatch(r"用户\d{13}", created["DisplayName"])
    invitation = mails_to(address)[-1]
    assert subject_of(invitation) == "邀请邮件"
    assert accounts.config["others"]["manage_login_url"] in body_of(invitation)

    # A known address is invited again and its record left alone, whatever role is asked.
    r = admin.post("/manage_users/add", {"email": address, "role": "2", "display_name": "x"})
    assert (r.status_code, r.json()) == (200, {"error": "邀请邮件已发送"})
    assert len(mails_to(address)) == 2
    assert accounts.db.scalar("SELECT role FROM users WHERE email = '%s'" % address) == "1"

    fresh = new_address("bad")
    for body, status, message in [
        ({"email": fresh, "role": 1}, 403, "添加用户失败!"),
        ({"email": fresh, "role": "3"}, 403, "添加用户(%s)失败!" % fresh),
    ]:
        r = admin.post("/manage_users/add", body)
        assert (r.status_code, r.json()) == (status, {"error": message}), body

    second_admin = add_user(admin, new_address("adm"), role="2", name="二号")
    assert (second_admin["Role"], second_admin["DisplayName"]) == (2, "二号")

    users = admin.get("/manage/get_users").json()
    ids = [u["ID"] for u in users]
    assert ids == sorted(ids, reverse=True) and second_admin["ID"] == ids[0]

    # A publisher may list users but neither add nor delete them.
    publisher = Client(accounts)
    publisher.sign_in(address)
    assert publisher.get("/manage/get_users").status_code == 200
    for path, body in [("/manage_users/add", {"email": new_address(), "role": "1"}),
                       ("/manage_users/delete", {"email": ADMIN})]:
        r = publisher.post(path, body)
        assert (r.status_code, r.text) == (200, ""), path
    assert accounts.db.scalar("SELECT COUNT(*) FROM users WHERE email = '%s' AND deleted_at IS NULL" % ADMIN) == "1"

    # Deleting: once, then never found again; added again, the user comes back (this once
    # pinned the fault: the address stayed taken and adding it failed).
    r = admin.post("/manage_users/delete", {"email": address})
    assert (r.status_code, r.json()) == (200, {"email": address})
    r = admin.post("/manage_users/delete", {"email": address})
    assert (r.status_code, r.json()) == (404, {"error": "删除用户(%s)不存在!" % address})
    r = admin.post("/manage_users/add", {"email": address, "role": "1"})
    assert (r.status_code, r.json()["ID"], r.json()["Email"]) == (200, created["ID"], address)
    r = admin.post("/manage_users/delete", raw=b"nope")
    assert (r.status_code, r.json()) == (403, {"error": "删除用户失败!"})


def test_settings_change_the_display_name(accounts):
    c = Client(accounts)
    c.sign_in(ADMIN)
    for body, stored in [({"display_name": "<b>策展人</b>"}, "<b>策展人</b>"), ({}, "")]:
        r = c.post("/settings/update", body)
        assert (r.status_code, r.text) == (200, "{}")
        assert accounts.db.scalar("SELECT display_name FROM users WHERE email = '%s'" % ADMIN) == stored
    r = c.post("/settings/update", raw=b"{bad")
    assert (r.status_code, r.json()) == (403, {"error": "更新用户信息失败!"})
    r = Client(accounts).post("/settings/update", {"display_name": "x"})
    assert (r.status_code, r.headers["Location"]) == (302, "/user/login")


# ---------------------------------------------------------------- failures of Redis and mail

def test_redis_or_mail_down(venue_factory, accounts):
    dead = "127.0.0.1:%d" % free_port()
    for name, overrides, log in [
        ("noredis", {"redis": {"address": dead}}, "创建数据失败: "),
        ("nomail", {"smtp": {"port": free_port()}}, "发送邮件失败: "),
    ]:
        v = venue_factory(deep_merge({"mysql": {"dbname": accounts.db.name}, "role": {"administrators": [ADMIN]}},
                                     overrides), start=False, name=name)
        (v.workdir / "config").mkdir(exist_ok=True)
        (v.workdir / "config" / "jwt.pem").write_bytes((accounts.workdir / "config" / "jwt.pem").read_bytes())
        v.start()
        r = Client(v).post("/user/get_verification_code", {"email": ADMIN})
        assert (r.status_code, r.json()) == (403, {"error": "获取验证码失败!"}), name
        assert log in v.log_text(), name
        assert requests.get(v.url("/")).status_code == 200
        if name == "nomail":
            # A request whose mail never left stores no code (this once pinned the opposite).
            assert redis("EXISTS", "verification_code:" + ADMIN) == "0"


def test_session_cookie_is_secure_over_https(tmp_path, accounts):
    chain, key, ca = make_chain(tmp_path)
    workdir = make_workdir(tmp_path / "tls")
    (workdir / "config").mkdir(exist_ok=True)
    (workdir / "config" / "jwt.pem").write_bytes((accounts.workdir / "config" / "jwt.pem").read_bytes())
    config = deep_merge(base_config(free_port()), {
        "app": {"net": "https"}, "mysql": {"dbname": accounts.db.name}, "role": {"administrators": [ADMIN]},
        "certificate": {"server_crt": str(chain), "server_private_key": str(key)}})
    v = Venue(workdir, config, EXHIBITION_CONFIG)
    v.start()
    try:
        c = Client(v)
        c.verify = str(ca)
        r = c.sign_in(ADMIN)
        assert "; Secure; SameSite=Lax" in r.headers["Set-Cookie"]
        # Every answer over HTTPS asks the browser to keep to HTTPS for a year.
        for path in ("/", "/user/login", "/view/css/does-not-exist.css", "/exhibitions/more?page=1"):
            assert c.get(path).headers.get("Strict-Transport-Security") == "max-age=31536000", path
    finally:
        v.stop()


HTTPS_CASES = [  # (settings, headers of a request from 127.0.0.1, HSTS expected, cookie Secure)
    ({}, {}, None, False),
    ({}, {"X-Forwarded-Proto": "https"}, None, False),                       # nobody is trusted
    ({"trusted_proxies": ["127.0.0.1"]}, {}, None, False),
    ({"trusted_proxies": ["127.0.0.1"]}, {"X-Forwarded-Proto": "http"}, None, False),
    ({"trusted_proxies": ["127.0.0.1"]}, {"X-Forwarded-Proto": "https"}, "max-age=31536000", True),
    ({"trusted_proxies": ["127.0.0.1"], "hsts_include_subdomains": True}, {"X-Forwarded-Proto": "HTTPS"},
     "max-age=31536000; includeSubDomains", True),
    ({"trusted_proxies": ["127.0.0.2"]}, {"X-Forwarded-Proto": "https"}, None, False),  # another proxy
    ({"secure_cookie": True}, {}, None, True),
]


def test_https_behind_a_trusted_proxy_gets_hsts_and_a_secure_cookie(venue_factory, accounts):
    for i, (app, headers, hsts, secure) in enumerate(HTTPS_CASES):
        v = twin_venue(venue_factory, accounts, "proxy%d" % i, {"app": app})
        c = Client(v)
        c.session.headers.update(headers)
        for path in ("/", "/manage/get_users"):
            assert c.get(path).headers.get("Strict-Transport-Security") == hsts, (app, headers, path)
        r = c.sign_in(ADMIN)
        assert ("; Secure;" in r.headers["Set-Cookie"]) == secure, (app, headers)
        v.stop()


# ---------------------------------------------------------------- one spelling, guessing, limits

def twin_venue(venue_factory, accounts, name, overrides=None):
    """Another venue on the same database, Redis and token key as `accounts`."""
    v = venue_factory(deep_merge({"mysql": {"dbname": accounts.db.name}, "role": {"administrators": [ADMIN]}},
                                 overrides or {}), start=False, name=name)
    (v.workdir / "config").mkdir(exist_ok=True)
    (v.workdir / "config" / "jwt.pem").write_bytes((accounts.workdir / "config" / "jwt.pem").read_bytes())
    v.start()
    return v


def spellings(address):
    local, domain = address.split("@")
    return [address, address.upper(), address + " ", "\t" + local.capitalize() + "@" + domain.upper() + "\n"]


def test_one_spelling_of_an_address(accounts, admin):
    address = new_address("spelled")
    created = add_user(admin, " " + address.upper())
    assert created["Email"] == address  # stored in its canonical spelling
    for asked in spellings(address):
        for typed in spellings(address):
            c = Client(accounts)
            r = c.post("/user/get_verification_code", {"email": asked})
            assert (r.status_code, r.text) == (200, "{}"), repr(asked)
            code = re.search(r">\s*(\d{6})\s*<", body_of(mails_to(address)[-1])).group(1)  # mailed to one spelling
            r = c.post("/user/login", {"email": typed, "code": code})
            assert (r.status_code, r.text) == (200, "{}"), (asked, typed)
            claims = json.loads(base64.urlsafe_b64decode(r.cookies["token"].split(".")[1] + "=="))
            assert claims["email"] == address
    # Wrong tries in every spelling count against the one code.
    c = Client(accounts)
    _, code = c.request_code(address)
    wrong = "%06d" % ((int(code) + 1) % 1000000)
    for typed in spellings(address) + [address.upper()]:
        assert c.post("/user/login", {"email": typed, "code": wrong}).status_code == 403
    assert redis("EXISTS", "verification_code:" + address) == "0"
    assert c.post("/user/login", {"email": address, "code": code}).status_code == 403
    # The administrator's configured address in another spelling is the same administrator.
    r = Client(accounts).post("/user/get_verification_code", {"email": " " + ADMIN.upper()})
    assert r.status_code == 200
    assert accounts.db.run("SELECT COUNT(*) FROM users WHERE email = '%s'" % ADMIN)[0][0] == "1"
    assert code not in accounts.log_text()


def test_the_store_never_holds_a_code_in_clear(accounts, admin):
    address = new_address("digest")
    add_user(admin, address)
    _, code = Client(accounts).request_code(address)
    stored = redis("GET", "verification_code:" + address)
    assert re.fullmatch(r"[0-9a-f]{64}", stored) and code not in stored


def test_sixty_concurrent_wrong_guesses_count_at_most_five(accounts, admin):
    import concurrent.futures
    address = new_address("crowd")
    add_user(admin, address)
    _, code = Client(accounts).request_code(address)
    wrongs = ["%06d" % ((int(code) + k) % 1000000) for k in range(1, 61)]

    def guess(w):
        return requests.post(accounts.url("/user/login"), data=json.dumps({"email": address, "code": w})).status_code

    with concurrent.futures.ThreadPoolExecutor(max_workers=60) as pool:
        statuses = list(pool.map(guess, wrongs))
    assert statuses == [403] * 60
    assert redis("GET", "verification_code_attempts:" + address) == "5"
    assert redis("EXISTS", "verification_code:" + address) == "0"
    r = Client(accounts).post("/user/login", {"email": address, "code": code})
    assert (r.status_code, r.json()) == (403, {"error": "验证码错误!"})


def test_a_failed_code_request_stores_and_resets_nothing(venue_factory, accounts, admin):
    address = new_address("kept")
    add_user(admin, address)
    c = Client(accounts)
    _, code = c.request_code(address)
    wrong = "%06d" % ((int(code) + 1) % 1000000)
    for _ in range(2):
        assert c.post("/user/login", {"email": address, "code": wrong}).status_code == 403
    stored = redis("GET", "verification_code:" + address)
    nomail = twin_venue(venue_factory, accounts, "nomail2", {"smtp": {"port": free_port()}})
    for asked in spellings(address):
        r = Client(nomail).post("/user/get_verification_code", {"email": asked})
        assert (r.status_code, r.json()) == (403, {"error": "获取验证码失败!"}), repr(asked)
    assert redis("GET", "verification_code:" + address) == stored
    assert redis("GET", "verification_code_attempts:" + address) == "2"
    r = c.post("/user/login", {"email": address, "code": code})
    assert (r.status_code, r.text) == (200, "{}")


def test_sign_in_limits(venue_factory, accounts, admin):
    # The test's own address stands for a balancer, so X-Real-Ip picks the client counted.
    limited = twin_venue(venue_factory, accounts, "limited",
                         {"redis": {"code_interval": 60, "codes_per_hour": 3, "client_tries_per_minute": 8},
                          "app": {"trusted_proxies": ["127.0.0.1"]}})
    too_many = (429, {"error": "请求过于频繁，请稍后再试!"})
    address = new_address("limited")
    add_user(admin, address)
    invited = len(mails_to(address))
    c = Client(limited)
    c.session.headers["X-Real-Ip"] = "198.51.100.%d" % (uuid.uuid4().int % 250)
    # One mail per interval: the second request is refused, mails nothing and keeps the code.
    _, first = c.request_code(address)
    stored = redis("GET", "verification_code:" + address)
    assert 0 < int(redis("TTL", "code_request_recent:" + address)) <= 60
    r = c.post("/user/get_verification_code", {"email": address.upper()})
    assert (r.status_code, r.json()) == too_many
    assert len(mails_to(address)) == invited + 1 and redis("GET", "verification_code:" + address) == stored
    # A few per hour: with the interval over (its key removed), the hour's count still binds.
    for _ in range(2):
        redis("DEL", "code_request_recent:" + address)
        assert c.request_code(address)[0].status_code == 200
    assert 3500 < int(redis("TTL", "code_request_hour:" + address)) <= 3600
    redis("DEL", "code_request_recent:" + address)
    assert (c.post("/user/get_verification_code", {"email": address}).status_code) == 429
    assert len(mails_to(address)) == invited + 3
    # Per client: 8 requests and tries a minute, whatever the address; then the count resets.
    for _ in range(3):  # 5 counted so far
        assert c.post("/user/login", {"email": address, "code": "000000"}).status_code in (403, 200)
    r = c.post("/user/login", {"email": address, "code": "000000"})
    assert (r.status_code, r.json()) == too_many
    assert (c.post("/user/get_verification_code", {"email": ADMIN}).status_code) == 429
    other = Client(limited)
    other.session.headers["X-Real-Ip"] = "203.0.113.7"
    redis("DEL", "client_tries:203.0.113.7")
    assert other.post("/user/login", {"email": address, "code": "000000"}).status_code == 403
    redis("DEL", "client_tries:" + c.session.headers["X-Real-Ip"])
    assert c.post("/user/login", {"email": address, "code": "000000"}).status_code == 403
    assert first not in limited.log_text()


def test_a_daily_cap_of_wrong_codes_that_new_codes_do_not_reset(venue_factory, accounts, admin):
    capped = twin_venue(venue_factory, accounts, "capped", {"redis": {"failed_tries_per_day": 7}})
    address = new_address("capped")
    add_user(admin, address)
    c = Client(capped)
    for wrong_tries in (5, 2):  # five spend a code; the new code still counts on from there
        _, code = c.request_code(address)
        for _ in range(wrong_tries):
            r = c.post("/user/login", {"email": address, "code": "%06d" % ((int(code) + 1) % 1000000)})
            assert (r.status_code, r.json()) == (403, {"error": "验证码错误!"})
    assert 86000 < int(redis("TTL", "failed_tries_day:" + address)) <= 86400
    # Past the cap even the right code is refused, and is not spent by the refusal.
    r = c.post("/user/login", {"email": address, "code": code})
    assert (r.status_code, r.json()) == (429, {"error": "请求过于频繁，请稍后再试!"})
    _, code = c.request_code(address)
    r = c.post("/user/login", {"email": address, "code": code})
    assert (r.status_code, r.json()) == (429, {"error": "请求过于频繁，请稍后再试!"})
    assert "登陆失败次数已达每日上限" in capped.log_text()
    redis("DEL", "failed_tries_day:" + address)  # the day is over
    assert c.post("/user/login", {"email": address, "code": code}).status_code == 200


def client_tries(venue, peer, headers):
    """Asks for a code from source address `peer`; answers which client_tries key rose."""
    before = {k: redis("GET", k) for k in redis("KEYS", "client_tries:*").split()}
    conn = http.client.HTTPConnection("127.0.0.1", venue.port, source_address=(peer, 0), timeout=30)
    try:
        conn.request("POST", "/user/get_verification_code", body=json.dumps({"email": new_address("nobody")}),
                     headers=headers)
        assert conn.getresponse().status == 404
    finally:
        conn.close()
    rose = [k for k in redis("KEYS", "client_tries:*").split() if redis("GET", k) != before.get(k)]
    assert len(rose) == 1, rose
    return rose[0].split(":", 1)[1]


PROXY_CASES = [  # (source address, headers, the client counted)
    ("127.0.0.1", {}, "127.0.0.1"),
    ("127.0.0.1", {"X-Real-Ip": "198.51.100.1"}, "198.51.100.1"),                      # the trusted balancer
    ("127.0.0.1", {"X-Forwarded-For": "192.0.2.9, 198.51.100.2"}, "198.51.100.2"),      # nearest hop it saw
    ("127.0.0.1", {"X-Forwarded-For": "192.0.2.9, 198.51.100.3, 127.0.0.2"}, "198.51.100.3"),  # past our proxies
    ("127.0.0.1", {"X-Real-Ip": "not an address"}, "127.0.0.1"),
    ("127.0.0.3", {"X-Real-Ip": "198.51.100.4"}, "127.0.0.3"),                         # a spoofing client
    ("127.0.0.3", {"X-Forwarded-For": "198.51.100.5"}, "127.0.0.3"),
    # IPv6 clients count by their /64; an IPv4 address mapped into IPv6 counts as itself.
    ("127.0.0.1", {"X-Real-Ip": "2001:db8:1:2:aaaa:bbbb:cccc:5"}, "2001:db8:1:2::/64"),
    ("127.0.0.1", {"X-Real-Ip": "2001:db8:1:2::6"}, "2001:db8:1:2::/64"),
    ("127.0.0.1", {"X-Forwarded-For": "2001:db8:0:3:1::9"}, "2001:db8:0:3::/64"),
    ("127.0.0.1", {"X-Real-Ip": "::ffff:198.51.100.7"}, "198.51.100.7"),
]


def test_only_trusted_proxies_name_the_client(venue_factory, accounts):
    v = twin_venue(venue_factory, accounts, "proxied", {"redis": {"client_tries_per_minute": 1000},
                                                        "app": {"trusted_proxies": ["127.0.0.1", "::ffff:127.0.0.2"]}})
    for peer, headers, counted in PROXY_CASES:
        assert client_tries(v, peer, headers) == counted, (peer, headers)
    # Without the setting nobody is trusted: the balancer's own address is counted.
    plain = twin_venue(venue_factory, accounts, "unproxied", {"redis": {"client_tries_per_minute": 1000}})
    assert client_tries(plain, "127.0.0.1", {"X-Real-Ip": "198.51.100.6"}) == "127.0.0.1"


@pytest.mark.parametrize("address", [
    "x<script>@venue.test", "a b@venue.test", "no-at-sign", "a@b@venue.test", "@venue.test", "a@", "a@.venue.test",
    "a@venue..test", "a\r\nBcc: x@venue.test", 'a"b@venue.test', "a@-venue.test", "a" * 65 + "@venue.test", "",
])
def test_implausible_addresses_are_refused(accounts, admin, address):
    r = admin.post("/manage_users/add", {"email": address, "role": "1", "display_name": ""})
    assert (r.status_code, r.json()) == (403, {"error": "添加用户(%s)失败!" % address})
    assert accounts.db.run("SELECT COUNT(*) FROM users WHERE email = %s" % sql_text(address.strip().lower()))[0][0] == "0"
    r = Client(accounts).post("/user/get_verification_code", {"email": address})
    assert (r.status_code, r.json()) == (404, {"error": "该用户(%s)不存在!" % address})


def sql_text(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "''") + "'"


# ---------------------------------------------------------------- revoked tokens and returning users

def test_logout_ends_the_token(accounts, admin):
    address = new_address("leaving")
    add_user(admin, address)
    c = Client(accounts)
    token = c.sign_in(address).cookies["token"]
    assert c.get("/manage/get_users").status_code == 200
    # Another token of the same user (issued at another second) is not affected.
    uid = int(accounts.db.scalar("SELECT id FROM users WHERE email = '%s'" % address))
    other = Client(accounts)
    other.session.cookies.set("token", make_token(accounts.key, {"user_id": uid, "email": address, "role": 1,
                                                                 "exp": int(time.time()) + 3600}))
    r = requests.post(accounts.url("/user/logout"), cookies={"token": token})
    assert (r.status_code, r.text) == (200, "{}")
    for path in ("/manage/get_users", "/settings/update", "/manage/dashboard"):
        r = requests.get(accounts.url(path), cookies={"token": token}, allow_redirects=False)
        assert (r.status_code, r.headers.get("Location")) == (302, "/user/login"), path
    r = requests.get(accounts.url("/user/login"), cookies={"token": token}, allow_redirects=False)
    assert r.status_code == 200  # the sign-in page, not a redirect to the dashboard
    assert other.get("/manage/get_users").status_code == 200
    # The deny list keeps the token's own id until the token expires.
    jti = payload_of(token)["jti"]
    assert re.fullmatch(r"[0-9a-f]{32}", jti)
    ttl = int(redis("TTL", "revoked_token:" + jti))
    assert 7 * 24 * 3600 - 120 < ttl <= 7 * 24 * 3600
    assert token not in accounts.log_text()


def test_logout_revokes_exactly_that_token(accounts, admin):
    address = new_address("twice")
    add_user(admin, address)
    first, second = Client(accounts), Client(accounts)
    first.sign_in(address)
    second.sign_in(address)
    ended = first.session.cookies["token"]
    assert payload_of(ended)["jti"] != payload_of(second.session.cookies["token"])["jti"]
    assert first.post("/user/logout").status_code == 200
    assert requests.get(accounts.url("/manage/get_users"), cookies={"token": ended}, allow_redirects=False).status_code == 302
    assert second.get("/manage/get_users").status_code == 200
    # A token from before ids (no jti) still works until signed out, then is refused by its digest.
    uid = int(accounts.db.scalar("SELECT id FROM users WHERE email = '%s'" % address))
    old = make_token(accounts.key, {"user_id": uid, "email": address, "role": 1, "exp": int(time.time()) + 3600})
    assert requests.get(accounts.url("/manage/get_users"), cookies={"token": old}, allow_redirects=False).status_code == 200
    assert requests.post(accounts.url("/user/logout"), cookies={"token": old}).status_code == 200
    assert requests.get(accounts.url("/manage/get_users"), cookies={"token": old}, allow_redirects=False).status_code == 302
    assert 3500 < int(redis("TTL", "revoked_token:" + hashlib.sha256(old.encode()).hexdigest())) <= 3600
    assert second.get("/manage/get_users").status_code == 200


def payload_of(token):
    part = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def test_deleted_users_come_back_and_administrators_stay(accounts, admin):
    # A deleted publisher added again is the same user with the role and name now given.
    address = new_address("returning")
    first = add_user(admin, address, role="1", name="一")
    assert admin.post("/manage_users/delete", {"email": address.upper() + " "}).status_code == 200
    again = add_user(admin, " " + address.upper(), role="2", name="二")
    assert (again["ID"], again["Email"], again["Role"], again["DisplayName"], again["DeletedAt"]) == \
        (first["ID"], address, 2, "二", None)
    Client(accounts).sign_in(address)

    # Nobody deletes himself, in any spelling.
    for spelled in spellings(ADMIN):
        r = admin.post("/manage_users/delete", {"email": spelled})
        assert (r.status_code, r.json()) == (403, {"error": "删除用户失败!"}), repr(spelled)
    assert accounts.db.scalar("SELECT COUNT(*) FROM users WHERE email = '%s' AND deleted_at IS NULL" % ADMIN) == "1"

    # A configured administrator deleted by another is re-created at his next code request.
    other = Client(accounts)
    other.sign_in(address)  # now an administrator
    assert other.post("/manage_users/delete", {"email": ADMIN}).status_code == 200
    r = Client(accounts).post("/user/get_verification_code", {"email": " " + ADMIN.upper()})
    assert (r.status_code, r.text) == (200, "{}")
    Client(accounts).sign_in(ADMIN)
    assert accounts.db.scalar("SELECT role FROM users WHERE email = '%s' AND deleted_at IS NULL" % ADMIN) == "2"


def test_the_last_administrator_is_never_deleted(venue_factory, accounts):
    db = Database.create("lastadmin")
    try:
        v = venue_factory(deep_merge({"mysql": {"dbname": db.name}, "role": {"administrators": []}}, {}),
                          start=False, name="lastadmin")
        (v.workdir / "config").mkdir(exist_ok=True)
        (v.workdir / "config" / "jwt.pem").write_bytes((accounts.workdir / "config" / "jwt.pem").read_bytes())
        v.start()
        db.run("INSERT INTO users (created_at, updated_at, email, role, display_name) VALUES "
               "(NOW(3), NOW(3), 'one@venue.test', 2, 'a'), (NOW(3), NOW(3), 'two@venue.test', 2, 'b')")
        one, two = Client(v), Client(v)
        one.sign_in("one@venue.test")
        two.sign_in("two@venue.test")
        assert one.post("/manage_users/delete", {"email": "two@venue.test"}).status_code == 200
        # "one" is the last administrator now: nobody may delete him (his own try is refused too).
        r = one.post("/manage_users/delete", {"email": "one@venue.test"})
        assert (r.status_code, r.json()) == (403, {"error": "删除用户失败!"})
        assert db.scalar("SELECT COUNT(*) FROM users WHERE role = 2 AND deleted_at IS NULL") == "1"
    finally:
        db.drop()
