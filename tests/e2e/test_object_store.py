"""The local object store's multipart uploads, as the browser drives them for large files.

The store (tools/objectstore/fake_aliyun.py --data) must refuse what the real service refuses,
or the pages could pass here and fail against the cloud: a signature that leaves out the
sub-resources, a key outside the session policy, parts out of order, too small or unknown, an
upload that was aborted. Requests are signed here from the published header scheme with
temporary credentials of the store's own AssumeRole, under a session policy of the venue's form.
"""
import base64
import datetime
import email.utils
import hashlib
import hmac
import json
import os
import pathlib
import subprocess
import time
import urllib.parse
import uuid

import pytest
import requests

from conftest import ROOT

BUCKET = "venue-media"
KEY_ID = "store-key-id"
KEY_SECRET = "store-key-secret"
USER = 7
POLICY = {"Version": "1", "Statement": [{
    "Effect": "Allow",
    "Action": ["oss:PutObject", "oss:InitiateMultipartUpload", "oss:UploadPart", "oss:CompleteMultipartUpload",
               "oss:AbortMultipartUpload", "oss:ListParts"],
    "Resource": ["acs:oss:*:*:%s/users/%d/*" % (BUCKET, USER)]}]}
MIB = 1024 * 1024


def sign(secret, text):
    return base64.b64encode(hmac.new(secret.encode(), text.encode(), hashlib.sha1).digest()).decode()


class Store:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.data = self.dir / "data"
        self.log = open(self.dir / "store.log", "wb")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tools" / "objectstore" / "fake_aliyun.py"), "--dir", str(self.dir),
             "--data", str(self.data), "--access-key-id", KEY_ID, "--bucket", BUCKET],
            env=dict(os.environ, VENUE_OSS_ACCESS_KEY_SECRET=KEY_SECRET),
            stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        ports = self.dir / "ports.json"
        for _ in range(600):
            if ports.exists() or self.proc.poll() is not None:
                break
            time.sleep(0.05)
        assert ports.exists(), (self.dir / "store.log").read_text()
        self.ports = json.loads(ports.read_text())
        self.base = "http://127.0.0.1:%d" % self.ports["oss"]
        self.cred = self.assume_role()

    def assume_role(self):
        params = {
            "Action": "AssumeRole", "Format": "JSON", "Version": "2015-04-01", "AccessKeyId": KEY_ID,
            "SignatureMethod": "HMAC-SHA1", "SignatureVersion": "1.0", "SignatureNonce": uuid.uuid4().hex,
            "Timestamp": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "RoleArn": "acs:ram::1:role/venue", "RoleSessionName": "venue-%d" % USER,
            "Policy": json.dumps(POLICY), "DurationSeconds": "3600",
        }
        enc = lambda t: urllib.parse.quote(t, safe="-_.~")
        canonical = "&".join(enc(k) + "=" + enc(v) for k, v in sorted(params.items()))
        params["Signature"] = sign(KEY_SECRET + "&", "GET&%2F&" + enc(canonical))
        answer = requests.get("http://127.0.0.1:%d/?%s" % (self.ports["sts_http"], urllib.parse.urlencode(params)))
        assert answer.status_code == 200, answer.text
        return answer.json()["Credentials"]

    def call(self, method, key, sub="", body=b"", content_type="", signed_sub=None):
        """One request with temporary credentials; signed_sub overrides the signed sub-resources."""
        date = email.utils.formatdate(usegmt=True)
        resource = "/%s/%s" % (BUCKET, key) + ("?" + (sub if signed_sub is None else signed_sub)
                                               if (sub if signed_sub is None else signed_sub) else "")
        token = self.cred["SecurityToken"]
        text = "%s\n\n%s\n%s\nx-oss-date:%s\nx-oss-security-token:%s\n%s" % (
            method, content_type, date, date, token, resource)
        headers = {"x-oss-date": date, "x-oss-security-token": token,
                   "Authorization": "OSS %s:%s" % (self.cred["AccessKeyId"], sign(self.cred["AccessKeySecret"], text))}
        if content_type:
            headers["Content-Type"] = content_type
        # Dots percent-encoded, so that the client sends dot segments as they are.
        path = urllib.parse.quote(key).replace(".", "%2E")
        url = "%s/%s/%s%s" % (self.base, BUCKET, path, "?" + sub if sub else "")
        return requests.request(method, url, data=body, headers=headers)

    def initiate(self, key):
        answer = self.call("POST", key, "uploads", content_type="audio/mpeg")
        assert answer.status_code == 200, answer.text
        return answer.text.split("<UploadId>")[1].split("</UploadId>")[0]

    def part(self, key, upload_id, number, data):
        return self.call("PUT", key, "partNumber=%d&uploadId=%s" % (number, upload_id), data,
                         "application/octet-stream")

    def complete(self, key, upload_id, parts):
        body = "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
            "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % p for p in parts)
        return self.call("POST", key, "uploadId=" + upload_id, body.encode(), "application/xml")

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
        self.log.close()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    s = Store(tmp_path_factory.mktemp("store"))
    yield s
    s.stop()


def code(answer):
    return answer.text.split("<Code>")[1].split("</Code>")[0] if "<Code>" in answer.text else ""


def open_uploads(store):
    folder = store.data / "uploads"
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def test_parts_become_one_object_with_the_uploads_content_type(store):
    key = "users/%d/audio/guide.mp3" % USER
    chunks = [bytes([n]) * (5 * MIB) for n in (1, 2)] + [b"tail"]
    upload_id = store.initiate(key)
    # Sent out of order, as parts in flight finish.
    etags = {}
    for number in (2, 3, 1):
        answer = store.part(key, upload_id, number, chunks[number - 1])
        assert answer.status_code == 200, answer.text
        etags[number] = answer.headers["ETag"]
        assert etags[number] == '"%s"' % hashlib.md5(chunks[number - 1]).hexdigest().upper()
    assert not (store.data / "objects" / BUCKET / key).exists(), "nothing is visible before completion"
    answer = store.complete(key, upload_id, [(n, etags[n]) for n in (1, 2, 3)])
    assert answer.status_code == 200, answer.text
    assert answer.headers["ETag"].endswith('-3"')
    assert (store.data / "objects" / BUCKET / key).read_bytes() == b"".join(chunks)
    served = requests.get("%s/%s/%s" % (store.base, BUCKET, key))
    assert served.headers["Content-Type"] == "audio/mpeg" and served.content == b"".join(chunks)
    assert upload_id not in open_uploads(store), "the parts are gone once assembled"
    assert store.part(key, upload_id, 4, b"late").status_code == 404


def test_abort_removes_the_parts_and_leaves_no_object(store):
    key = "users/%d/audio/cancelled.mp3" % USER
    upload_id = store.initiate(key)
    assert store.part(key, upload_id, 1, b"x" * MIB).status_code == 200
    assert upload_id in open_uploads(store)
    answer = store.call("DELETE", key, "uploadId=" + upload_id)
    assert answer.status_code == 204, answer.text
    assert upload_id not in open_uploads(store)
    assert not (store.data / "objects" / BUCKET / key).exists()
    assert code(store.complete(key, upload_id, [(1, '"00"')])) == "NoSuchUpload"
    assert code(store.call("DELETE", key, "uploadId=" + upload_id)) == "NoSuchUpload"


def test_refusals(store):
    key = "users/%d/audio/refused.mp3" % USER
    upload_id = store.initiate(key)
    big, small = b"a" * (200 * 1024), b"b" * 1024
    e1 = store.part(key, upload_id, 1, small).headers["ETag"]
    e2 = store.part(key, upload_id, 2, big).headers["ETag"]
    cases = [
        # what, answer, status, code
        ("sub-resources left out of the signature",
         store.call("POST", key, "uploads", content_type="audio/mpeg", signed_sub=""), 403, "SignatureDoesNotMatch"),
        ("part signed for another number",
         store.call("PUT", key, "partNumber=3&uploadId=" + upload_id, small, "application/octet-stream",
                    signed_sub="partNumber=4&uploadId=" + upload_id), 403, "SignatureDoesNotMatch"),
        ("initiate outside the user's folder",
         store.call("POST", "users/8/audio/x.mp3", "uploads", content_type="audio/mpeg"), 403, "AccessDenied"),
        ("initiate with a key that leaves the store",
         store.call("POST", "users/%d/../../x" % USER, "uploads"), 400, "InvalidObjectName"),
        ("part number out of range", store.part(key, upload_id, 10001, small), 400, "InvalidArgument"),
        ("part of an unknown upload", store.part(key, "0" * 32, 1, small), 404, "NoSuchUpload"),
        ("part under another key of the same upload",
         store.part("users/%d/audio/other.mp3" % USER, upload_id, 1, small), 404, "NoSuchUpload"),
        ("part list out of order", store.complete(key, upload_id, [(2, e2), (1, e1)]), 400, "InvalidPartOrder"),
        ("wrong ETag", store.complete(key, upload_id, [(1, e2), (2, e2)]), 400, "InvalidPart"),
        ("a part never sent", store.complete(key, upload_id, [(1, e1), (5, e2)]), 400, "InvalidPart"),
        ("a small part before the last", store.complete(key, upload_id, [(1, e1), (2, e2)]), 400, "EntityTooSmall"),
        ("malformed part list", store.call("POST", key, "uploadId=" + upload_id, b"<!DOCTYPE x><x/>",
                                           "application/xml"), 400, "MalformedXML"),
        ("part list over the size limit", store.call("POST", key, "uploadId=" + upload_id, b" " * (2 * MIB),
                                                     "application/xml"), 400, ""),
    ]
    for what, answer, status, error in cases:
        assert (answer.status_code, code(answer)) == (status, error), "%s: %s" % (what, answer.text)
    # The refusals left the upload whole: the right list still completes it.
    assert store.complete(key, upload_id, [(2, e2)]).status_code == 200
    assert (store.data / "objects" / BUCKET / key).read_bytes() == big
