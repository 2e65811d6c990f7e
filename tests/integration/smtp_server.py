"""An SMTP server for the mail tests, on aiosmtpd (Debian's; run with /usr/bin/python3).

Every accepted message is kept in --dir as N.eml (the bytes as received, dots unstuffed)
and N.json (how it came: TLS, AUTH mechanism, greeting, envelope, and the subject and body
decoded by Python's own email package, which serves as an independent reader). Every AUTH
attempt adds a line "MECHANISM ok|fail" to auth.log, every connection a line to
connections.log. The file "ready" appears once the port listens.

    smtp_server.py --dir D --host 127.0.0.1 --port N --mode plain|starttls|implicit
                   [--cert C --key K] [--auth CRAM-MD5,LOGIN,PLAIN] [--user U --password P]
                   [--no-ehlo]
"""

import argparse
import asyncio
import email
import email.policy
import hmac
import json
import os
import quopri
import re
import secrets
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, MISSING

BUILTIN = ("LOGIN", "PLAIN")
ENCODED_WORD = re.compile(rb"=\?([^?]+)\?([QqBb])\?([^?]*)\?=")


def append(path, line):
    with open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def subject_words(raw):
    """Each encoded word of the raw Subject header decoded on its own (None when a word is
    not valid UTF-8 by itself, i.e. a character was split), and each word's length."""
    head = raw.split(b"\r\n\r\n", 1)[0]
    m = re.search(rb"^Subject:(.*?)\r\n(?![ \t])", head + b"\r\n", re.S | re.M)
    words = []
    for w in ENCODED_WORD.finditer(m.group(1) if m else b""):
        payload = w.group(3).replace(b"_", b" ")
        data = quopri.decodestring(payload)
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        words.append({"raw": w.group(0).decode("ascii"), "text": text})
    return words


class Recorder:
    def __init__(self, args):
        self.args = args
        self.count = 0

    def path(self, name):
        return os.path.join(self.args.dir, name)

    # A server that does not know EHLO, or one that advertises no AUTH at all.
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        if self.args.no_ehlo:
            return ["502 5.5.1 EHLO not implemented"]
        session.host_name = hostname
        session.greeting = "EHLO"
        if not self.args.auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        session.greeting = "HELO"
        return "250 {}".format(server.hostname)

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login == self.args.user.encode()
              and auth_data.password == self.args.password.encode())
        append(self.path("auth.log"), "{} {}".format(mechanism, "ok" if ok else "fail"))
        return AuthResult(success=ok, handled=False, auth_data=mechanism if ok else None)

    async def auth_CRAM__MD5(self, server, args):
        challenge = "<{}@mail.test>".format(secrets.token_hex(8)).encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False)
        user, _, digest = response.partition(b" ")
        expected = hmac.new(self.args.password.encode(), challenge, "md5").hexdigest().encode()
        ok = user == self.args.user.encode() and hmac.compare_digest(digest, expected)
        append(self.path("auth.log"), "CRAM-MD5 {}".format("ok" if ok else "fail"))
        return AuthResult(success=ok, handled=False, auth_data="CRAM-MD5" if ok else None)

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body = msg.get_payload(decode=True) or b""
        n = self.count
        self.count += 1
        with open(self.path("{}.eml".format(n)), "wb") as f:
            f.write(raw)
        meta = {
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "auth": session.auth_data if session.authenticated else None,
            "greeting": getattr(session, "greeting", None),
            "host_name": session.host_name,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "headers": list(msg.keys()),
            "subject": str(msg["Subject"]),
            "subject_words": subject_words(raw),
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "body": body.decode("utf-8", errors="replace"),
        }
        tmp = self.path("{}.json.tmp".format(n))
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(meta, f, ensure_ascii=False)
        os.rename(tmp, self.path("{}.json".format(n)))
        return "250 OK"


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", choices=("plain", "starttls", "implicit"), default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth", default="")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--no-ehlo", action="store_true")
    args = p.parse_args()
    advertised = [m for m in args.auth.upper().split(",") if m]

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    recorder = Recorder(args)
    exclude = [m for m in BUILTIN + ("CRAM-MD5",) if m not in advertised]

    def factory():
        append(recorder.path("connections.log"), "connection")
        return SMTP(
            recorder,
            hostname="mail.test",
            decode_data=False,
            authenticator=recorder.authenticator,
            auth_require_tls=False,
            auth_exclude_mechanism=exclude,
            tls_context=context if args.mode == "starttls" else None,
            require_starttls=args.mode == "starttls",
        )

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        factory, args.host, args.port, ssl=context if args.mode == "implicit" else None)
    with open(recorder.path("ready"), "w") as f:
        f.write("ready\n")
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
