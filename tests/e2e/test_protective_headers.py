"""The protective headers of every answer, and the page policy of HTML answers, end to end."""
import pytest
import requests

PLAIN = {"X-Content-Type-Options": "nosniff", "Referrer-Policy": "same-origin", "X-Frame-Options": "SAMEORIGIN"}


def policy_of(answer):
    """The Content-Security-Policy as {directive: [sources]}."""
    out = {}
    for part in answer.headers["Content-Security-Policy"].split(";"):
        words = part.split()
        if words:
            out[words[0]] = words[1:]
    return out


@pytest.mark.parametrize("method,path,status,kind", [
    ("GET", "/", 200, "text/html"),                                   # a page from a route
    ("GET", "/resources/webgl/index.html", 200, "text/html"),         # a page from the file tree
    ("GET", "/exhibitions", 200, "application/json"),                 # a JSON route
    ("POST", "/user/get_verification_code", 403, "application/json"),     # malformed JSON
    ("GET", "/view/css/tourist.css", 200, "text/css"),                # a static file
    ("GET", "/view/js/missing.js", 404, "text/plain"),                # a missing static file
    ("GET", "/view/css", 301, None),                                  # a redirect without a body
])
def test_every_answer_carries_the_header_set(venue, method, path, status, kind):
    r = requests.request(method, venue.url(path), data=b"{" if method == "POST" else None, allow_redirects=False)
    assert r.status_code == status
    if kind:
        assert r.headers["Content-Type"].startswith(kind)
    for name, value in PLAIN.items():
        assert r.headers.get(name) == value, name
    assert ("Content-Security-Policy" in r.headers) == (kind == "text/html")


def test_pages_allow_only_their_own_scripts_and_the_bucket(venue):
    policy = policy_of(requests.get(venue.url("/")))
    bucket = "https://venue-test.oss-cn-hangzhou.aliyuncs.com"
    assert policy == {
        "default-src": ["'self'"], "script-src": ["'self'"], "style-src": ["'self'"], "font-src": ["'self'"],
        "img-src": ["'self'", "blob:", "https:", bucket], "media-src": ["'self'", "https:", bucket], "connect-src": ["'self'", bucket],
        "object-src": ["'none'"], "base-uri": ["'self'"], "form-action": ["'self'"], "frame-ancestors": ["'self'"],
    }


@pytest.mark.parametrize("endpoint,origin", [
    ("https://oss-cn-shanghai.aliyuncs.com/", "https://media-b.oss-cn-shanghai.aliyuncs.com"),
    ("localhost:9000", "http://media-b.localhost:9000"),           # the local stand-in store
    ("http://127.0.0.1:9000", "http://127.0.0.1:9000"),            # an address: the bucket is in the path
])
def test_the_policy_names_the_buckets_browser_origin(venue_factory, endpoint, origin):
    v = venue_factory({"aliyun_oss": {"endpoint": endpoint, "bucket": "media-b"}})
    policy = policy_of(requests.get(v.url("/user/login")))
    for directive in ("img-src", "media-src", "connect-src"):
        assert policy[directive][-1] == origin, directive
