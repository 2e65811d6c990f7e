"""The local object store renders pictures as OSS does: `?x-oss-process=image/...` on a public GET.

Pages ask the store for smaller, cropped or re-encoded pictures with the published syntax, so
what the store answers here is what the cloud answers: sizes, colours where a crop lands, formats,
the info document, and the refusals with their codes. The pictures are generated with a known
pattern (four coloured quarters) so that where a crop or a resize lands can be checked.
"""
import io
import json

import pytest
import requests
from PIL import Image

from test_object_store import BUCKET, USER, Store, code

RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)


def quarters(width, height, fmt):
    """A picture whose quarters are red (top left), green, blue and white (bottom right)."""
    picture = Image.new("RGB", (width, height), WHITE)
    picture.paste(RED, (0, 0, width // 2, height // 2))
    picture.paste(GREEN, (width // 2, 0, width, height // 2))
    picture.paste(BLUE, (0, height // 2, width // 2, height))
    out = io.BytesIO()
    picture.save(out, fmt, **({"quality": 95} if fmt == "JPEG" else {}))
    return out.getvalue()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    s = Store(tmp_path_factory.mktemp("pictures"))
    for key, body, content_type in [("quarters.png", quarters(400, 300, "PNG"), "image/png"),
                                    ("quarters.jpg", quarters(1000, 500, "JPEG"), "image/jpeg"),
                                    ("notes.txt", b"not a picture", "text/plain")]:
        answer = s.call("PUT", "users/%d/covers/%s" % (USER, key), body=body, content_type=content_type)
        assert answer.status_code == 200, answer.text
    yield s
    s.stop()


def fetch(store, name, process, **headers):
    url = "%s/%s/users/%d/covers/%s" % (store.base, BUCKET, USER, name)
    return requests.get(url, params={"x-oss-process": process} if process is not None else None, headers=headers)


def near(colour, expected, slack=24):
    return all(abs(a - b) <= slack for a, b in zip(colour[:3], expected))


@pytest.mark.parametrize("name,process,size,content_type,colours", [
    # colours: (x, y) of the result -> colour there
    ("quarters.png", "image/resize,w_100", (100, 75), "image/png", {(10, 10): RED, (90, 70): WHITE}),
    ("quarters.png", "image/resize,h_150", (200, 150), "image/png", {(190, 10): GREEN}),
    ("quarters.png", "image/resize,w_100,h_100", (100, 75), "image/png", {}),
    ("quarters.png", "image/resize,m_lfit,l_200", (200, 150), "image/png", {}),
    ("quarters.png", "image/resize,s_150", (200, 150), "image/png", {}),
    ("quarters.png", "image/resize,p_50", (200, 150), "image/png", {(10, 140): BLUE}),
    ("quarters.png", "image/resize,m_fill,w_100,h_100", (100, 100), "image/png", {(5, 5): RED, (95, 95): WHITE}),
    ("quarters.png", "image/resize,m_fixed,w_50,h_60", (50, 60), "image/png", {(45, 5): GREEN}),
    ("quarters.png", "image/resize,m_pad,w_100,h_100,color_000000", (100, 100), "image/png",
     {(50, 5): (0, 0, 0), (5, 20): RED, (50, 95): (0, 0, 0)}),
    ("quarters.png", "image/resize,w_800", (400, 300), "image/png", {}),
    ("quarters.png", "image/resize,w_800,limit_0", (800, 600), "image/png", {}),
    ("quarters.png", "image/crop,x_200,y_0,w_200,h_150", (200, 150), "image/png", {(0, 0): GREEN, (199, 149): GREEN}),
    ("quarters.png", "image/crop,g_se,w_100,h_100", (100, 100), "image/png", {(0, 0): WHITE}),
    ("quarters.png", "image/crop,g_center,w_2,h_2", (2, 2), "image/png",
     {(0, 0): RED, (1, 0): GREEN, (0, 1): BLUE, (1, 1): WHITE}),
    ("quarters.png", "image/crop,x_350,y_10", (50, 290), "image/png", {(0, 0): GREEN, (0, 289): WHITE}),
    ("quarters.png", "image/format,webp", (400, 300), "image/webp", {(10, 10): RED}),
    ("quarters.png", "image/format,jpg", (400, 300), "image/jpeg", {(390, 290): WHITE}),
    ("quarters.png", "image/format,gif", (400, 300), "image/gif", {(390, 10): GREEN}),
    ("quarters.png", "image/format,bmp", (400, 300), "image/bmp", {(10, 290): BLUE}),
    ("quarters.jpg", "image/resize,w_500/quality,q_80", (500, 250), "image/jpeg", {(10, 10): RED}),
    ("quarters.jpg", "image/resize,w_200/crop,x_100,y_0,w_100,h_50/format,webp/quality,Q_90", (100, 50),
     "image/webp", {(5, 5): GREEN, (95, 45): GREEN}),
])
def test_renditions(store, name, process, size, content_type, colours):
    answer = fetch(store, name, process)
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == content_type
    picture = Image.open(io.BytesIO(answer.content)).convert("RGB")
    assert picture.size == size
    for (x, y), expected in colours.items():
        assert near(picture.getpixel((x, y)), expected), (process, (x, y), picture.getpixel((x, y)))


def test_info_quality_cache_and_cors(store):
    original = fetch(store, "quarters.jpg", None).content
    info = fetch(store, "quarters.jpg", "image/info")
    assert info.status_code == 200 and info.headers["Content-Type"].startswith("application/json")
    assert {k: v for k, v in json.loads(info.text).items() if k != "FrameCount"} == {
        "FileSize": {"value": str(len(original))}, "Format": {"value": "jpg"},
        "ImageHeight": {"value": "500"}, "ImageWidth": {"value": "1000"}}

    low, high = (fetch(store, "quarters.jpg", "image/quality,Q_%d" % q) for q in (10, 95))
    assert len(low.content) < len(high.content) * 0.8

    # Rendered once, kept on disk, and answered again from there with the same validator.
    first = fetch(store, "quarters.png", "image/resize,w_120", Origin="http://localhost:8080")
    assert first.headers["Access-Control-Allow-Origin"] == "http://localhost:8080"
    kept = list((store.data / "renditions").rglob("*"))
    assert any(p.is_file() for p in kept)
    again = fetch(store, "quarters.png", "image/resize,w_120", **{"If-None-Match": first.headers["ETag"]})
    assert again.status_code == 304

    # A changed object never answers with its old rendition.
    answer = store.call("PUT", "users/%d/covers/quarters.png" % USER, body=quarters(240, 240, "PNG"),
                        content_type="image/png")
    assert answer.status_code == 200
    assert Image.open(io.BytesIO(fetch(store, "quarters.png", "image/resize,w_120").content)).size == (120, 120)
    answer = store.call("PUT", "users/%d/covers/quarters.png" % USER, body=quarters(400, 300, "PNG"),
                        content_type="image/png")
    assert answer.status_code == 200


@pytest.mark.parametrize("name,process,status,error", [
    ("quarters.png", "image/resize,w_0", 400, "InvalidArgument"),
    ("quarters.png", "image/resize,w_16385", 400, "InvalidArgument"),
    ("quarters.png", "image/resize,s_0", 400, "InvalidArgument"),
    ("quarters.png", "image/resize,p_1001", 400, "InvalidArgument"),
    ("quarters.png", "image/resize,m_abc,w_100", 400, "InvalidArgument"),
    ("quarters.png", "image/resize,w_100,z_3", 400, "InvalidArgument"),
    ("quarters.png", "image/resize", 400, "MissingArgument"),
    ("quarters.png", "image/resize,m_fixed,w_5000,h_5000,limit_0", 400, "BadRequest"),
    ("quarters.png", "image/crop,x_400", 400, "BadRequest"),
    ("quarters.png", "image/crop,g_middle", 400, "InvalidArgument"),
    ("quarters.png", "image/format,dng", 400, "InvalidArgument"),
    ("quarters.png", "image/format", 400, "InvalidArgument"),
    ("quarters.png", "image/quality,q_101", 400, "InvalidArgument"),
    ("quarters.png", "image/slim,1", 400, "InvalidArgument"),
    ("quarters.png", "image/resize,w_100/info", 400, "InvalidArgument"),
    ("quarters.png", "video/snapshot,t_0", 400, "InvalidArgument"),
    ("notes.txt", "image/resize,w_100", 400, "BadRequest"),
    ("notes.txt", "image/info", 400, "BadRequest"),
    ("missing.png", "image/resize,w_100", 404, "NoSuchKey"),
])
def test_refusals(store, name, process, status, error):
    answer = fetch(store, name, process)
    assert (answer.status_code, code(answer)) == (status, error), answer.text
    assert answer.headers["Content-Type"] == "application/xml"
    assert "<Message>" in answer.text and "<RequestId>" in answer.text
