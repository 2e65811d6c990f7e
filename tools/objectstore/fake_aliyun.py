#!/usr/bin/python3
"""A local stand-in for the two Alibaba Cloud operations that the venue calls.

STS AssumeRole over HTTPS and OSS DeleteObject over HTTP and HTTPS, each on a free loopback
port. It checks what the real services check: the RPC signature (recomputed from the decoded
parameters with the known secret), the common parameters, a fresh nonce and timestamp, the
role, the session name and the session policy for STS; the header signature, the date and
the method for OSS, which takes the bucket from the Host (virtual-host style) or from the
first path segment when the Host is an IP address (path style). Refusals have the real
services' shapes: JSON {RequestId, HostId, Code, Message} for STS, the XML <Error> document
for OSS.

The permanent key's secret comes from the file --access-key-secret-file or else the environment
variable VENUE_OSS_ACCESS_KEY_SECRET, never from the command line, which every user of the
machine can read. The servers listen on --host (default 127.0.0.1).

Every request is recorded as one JSON line in DIR/calls.jsonl; the ports are written to
DIR/ports.json once all servers listen. DIR/sts_answer, when present, changes what a
successful AssumeRole answers: "no-token" leaves out the SecurityToken, "garbage" is no JSON.

With --data it is also the local object store that development and the browser tests upload
to: PutObject (header-signed with the permanent key, or with temporary credentials of an
earlier AssumeRole plus their x-oss-security-token, confined to what the session policy
allows), the multipart subset that browsers use for large files (InitiateMultipartUpload,
UploadPart, CompleteMultipartUpload, AbortMultipartUpload, signed with their sub-resources and
held to the same policy), GetObject and HEAD (the bucket reads publicly, as media buckets do),
DeleteObject, and CORS preflights for the allowed origins. Objects are files under
DATA/objects/<bucket>/, their content types beside them under DATA/meta/, the parts of
unfinished multipart uploads under DATA/uploads/<upload id>/. STS then also answers over plain http
(sts_http in ports.json), which the venue accepts for loopback addresses only.

With --data the store also renders pictures on a public GET with `?x-oss-process=image/...`
(resize, crop, format, quality, info; see oss_image.py, which uses python3-pil), keeping what it
rendered under DATA/renditions/. Everything else is the standard library only.
"""

import argparse
import base64
import datetime
import email.utils
import fnmatch
import hashlib
import hmac
import ipaddress
import json
import os
import re
import secrets
import ssl
import sys
import shutil
import threading
import urllib.parse
import uuid
from xml.etree import ElementTree
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SKEW = datetime.timedelta(minutes=15)
SESSION_NAME = re.compile(r"[\w.@-]{2,64}", re.ASCII)
ROLE_ARN = re.compile(r"acs:ram::\d+:role/[\w.@+=,-]+", re.ASCII | re.IGNORECASE)
TIMESTAMP = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z", re.ASCII)
MAX_POLICY = 2048
OSS_SUBRESOURCES = {"acl", "uploads", "uploadId", "partNumber", "versionId", "tagging", "symlink", "restore"}
MAX_OBJECT = 256 * 1024 * 1024
# Multipart limits as the real service sets them: part numbers 1..10000, every part but the last
# at least 100 KB when the upload is completed. The part list of a completion is small XML.
MAX_PART_NUMBER = 10000
MIN_PART = 100 * 1024
MAX_COMPLETE_BODY = 1024 * 1024
UPLOAD_ID = re.compile(r"[0-9A-F]{32}", re.ASCII)
# What each operation needs from a session policy. Initiating, sending parts and completing a
# multipart upload are writes like PutObject; aborting one has an action of its own.
ACTIONS = {
    "PutObject": "oss:PutObject", "InitiateMultipartUpload": "oss:PutObject", "UploadPart": "oss:PutObject",
    "CompleteMultipartUpload": "oss:PutObject", "AbortMultipartUpload": "oss:AbortMultipartUpload",
    "GetObject": "oss:GetObject", "HeadObject": "oss:GetObject", "DeleteObject": "oss:DeleteObject",
}
LOOPBACK_ORIGINS = ["http://localhost:*", "http://127.0.0.1:*", "http://[::1]:*", "http://localhost",
                    "http://127.0.0.1"]


def percent_encode(text):
    return urllib.parse.quote(text.encode("utf-8"), safe="-_.~")


def hmac_sha1(key, text):
    return base64.b64encode(hmac.new(key.encode("utf-8"), text.encode("utf-8"), hashlib.sha1).digest()).decode()


class Recorder:
    def __init__(self, directory):
        self.path = os.path.join(directory, "calls.jsonl")
        self.lock = threading.Lock()

    def add(self, record):
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(line)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeAliyun/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.server.role, fmt % args))

    # ------------------------------------------------------------------ plumbing

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, payload, content_type, extra=()):
        data = payload.encode("utf-8") if isinstance(payload, str) else payload
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in list(extra) + self.cors_headers():
            self.send_header(name, value)
        self.end_headers()
        if data and self.command != "HEAD":
            self.wfile.write(data)

    def cors_headers(self):
        origin = self.headers.get("Origin")
        patterns = getattr(self.server.opts, "cors_origin", None) or []
        if not origin or not any(fnmatch.fnmatchcase(origin, p) for p in patterns):
            return []
        return [("Access-Control-Allow-Origin", origin), ("Vary", "Origin"),
                ("Access-Control-Expose-Headers", "ETag, x-oss-request-id")]

    def dispatch(self):
        if self.server.role == "sts":
            self.sts()
        else:
            self.oss()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = dispatch

    # ------------------------------------------------------------------ STS

    def sts(self):
        opts = self.server.opts
        request_id = str(uuid.uuid4()).upper()
        record = {
            "service": "sts",
            "method": self.command,
            "host": self.headers.get("Host", ""),
            "path": self.path,
            "content_type": self.headers.get("Content-Type", ""),
        }

        def refuse(status, code, message):
            record.update(status=status, code=code)
            self.server.recorder.add(record)
            self.answer(status, json.dumps({"RequestId": request_id, "HostId": "sts.aliyuncs.com", "Code": code,
                                            "Message": message,
                                            "Recommend": "https://api.aliyun.com/troubleshoot?q=" + code}),
                        "application/json;charset=utf-8")

        target = urllib.parse.urlsplit(self.path)
        raw = target.query
        body = self.body()
        if self.command == "POST":
            if not self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
                return refuse(400, "UnsupportedContentType", "The Content-Type of the request is not supported.")
            raw = "&".join(part for part in (raw, body.decode("utf-8", "replace")) if part)
        try:
            pairs = urllib.parse.parse_qsl(raw, keep_blank_values=True, strict_parsing=bool(raw), errors="strict")
        except (ValueError, UnicodeDecodeError):
            return refuse(400, "InvalidParameter", "The request parameters are not well formed.")
        params = {}
        for name, value in pairs:
            if name in params:
                return refuse(400, "InvalidParameter", "The parameter %s is given twice." % name)
            params[name] = value
        record["params"] = {k: v for k, v in params.items() if k != "Signature"}

        for name in ("AccessKeyId", "Action", "Format", "SignatureMethod", "SignatureNonce", "SignatureVersion",
                     "Timestamp", "Version", "Signature"):
            if not params.get(name):
                return refuse(400, "Missing" + name, "%s is mandatory for this action." % name)
        if params["Version"] != "2015-04-01":
            return refuse(400, "InvalidVersion", "Specified parameter Version is not valid.")
        if params["Action"] != "AssumeRole":
            return refuse(404, "InvalidAction.NotFound", "Specified api is not found, please check your url and method.")
        if params["Format"] != "JSON":
            return refuse(400, "InvalidParameter.Format", "The Format %s is not supported here." % params["Format"])
        if params["SignatureMethod"] != "HMAC-SHA1":
            return refuse(400, "InvalidSignatureMethod", "Specified signature method is not valid.")
        if params["SignatureVersion"] != "1.0":
            return refuse(400, "InvalidSignatureVersion", "Specified signature version is not valid.")
        if not TIMESTAMP.fullmatch(params["Timestamp"]):
            return refuse(400, "InvalidTimeStamp.Format", "Specified time stamp or date value is not well formatted.")
        stamp = datetime.datetime.strptime(params["Timestamp"], "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc)
        if abs(datetime.datetime.now(datetime.timezone.utc) - stamp) > SKEW:
            return refuse(400, "InvalidTimeStamp.Expired", "Specified time stamp or date value is expired.")
        with self.server.lock:
            used = params["SignatureNonce"] in self.server.nonces
            self.server.nonces.add(params["SignatureNonce"])
        if used:
            return refuse(400, "SignatureNonceUsed", "Specified signature nonce was used already.")
        if params["AccessKeyId"] != opts.access_key_id:
            return refuse(404, "InvalidAccessKeyId.NotFound", "Specified access key is not found.")

        canonical = "&".join(percent_encode(k) + "=" + percent_encode(v)
                             for k, v in sorted(params.items()) if k != "Signature")
        string_to_sign = self.command + "&" + percent_encode("/") + "&" + percent_encode(canonical)
        expected = hmac_sha1(opts.access_key_secret + "&", string_to_sign)
        record["signature_ok"] = hmac.compare_digest(expected, params["Signature"])
        if not record["signature_ok"]:
            return refuse(400, "SignatureDoesNotMatch",
                          "Specified signature is not matched with our calculation. server string to sign is:"
                          + string_to_sign)

        if not ROLE_ARN.fullmatch(params.get("RoleArn", "")):
            return refuse(400, "InvalidParameter.RoleArn", "The parameter RoleArn is wrongly formed.")
        if not SESSION_NAME.fullmatch(params.get("RoleSessionName", "")):
            return refuse(400, "InvalidParameter.RoleSessionName", "The parameter RoleSessionName is wrongly formed.")
        duration = params.get("DurationSeconds")
        if duration is not None and (not duration.isdigit() or not 900 <= int(duration) <= 3600):
            return refuse(400, "InvalidParameter.DurationSeconds",
                          "The Min/Max value of DurationSeconds is 15min/1hr.")
        if "Policy" in params:
            if len(params["Policy"]) > MAX_POLICY:
                return refuse(400, "InvalidParameter.PolicySize", "The size of Policy must be smaller than 2048 bytes.")
            if not policy_is_well_formed(params["Policy"]):
                return refuse(400, "InvalidParameter.PolicyGrammar", "The parameter Policy has not passed grammar check.")

        with self.server.lock:
            self.server.issued += 1
            serial = self.server.issued
        credentials = {
            "AccessKeySecret": "TmpSecret%d%s" % (serial, secrets.token_hex(12)),
            "Expiration": (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).strftime(
                "%Y-%m-%dT%H:%M:%SZ"),
            "AccessKeyId": "STS.Tmp%d%s" % (serial, secrets.token_hex(8)),
            "SecurityToken": "CAISToken%d%s" % (serial, secrets.token_hex(24)),
        }
        with self.server.lock:
            self.server.shared["credentials"][credentials["AccessKeyId"]] = {
                "secret": credentials["AccessKeySecret"], "token": credentials["SecurityToken"],
                "expires": datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1),
                "grants": policy_grants(params.get("Policy"))}
            save_credentials(self.server.opts, self.server.shared["credentials"])
        mode = read_mode(opts.dir)
        if mode == "no-token":
            del credentials["SecurityToken"]
        record.update(status=200, code="", issued=credentials)
        self.server.recorder.add(record)
        if mode == "garbage":
            return self.answer(200, "<html>maintenance</html>", "text/html")
        account = params["RoleArn"].split(":")[3]
        role = params["RoleArn"].split("/", 1)[1]
        self.answer(200, json.dumps({
            "RequestId": request_id,
            "AssumedRoleUser": {
                "AssumedRoleId": "3%016d:%s" % (serial, params["RoleSessionName"]),
                "Arn": "acs:ram::%s:assumed-role/%s/%s" % (account, role, params["RoleSessionName"]),
            },
            "Credentials": credentials,
        }), "application/json;charset=utf-8")

    # ------------------------------------------------------------------ OSS

    def oss(self):
        opts = self.server.opts
        request_id = secrets.token_hex(12).upper()
        host = self.headers.get("Host", "")
        hostname = urllib.parse.urlsplit("//" + host).hostname or ""
        target = urllib.parse.urlsplit(self.path)
        record = {"service": "oss", "scheme": self.server.scheme, "method": self.command, "host": host,
                  "raw_path": target.path, "query": target.query}
        if self.command == "OPTIONS":
            return self.preflight(record)
        store = self.server.shared.get("store")
        query = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        if self.command in ("PUT", "POST") and store is not None:
            # Bodies are bounded before they are read: objects and parts by the object limit,
            # a completion's part list by the size of the largest list the service takes.
            length = self.headers.get("Content-Length")
            if length is None and self.command == "POST":
                length = "0"
            if length is None or not length.isdigit():
                record.update(status=411, code="MissingContentLength")
                self.server.recorder.add(record)
                self.close_connection = True
                return self.answer(411, "", "application/xml")
            if int(length) > (MAX_OBJECT if self.command == "PUT" else MAX_COMPLETE_BODY):
                record.update(status=400, code="EntityTooLarge")
                self.server.recorder.add(record)
                self.close_connection = True
                return self.answer(400, "", "application/xml")
        payload = self.body()

        def refuse(status, code, message, **extra):
            record.update(status=status, code=code)
            self.server.recorder.add(record)
            fields = [("Code", code), ("Message", message), ("RequestId", request_id), ("HostId", host)]
            fields += list(extra.items())
            xml = "".join("  <%s>%s</%s>\n" % (k, escape_xml(v), k) for k, v in fields)
            self.answer(status, '<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n' + xml + "</Error>\n",
                        "application/xml", [("x-oss-request-id", request_id)])

        try:
            ipaddress.ip_address(hostname)
            path_style = True
        except ValueError:
            path_style = False
        raw = target.path
        if path_style:
            bucket, _, raw_key = raw[1:].partition("/")
        else:
            bucket = hostname.split(".", 1)[0]
            raw_key = raw[1:]
        try:
            key = urllib.parse.unquote_to_bytes(raw_key).decode("utf-8")
        except UnicodeDecodeError:
            return refuse(400, "InvalidObjectName", "The specified object is not valid.")
        record.update(bucket=bucket, key=key)

        # The bucket reads publicly, as a media bucket that pages show pictures from does.
        if store is not None and self.command in ("GET", "HEAD") and "Authorization" not in self.headers:
            if bucket != opts.bucket:
                return refuse(404, "NoSuchBucket", "The specified bucket does not exist.", BucketName=bucket)
            return self.serve_object(store, bucket, key, record, refuse, query)

        date_text = self.headers.get("x-oss-date") or self.headers.get("Date")
        if not date_text:
            return refuse(403, "AccessDenied", "Date header is missing.")
        try:
            date = email.utils.parsedate_to_datetime(date_text)
        except (TypeError, ValueError):
            return refuse(403, "AccessDenied", "Invalid date format: " + date_text)
        if date.tzinfo is None or abs(datetime.datetime.now(datetime.timezone.utc) - date) > SKEW:
            return refuse(403, "RequestTimeTooSkewed",
                          "The difference between the request time and the current time is too large.")

        auth = self.headers.get("Authorization", "")
        match = re.fullmatch(r"OSS ([^:]+):(.+)", auth)
        if not match:
            return refuse(403, "AccessDenied", "Authorization header is invalid.")
        key_id, provided = match.groups()
        secret, allowed = opts.access_key_secret, None
        if key_id != opts.access_key_id:
            with self.server.lock:
                temporary = self.server.shared["credentials"].get(key_id)
            if temporary is None:
                return refuse(403, "InvalidAccessKeyId",
                              "The OSS Access Key Id you provided does not exist in our records.", OSSAccessKeyId=key_id)
            if temporary["expires"] < datetime.datetime.now(datetime.timezone.utc):
                return refuse(403, "InvalidAccessKeyId", "The security token you provided has expired.")
            if not hmac.compare_digest(self.headers.get("x-oss-security-token", ""), temporary["token"]):
                return refuse(403, "InvalidAccessKeyId", "The security token you provided is invalid.")
            secret, allowed = temporary["secret"], temporary["grants"]
            record["temporary"] = True
        oss_headers = sorted((name.lower(), value.strip()) for name, value in self.headers.items()
                             if name.lower().startswith("x-oss-"))
        resource = "/" + bucket + "/" + key
        sub = sorted((k, v) for k, v in urllib.parse.parse_qsl(target.query, keep_blank_values=True)
                     if k in OSS_SUBRESOURCES)
        if sub:
            resource += "?" + "&".join(k + ("=" + v if v else "") for k, v in sub)
        string_to_sign = "\n".join([self.command, self.headers.get("Content-MD5", ""),
                                    self.headers.get("Content-Type", ""), date_text]) + "\n"
        string_to_sign += "".join("%s:%s\n" % pair for pair in oss_headers) + resource
        record["signature_ok"] = hmac.compare_digest(hmac_sha1(secret, string_to_sign), provided)
        if not record["signature_ok"]:
            return refuse(403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you provided. "
                          "Check your key and signing method.",
                          OSSAccessKeyId=key_id, SignatureProvided=provided, StringToSign=string_to_sign)

        if bucket != opts.bucket:
            return refuse(404, "NoSuchBucket", "The specified bucket does not exist.", BucketName=bucket)
        operation = operation_of(self.command, query)
        record["operation"] = operation
        if store is not None and allowed is not None:
            # Temporary credentials may only do what their session policy grants, on its keys.
            resource = "acs:oss:*:*:%s/%s" % (bucket, key)
            if operation is None or not policy_allows(allowed, ACTIONS[operation], resource):
                return refuse(403, "AccessDenied", "You have no right to access this object because of bucket acl.")
        if store is not None and operation in MULTIPART:
            return getattr(self, MULTIPART[operation])(store, bucket, key, query, payload, record, refuse)
        if store is not None and self.command == "PUT":
            return self.put_object(store, bucket, key, payload, record, refuse)
        if store is not None and self.command in ("GET", "HEAD"):
            return self.serve_object(store, bucket, key, record, refuse, query)
        if self.command != "DELETE":
            return refuse(405, "MethodNotAllowed", "The specified method is not allowed against this resource.")
        if not key:
            return refuse(403, "AccessDenied", "DeleteBucket is not allowed here.")
        if key.startswith("/") or key.startswith("\\"):
            return refuse(400, "InvalidObjectName", "The specified object is not valid.")
        if len(key.encode("utf-8")) > 1023:
            return refuse(400, "KeyTooLong", "The object key is too long.")

        if store is not None:
            path = store.path(bucket, key)
            if path is not None:
                store.remove(path)
        record.update(status=204, code="")
        self.server.recorder.add(record)
        self.answer(204, "", "application/xml", [("x-oss-request-id", request_id)])

    # ------------------------------------------------------------------ the object store

    def preflight(self, record):
        method = self.headers.get("Access-Control-Request-Method", "")
        allow = self.cors_headers()
        ok = allow and method in ("GET", "HEAD", "PUT", "POST", "DELETE")
        record.update(status=200 if ok else 403, code="" if ok else "AccessForbidden")
        self.server.recorder.add(record)
        if not ok:
            return self.answer(403, "", "application/xml")
        self.send_response(200)
        for name, value in allow:
            self.send_header(name, value)
        self.send_header("Access-Control-Allow-Methods", "GET, HEAD, PUT, POST, DELETE")
        requested = self.headers.get("Access-Control-Request-Headers")
        if requested:
            self.send_header("Access-Control-Allow-Headers", requested)
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def put_object(self, store, bucket, key, payload, record, refuse):
        path = store.path(bucket, key)
        if path is None:
            return refuse(400, "InvalidObjectName", "The specified object is not valid.")
        md5 = hashlib.md5(payload).digest()
        given = self.headers.get("Content-MD5")
        if given and given != base64.b64encode(md5).decode():
            return refuse(400, "InvalidDigest", "The Content-MD5 you specified is not valid.")
        content_type = self.headers.get("Content-Type") or "application/octet-stream"
        store.write(path, payload, content_type)
        etag = '"%s"' % md5.hex().upper()
        record.update(status=200, code="", size=len(payload), content_type=content_type)
        self.server.recorder.add(record)
        self.answer(200, "", "application/xml", [("ETag", etag)])

    # ------------------------------------------------------------------ multipart uploads

    def respond_xml(self, record, root, fields, extra=()):
        record.update(status=200, code="")
        self.server.recorder.add(record)
        xml = "".join("  <%s>%s</%s>\n" % (k, escape_xml(v), k) for k, v in fields)
        self.answer(200, '<?xml version="1.0" encoding="UTF-8"?>\n<%s>\n%s</%s>\n' % (root, xml, root),
                    "application/xml", [("x-oss-request-id", secrets.token_hex(12).upper())] + list(extra))

    def upload_of(self, store, bucket, key, query, refuse):
        """The open upload that the request names, or None after refusing it."""
        upload_id = query.get("uploadId", "")
        upload = store.upload(upload_id)
        if upload is None or upload["bucket"] != bucket or upload["key"] != key:
            refuse(404, "NoSuchUpload", "The specified upload does not exist. The upload ID may be invalid, "
                   "or the upload may have been aborted or completed.", UploadId=upload_id)
            return None, upload_id
        return upload, upload_id

    def initiate_upload(self, store, bucket, key, query, payload, record, refuse):
        if store.path(bucket, key) is None:
            return refuse(400, "InvalidObjectName", "The specified object is not valid.")
        content_type = self.headers.get("Content-Type") or "application/octet-stream"
        upload_id = store.open_upload(bucket, key, content_type)
        record["upload_id"] = upload_id
        self.respond_xml(record, "InitiateMultipartUploadResult",
                         [("Bucket", bucket), ("Key", key), ("UploadId", upload_id)])

    def upload_part(self, store, bucket, key, query, payload, record, refuse):
        number = query.get("partNumber", "")
        if not number.isdigit() or not 1 <= int(number) <= MAX_PART_NUMBER:
            return refuse(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive.",
                          ArgumentName="partNumber", ArgumentValue=number)
        upload, upload_id = self.upload_of(store, bucket, key, query, refuse)
        if upload is None:
            return None
        md5 = hashlib.md5(payload).digest()
        given = self.headers.get("Content-MD5")
        if given and given != base64.b64encode(md5).decode():
            return refuse(400, "InvalidDigest", "The Content-MD5 you specified is not valid.")
        etag = '"%s"' % md5.hex().upper()
        if not store.write_part(upload_id, int(number), payload, etag):
            # Aborted or completed while this part was on its way.
            return refuse(404, "NoSuchUpload", "The specified upload does not exist.", UploadId=upload_id)
        record.update(status=200, code="", upload_id=upload_id, part=int(number), size=len(payload))
        self.server.recorder.add(record)
        self.answer(200, "", "application/xml", [("ETag", etag), ("x-oss-request-id", secrets.token_hex(12).upper())])

    def complete_upload(self, store, bucket, key, query, payload, record, refuse):
        upload, upload_id = self.upload_of(store, bucket, key, query, refuse)
        if upload is None:
            return None
        listed = parse_part_list(payload)
        if listed is None:
            return refuse(400, "MalformedXML", "The XML you provided was not well-formed or did not validate "
                          "against our published schema.")
        numbers = [n for n, _ in listed]
        if any(b <= a for a, b in zip(numbers, numbers[1:])):
            return refuse(400, "InvalidPartOrder", "The list of parts was not in ascending order. Parts list "
                          "must be specified in order by part number.")
        parts = upload["parts"]
        for n, etag in listed:
            if n not in parts or parts[n][0].strip('"').upper() != etag.strip('"').upper():
                return refuse(400, "InvalidPart", "One or more of the specified parts could not be found or the "
                              "specified entity tag might not have matched the part's entity tag.",
                              PartNumber=n, ETag=etag)
        for n in numbers[:-1]:
            if parts[n][1] < MIN_PART:
                return refuse(400, "EntityTooSmall", "Your proposed upload smaller than the minimum allowed size.",
                              PartNumber=n, MinSizeAllowed=MIN_PART)
        if sum(parts[n][1] for n in numbers) > MAX_OBJECT:
            return refuse(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size.")
        path = store.path(bucket, key)
        if path is None or not store.complete_upload(upload_id, numbers, path):
            return refuse(404, "NoSuchUpload", "The specified upload does not exist.", UploadId=upload_id)
        digest = hashlib.md5(b"".join(bytes.fromhex(parts[n][0].strip('"')) for n in numbers)).hexdigest().upper()
        etag = '"%s-%d"' % (digest, len(numbers))
        record.update(upload_id=upload_id, parts=len(numbers), size=sum(parts[n][1] for n in numbers))
        location = "%s://%s/%s" % (self.server.scheme, self.headers.get("Host", ""), urllib.parse.quote(key))
        self.respond_xml(record, "CompleteMultipartUploadResult",
                         [("Location", location), ("Bucket", bucket), ("Key", key), ("ETag", etag)], [("ETag", etag)])

    def abort_upload(self, store, bucket, key, query, payload, record, refuse):
        upload, upload_id = self.upload_of(store, bucket, key, query, refuse)
        if upload is None:
            return None
        store.abort_upload(upload_id)
        record.update(status=204, code="", upload_id=upload_id)
        self.server.recorder.add(record)
        self.answer(204, "", "application/xml", [("x-oss-request-id", secrets.token_hex(12).upper())])

    def serve_object(self, store, bucket, key, record, refuse, query):
        path = store.path(bucket, key)
        found = store.read(path) if path is not None else None
        process = query.get("x-oss-process")
        if process is not None:
            record["process"] = process
        if found is None:
            return refuse(404, "NoSuchKey", "The specified key does not exist.", Key=key,
                          **({"EC": "0040-00000024"} if process is not None else {}))
        data, content_type = found
        if process is not None:
            # Imported here: only the local object store renders pictures, and only when asked.
            import oss_image
            try:
                data, content_type = store.renditions.get(path, data, oss_image.parse(process))
            except oss_image.Refusal as refusal:
                return refuse(refusal.status, refusal.code, refusal.message,
                              **({"EC": refusal.ec} if refusal.ec else {}))
        record.update(status=200, code="", size=len(data))
        self.server.recorder.add(record)
        etag = '"%s"' % hashlib.md5(data).hexdigest().upper()
        if etag in [t.strip() for t in self.headers.get("If-None-Match", "").split(",")]:
            self.send_response(304)
            for name, value in [("ETag", etag), ("Cache-Control", "no-cache")] + self.cors_headers():
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        self.answer(200, data, content_type, [("ETag", etag), ("Cache-Control", "no-cache")])


class Store:
    """Objects as files. A key becomes a path only when every segment is a plain name, and the
    resolved path must still lie in the bucket's folder: no key reaches outside DATA."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.uploads = {}
        self.renditions = Renditions(self.root)

    def path(self, bucket, key):
        segments = key.split("/")
        if not key or any(seg in ("", ".", "..") or "\\" in seg or "\0" in seg for seg in segments):
            return None
        base = os.path.join(self.root, "objects", bucket)
        full = os.path.realpath(os.path.join(base, *segments))
        if os.path.commonpath([full, base]) != base or full == base:
            return None
        return full

    def meta_path(self, path):
        return os.path.join(self.root, "meta", os.path.relpath(path, os.path.join(self.root, "objects")) + ".type")

    def write(self, path, data, content_type):
        with self.lock:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            tmp = path + ".part-%s" % secrets.token_hex(4)
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, path)
            self.renditions.drop(path)
            meta = self.meta_path(path)
            os.makedirs(os.path.dirname(meta), exist_ok=True)
            with open(meta, "w", encoding="utf-8") as f:
                f.write(content_type)

    def read(self, path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return None
        try:
            with open(self.meta_path(path), encoding="utf-8") as f:
                content_type = f.read().strip()
        except FileNotFoundError:
            content_type = "application/octet-stream"
        return data, content_type

    # Multipart uploads: an upload id is ours (32 hex digits) and is checked against the open
    # uploads before it names a folder; part files are named by their number alone.

    def upload(self, upload_id):
        if not UPLOAD_ID.fullmatch(upload_id or ""):
            return None
        with self.lock:
            return self.uploads.get(upload_id)

    def upload_dir(self, upload_id):
        return os.path.join(self.root, "uploads", upload_id)

    def open_upload(self, bucket, key, content_type):
        upload_id = secrets.token_hex(16).upper()
        os.makedirs(self.upload_dir(upload_id))
        with self.lock:
            self.uploads[upload_id] = {"bucket": bucket, "key": key, "content_type": content_type, "parts": {}}
        return upload_id

    def write_part(self, upload_id, number, data, etag):
        final = os.path.join(self.upload_dir(upload_id), str(number))
        tmp = final + ".part-%s" % secrets.token_hex(4)
        try:
            with open(tmp, "wb") as f:
                f.write(data)
        except FileNotFoundError:
            return False
        with self.lock:
            upload = self.uploads.get(upload_id)
            if upload is None:
                os.remove(tmp)
                return False
            os.replace(tmp, final)
            upload["parts"][number] = (etag, len(data))
        return True

    def complete_upload(self, upload_id, numbers, path):
        with self.lock:
            upload = self.uploads.pop(upload_id, None)
        if upload is None:
            return False
        folder = self.upload_dir(upload_id)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".part-%s" % secrets.token_hex(4)
        with open(tmp, "wb") as out:
            for n in numbers:
                with open(os.path.join(folder, str(n)), "rb") as f:
                    while chunk := f.read(1 << 20):
                        out.write(chunk)
        with self.lock:
            os.replace(tmp, path)
            self.renditions.drop(path)
            meta = self.meta_path(path)
            os.makedirs(os.path.dirname(meta), exist_ok=True)
            with open(meta, "w", encoding="utf-8") as f:
                f.write(upload["content_type"])
        shutil.rmtree(folder, ignore_errors=True)
        return True

    def abort_upload(self, upload_id):
        with self.lock:
            self.uploads.pop(upload_id, None)
        shutil.rmtree(self.upload_dir(upload_id), ignore_errors=True)

    def remove(self, path):
        self.renditions.drop(path)
        with self.lock:
            for p in (path, self.meta_path(path)):
                try:
                    os.remove(p)
                except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
                    pass


class Renditions:
    """Rendered pictures on disk under DATA/renditions/<digest of the object's path>/, named by
    the normalized parameter and the source's size and change time, so an object that changes
    (or is removed, which also empties its folder) never answers with an old rendition."""

    def __init__(self, root):
        self.root = os.path.join(root, "renditions")

    def folder(self, source_path):
        return os.path.join(self.root, hashlib.sha256(source_path.encode()).hexdigest())

    def get(self, source_path, data, steps):
        import oss_image
        stat = os.stat(source_path)
        name = hashlib.sha256(("%s|%d|%d" % (oss_image.normalized(steps), stat.st_size,
                                             stat.st_mtime_ns)).encode()).hexdigest()
        folder = self.folder(source_path)
        path = os.path.join(folder, name)
        try:
            with open(path, "rb") as f:
                content_type, _, body = f.read().partition(b"\n")
            return body, content_type.decode()
        except FileNotFoundError:
            pass
        body, content_type = oss_image.render(data, steps)
        os.makedirs(folder, exist_ok=True)
        tmp = path + ".part-%s" % secrets.token_hex(4)
        with open(tmp, "wb") as f:
            f.write(content_type.encode() + b"\n" + body)
        os.replace(tmp, path)
        return body, content_type

    def drop(self, source_path):
        folder = self.folder(source_path)
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            return
        for n in names:
            try:
                os.remove(os.path.join(folder, n))
            except FileNotFoundError:
                pass


def policy_grants(text):
    """(actions, resources) of each Allow statement of a session policy; no policy: everything."""
    if not text:
        return [(["oss:*"], ["acs:oss:*:*:*"])]
    as_list = lambda v: [v] if isinstance(v, str) else v
    return [(as_list(s.get("Action")), as_list(s.get("Resource")))
            for s in json.loads(text).get("Statement", []) if s.get("Effect") == "Allow"]


def policy_allows(grants, action, resource):
    return any(any(fnmatch.fnmatchcase(action, a) for a in actions) and
               any(fnmatch.fnmatchcase(resource, r) for r in resources) for actions, resources in grants)


def operation_of(method, query):
    """The OSS operation a request is, by its method and sub-resources."""
    if "uploadId" in query:
        return {"PUT": "UploadPart", "POST": "CompleteMultipartUpload", "DELETE": "AbortMultipartUpload"}.get(method)
    if method == "POST":
        return "InitiateMultipartUpload" if "uploads" in query else None
    return {"PUT": "PutObject", "GET": "GetObject", "HEAD": "HeadObject", "DELETE": "DeleteObject"}.get(method)


MULTIPART = {"InitiateMultipartUpload": "initiate_upload", "UploadPart": "upload_part",
             "CompleteMultipartUpload": "complete_upload", "AbortMultipartUpload": "abort_upload"}


def parse_part_list(payload):
    """[(part number, ETag)] of a CompleteMultipartUpload body, or None when it is malformed."""
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError:
        return None
    # No document type: entity definitions have no place in a part list.
    if "<!" in text:
        return None
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError:
        return None
    if root.tag != "CompleteMultipartUpload":
        return None
    out = []
    for part in root:
        number, etag = part.findtext("PartNumber"), part.findtext("ETag")
        if part.tag != "Part" or number is None or etag is None or not number.strip().isdigit():
            return None
        out.append((int(number.strip()), etag.strip()))
    return out or None


def escape_xml(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def policy_is_well_formed(text):
    try:
        policy = json.loads(text)
    except ValueError:
        return False
    if not isinstance(policy, dict) or policy.get("Version") != "1":
        return False
    statements = policy.get("Statement")
    if not isinstance(statements, list) or not statements:
        return False
    for statement in statements:
        if not isinstance(statement, dict) or statement.get("Effect") not in ("Allow", "Deny"):
            return False
        for field in ("Action", "Resource"):
            value = statement.get(field)
            values = [value] if isinstance(value, str) else value
            if not isinstance(values, list) or not values or not all(isinstance(v, str) and v for v in values):
                return False
    return True


def read_mode(directory):
    try:
        with open(os.path.join(directory, "sts_answer"), encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        return "normal"


# The cloud honours temporary credentials until they expire, whatever happens to one of its
# servers: the local store keeps those it issued beside its objects, so a restarted store
# still knows them (the venue hands the same credentials out again while they are fresh).
def credentials_file(opts):
    return os.path.join(opts.data, "sts_credentials.json") if opts.data else None


def save_credentials(opts, credentials):
    path = credentials_file(opts)
    if not path:
        return
    now = datetime.datetime.now(datetime.timezone.utc)
    live = {k: dict(v, expires=v["expires"].isoformat()) for k, v in credentials.items() if v["expires"] > now}
    os.makedirs(opts.data, exist_ok=True)
    # Live credentials are secrets: the file is created for this user alone.
    with open(os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
        json.dump(live, f)
    os.replace(path + ".tmp", path)


def load_credentials(opts):
    path = credentials_file(opts)
    try:
        with open(path, encoding="utf-8") as f:
            kept = json.load(f)
    except (TypeError, FileNotFoundError, ValueError):
        return {}
    now = datetime.datetime.now(datetime.timezone.utc)
    out = {}
    for key, v in kept.items():
        expires = datetime.datetime.fromisoformat(v["expires"])
        if expires > now:
            out[key] = dict(v, expires=expires, grants=[(list(a), list(r)) for a, r in v["grants"]])
    return out


def make_server(role, scheme, opts, recorder, context, shared, port=0):
    server = ThreadingHTTPServer((opts.host, port), Handler)
    server.daemon_threads = True
    server.role, server.scheme, server.opts, server.recorder = role, scheme, opts, recorder
    server.shared = shared
    server.lock = shared["lock"]
    server.nonces = shared["nonces"]
    server.issued = 0
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", help="PEM certificate: STS and a second OSS port also speak TLS")
    parser.add_argument("--key")
    parser.add_argument("--access-key-id", required=True)
    parser.add_argument("--access-key-secret-file", help="file holding the secret of the key pair "
                                                            "(default: $VENUE_OSS_ACCESS_KEY_SECRET)")
    parser.add_argument("--host", default="127.0.0.1", help="address the servers listen on")
    parser.add_argument("--bucket", required=True)
    parser.add_argument("--data", help="folder of the stored objects: makes this the local object store")
    parser.add_argument("--oss-port", type=int, default=0)
    parser.add_argument("--sts-port", type=int, default=0)
    parser.add_argument("--cors-origin", action="append",
                        help="origin pattern (* matches any text) allowed to use the store from a page; "
                             "default: http pages on loopback addresses")
    opts = parser.parse_args()
    if opts.access_key_secret_file:
        with open(opts.access_key_secret_file, encoding="utf-8") as f:
            opts.access_key_secret = f.read().strip()
    else:
        opts.access_key_secret = os.environ.get("VENUE_OSS_ACCESS_KEY_SECRET", "")
    if not opts.access_key_secret:
        parser.error("the key's secret is missing: --access-key-secret-file or VENUE_OSS_ACCESS_KEY_SECRET")
    if opts.data and not opts.cors_origin:
        opts.cors_origin = LOOPBACK_ORIGINS

    recorder = Recorder(opts.dir)
    # Both services see the same nonces and the credentials that STS issued.
    shared = {"lock": threading.Lock(), "nonces": set(), "credentials": load_credentials(opts),
              "store": Store(opts.data) if opts.data else None}
    servers = {
        "sts_http": make_server("sts", "http", opts, recorder, None, shared, opts.sts_port),
        "oss": make_server("oss", "http", opts, recorder, None, shared, opts.oss_port),
    }
    if opts.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(opts.cert, opts.key)
        servers["sts"] = make_server("sts", "https", opts, recorder, context, shared)
        servers["oss_tls"] = make_server("oss", "https", opts, recorder, context, shared)
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = {name: server.server_address[1] for name, server in servers.items()}
    tmp = os.path.join(opts.dir, "ports.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(ports, f)
    os.rename(tmp, os.path.join(opts.dir, "ports.json"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
