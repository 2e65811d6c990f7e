"""What a link shows before any script runs: the head tags of the home and scene pages, and which
pages other sites may frame."""
import html.parser
import pathlib
import re

import pytest
import requests

from conftest import Sql, seed_exhibit, seed_exhibition

PLAIN_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

BUCKET = "https://venue-test.oss-cn-hangzhou.aliyuncs.com"
RENDITION = "?x-oss-process=image/resize,m_fill,w_1200,h_630,limit_0"
SITE = {"title": "线上展厅", "description": "在浏览器中漫步艺术展览：开幕式、展厅与演播厅。"}
HOSTILE = "\"<>&' <script>alert(1)</script>"


class Head(html.parser.HTMLParser):
    """The tags of a page's <head>, as the parser (and so a preview fetcher) reads them."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.meta, self.links, self.title, self._in_title, self.raw = {}, [], None, False, text
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "meta" and ("property" in a or "name" in a):
            self.meta[a.get("property") or a.get("name")] = a.get("content")
        elif tag == "link":
            self.links.append(a)
        elif tag == "title":
            self._in_title, self.title = True, ""

    def handle_endtag(self, tag):
        if tag == "title":
            self._in_title = False

    def handle_data(self, data):
        if self._in_title:
            self.title += data

    def link(self, rel, hreflang=None):
        found = [l["href"] for l in self.links if l.get("rel") == rel and l.get("hreflang") == hreflang]
        assert len(found) <= 1
        return found[0] if found else None


@pytest.fixture(scope="module")
def venue(db_venue_factory):
    return db_venue_factory()


@pytest.fixture(scope="module")
def seeded(venue):
    db = venue.db
    ids = {}
    ids["open"] = seed_exhibition(db, title="春日花鸟", subtitle="  宋人小品\n二十幅  ",
                                  cover=BUCKET + "/users/1/cover.png")
    ids["plain"] = seed_exhibition(db, title="无题", subtitle="", cover="https://pictures.example/c.jpg")
    ids["hostile"] = seed_exhibition(db, title=HOSTILE, subtitle=HOSTILE, cover="")
    ids["draft"] = seed_exhibition(db, title="未公开的展览", subtitle="秘密", published=False,
                                   cover=BUCKET + "/users/1/d.png")
    ids["work"] = seed_exhibit(db, ids["open"], title="蝶恋花", introduction="花" * 200,
                               url=BUCKET + "/users/1/w.png")
    ids["far_work"] = seed_exhibit(db, ids["open"], title="远山", introduction="", url="https://pictures.example/w.jpg")
    ids["foreign"] = seed_exhibit(db, ids["plain"], title="别处的作品")
    ids["deleted"] = seed_exhibit(db, ids["open"], title="已删除", deleted_at=Sql("NOW(3)"))
    return ids


def head_of(venue, path, **kw):
    resp = requests.get(venue.url(path), timeout=30, **kw)
    assert resp.status_code == 200, resp.text
    return Head(resp.text)


def base(venue):
    return venue.url("")


# name, path (ids filled in), title, description, og:image, its size, robots
CASES = [
    ("exhibition", "/exhibition?id={open}", "春日花鸟", "宋人小品 二十幅", BUCKET + "/users/1/cover.png" + RENDITION,
     ("1200", "630"), None),
    ("room chosen", "/exhibition?id={open}&enter=1", "春日花鸟", "宋人小品 二十幅",
     BUCKET + "/users/1/cover.png" + RENDITION, ("1200", "630"), None),
    ("other host", "/exhibition?id={plain}", "无题", SITE["description"], "https://pictures.example/c.jpg", None, None),
    ("work", "/exhibition?id={open}&work={work}", "蝶恋花 · 春日花鸟", "花" * 160 + "…",
     BUCKET + "/users/1/w.png" + RENDITION, ("1200", "630"), None),
    ("work elsewhere", "/exhibition?id={open}&work={far_work}", "远山 · 春日花鸟", "宋人小品 二十幅",
     "https://pictures.example/w.jpg", None, None),
    ("foreign work", "/exhibition?id={open}&work={foreign}", "春日花鸟", "宋人小品 二十幅",
     BUCKET + "/users/1/cover.png" + RENDITION, ("1200", "630"), None),
    ("deleted work", "/exhibition?id={open}&work={deleted}", "春日花鸟", "宋人小品 二十幅",
     BUCKET + "/users/1/cover.png" + RENDITION, ("1200", "630"), None),
    ("unknown work", "/exhibition?id={open}&work=99999999", "春日花鸟", "宋人小品 二十幅",
     BUCKET + "/users/1/cover.png" + RENDITION, ("1200", "630"), None),
    ("work not a number", "/exhibition?id={open}&work=abc", "春日花鸟", "宋人小品 二十幅",
     BUCKET + "/users/1/cover.png" + RENDITION, ("1200", "630"), None),
    ("hostile", "/exhibition?id={hostile}", HOSTILE, HOSTILE, None, None, None),
    ("unpublished", "/exhibition?id={draft}", SITE["title"], SITE["description"], None, None, "noindex"),
    ("home", "/", SITE["title"], SITE["description"], None, None, None),
]


@pytest.mark.parametrize("name, path, title, description, image, size, robots", CASES, ids=[c[0] for c in CASES])
def test_preview_tags(venue, seeded, name, path, title, description, image, size, robots):
    path = path.format(**seeded)
    h = head_of(venue, path)
    assert (h.title, h.meta["og:title"], h.meta["twitter:title"]) == (title, title, title)
    assert (h.meta["description"], h.meta["og:description"]) == (description, description)
    assert h.meta.get("og:image") == image
    assert (h.meta.get("og:image:width"), h.meta.get("og:image:height")) == (size or (None, None))
    assert h.meta["twitter:card"] == ("summary_large_image" if image else "summary")
    assert h.meta.get("robots") == robots
    assert (h.meta["og:type"], h.meta["og:locale"], h.meta["og:site_name"]) == ("website", "zh_CN", "线上展厅")
    assert h.meta["venue-media-origin"] == BUCKET
    # The page's own address names the exhibition and the work it describes, nothing more.
    own = "/" if name == "home" else "/exhibition?id=%s" % re.search(r"id=(\d+)", path).group(1)
    if name in ("work", "work elsewhere"):
        own += "&work=%s" % re.search(r"work=(\d+)", path).group(1)
    assert h.link("canonical") == h.meta["og:url"] == base(venue) + own
    assert [h.link("alternate", lang) for lang in ("zh-CN", "en", "x-default")] == [
        base(venue) + own + ("&" if "?" in own else "?") + "lang=zh-CN",
        base(venue) + own + ("&" if "?" in own else "?") + "lang=en", base(venue) + own]


def test_hostile_title_stays_text(venue, seeded):
    text = requests.get(venue.url("/exhibition?id=%d" % seeded["hostile"]), timeout=30).text
    head = text.split("</head>")[0]
    assert "<script>alert" not in head and '"<>' not in head
    assert "&#34;&lt;&gt;&amp;&#39; &lt;script&gt;" in head


def test_unpublished_tells_nothing_of_itself(venue, seeded):
    text = requests.get(venue.url("/exhibition?id=%d" % seeded["draft"]), timeout=30).text
    assert "未公开" not in text and "秘密" not in text and "/users/1/d.png" not in text


def test_languages_and_addresses_from_the_setting_not_the_host(venue, seeded):
    h = head_of(venue, "/exhibition?id=%d&lang=en" % seeded["open"], headers={"Host": "evil.example"})
    assert h.meta["og:locale"] == "en_US" and h.meta["og:locale:alternate"] == "zh_CN"
    assert h.link("canonical") == h.meta["og:url"] == base(venue) + "/exhibition?id=%d&lang=en" % seeded["open"]
    assert "evil.example" not in h.raw
    home = head_of(venue, "/?lang=en")
    assert (home.title, home.meta["og:locale"]) == ("Online Venue", "en_US")
    # The catch-all home page names the home page, never the path it was reached by.
    assert head_of(venue, "/no/such/page").link("canonical") == base(venue) + "/"


def test_without_a_public_address_links_are_relative(db_venue_factory, seeded):
    v = db_venue_factory(overrides={"others": {"public_base_url": ""}}, name="relative")
    h = head_of(v, "/exhibition?id=%d" % seeded["open"])
    assert h.link("canonical") == "/exhibition?id=%d" % seeded["open"]
    assert "og:url" not in h.meta and h.meta["og:image"] == BUCKET + "/users/1/cover.png" + RENDITION


@pytest.mark.parametrize("endpoint, media", [
    ("localhost:9000", "http://venue-test.localhost:9000"),
    ("http://127.0.0.1:9000", "http://127.0.0.1:9000/venue-test"),   # an address: the bucket is in the path
])
def test_every_visitor_page_names_the_bucket(venue_factory, endpoint, media):
    v = venue_factory({"aliyun_oss": {"endpoint": endpoint}})
    for path in ("/", "/test"):
        assert head_of(v, path).meta["venue-media-origin"] == media, path


# ---------------------------------------------------------------- framing

ORIGINS = ["http://127.0.0.1:9", "https://gallery.example"]
VISITOR = ["/", "/test", "/exhibition?id={open}", "/resources/webgl/index.html", "/view/html/tourist/index.html",
           "/view/css/tourist.css", "/no/such/page"]
CONSOLE = ["/user/login", "/manage/dashboard", "/view/html/login.html", "/exhibitions", "/exhibition?id=999999"]


def framing(resp):
    policy = resp.headers.get("Content-Security-Policy", "")
    m = re.search(r"frame-ancestors ([^;]*)", policy)
    return resp.headers.get("X-Frame-Options"), m and m.group(1).split()


@pytest.mark.parametrize("origins", [[], ORIGINS], ids=["none", "listed"])
def test_who_may_frame_which_page(db_venue_factory, seeded, origins):
    v = db_venue_factory(overrides={"app": {"frame_ancestors": origins + ["HTTPS://Gallery.Example/"]
                                            if origins else []}}, name="frames%d" % len(origins))
    for path in VISITOR + CONSOLE:
        resp = requests.get(v.url(path.format(**seeded)), timeout=30, allow_redirects=False)
        html_answer = resp.headers.get("Content-Type", "").startswith("text/html")
        xfo, ancestors = framing(resp)
        if origins and path in VISITOR:
            assert xfo is None, path
            assert ancestors == (["'self'"] + ORIGINS + ["https://gallery.example"] if html_answer else None), path
        else:
            assert xfo == "SAMEORIGIN", path
            assert ancestors == (["'self'"] if html_answer else None), path


@pytest.mark.parametrize("setting, value", [
    ("app.frame_ancestors", ["https://gallery.example/page"]),
    ("app.frame_ancestors", ["*"]),
    ("app.frame_ancestors", ["gallery.example"]),
    ("app.frame_ancestors", ["https://gallery.example; script-src *"]),
    ("app.frame_ancestors", ["ftp://gallery.example"]),
    ("app.frame_ancestors", ["https://gallery.example:99999"]),
    ("others.public_base_url", "https://venue.example.com/venue?x=1"),
])
def test_settings_that_are_not_origins_stop_the_start(venue_factory, setting, value):
    section, key = setting.split(".")
    v = venue_factory({section: {key: value}}, wait=False)
    assert v.wait_exit() == 1
    shown = value[0] if isinstance(value, list) else value
    assert re.fullmatch(PLAIN_PREFIX + re.escape('解析配置文件失败: %s: "%s" is not an origin' % (setting, shown))
                        + r".*\n", v.stderr_text()), v.stderr_text()


def dictionary(lang):
    """The pages' words in one language, as web/src/shared/i18n writes them."""
    source = (pathlib.Path(__file__).resolve().parents[2] / "web/src/shared/i18n" / f"{lang}.js").read_text("utf-8")
    return {k: v.replace("\\'", "'") for k, v in re.findall(r"^\s*'([\w.]+)': '((?:[^'\\]|\\.)*)',", source, re.M)}


class HelpLine(html.parser.HTMLParser):
    """The words of the scene page's help line (p#scene-help), by the class of each span."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.words, self.lang, self._in_help, self._span = {}, None, False, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "p" and a.get("id") == "scene-help":
            self._in_help, self.lang = True, a.get("lang")
        elif tag == "span" and self._in_help:
            self._span = (a.get("class"), a.get("data-i18n"))
            self.words[self._span] = ""

    def handle_endtag(self, tag):
        if tag == "span":
            self._span = None
        elif tag == "p":
            self._in_help = False

    def handle_data(self, data):
        if self._span:
            self.words[self._span] += data


# The language the page's script would choose (web/src/shared/i18n.js): the link's, else the
# first of the browser's languages that the pages have, else Chinese.
@pytest.mark.parametrize("query,accept,lang", [
    ("", None, "zh-CN"),
    ("&lang=zh-CN", None, "zh-CN"),
    ("&lang=en", None, "en"),
    ("", "en-US,en;q=0.9", "en"),
    ("", "fr-FR, de;q=0.9, EN-gb;q=0.8, zh;q=0.7", "en"),
    ("", "zh-TW,zh;q=0.9,en;q=0.8", "zh-CN"),
    ("", "fr, enx;q=0.9, de", "zh-CN"),
    ("", "en;q=0, zh-CN;q=0.5", "zh-CN"),
    ("", "zh;q=0.4, en;q=0.8", "en"),
    ("&lang=zh-CN", "en-US,en;q=0.9", "zh-CN"),
    ("&lang=en", "zh-CN", "en"),
])
@pytest.mark.parametrize("enter,spans", [
    ("", {("help-keys", "scene.help"), ("help-touch", "touch.help"), ("help-touch-opening", "touch.helpOpening")}),
    ("&enter=1", {("help-keys", "scene.help"), ("help-touch", "touch.help")}),
])
def test_the_scene_pages_help_line_is_in_its_html_in_the_dictionarys_words(venue, seeded, query, accept, lang, enter,
                                                                            spans):
    headers = {"Accept-Language": accept} if accept else {}
    resp = requests.get(venue.url(f"/exhibition?id={seeded['open']}{enter}{query}"), headers=headers, timeout=30)
    assert resp.status_code == 200
    line = HelpLine(resp.text)
    assert line.lang == lang
    # A shared cache must not hand one browser's language to another.
    assert ("Accept-Language" in resp.headers.get("Vary", "")) == ("lang=" not in query)
    assert set(line.words) == spans
    said = dictionary(lang)
    for (_, key), text in line.words.items():
        assert text == said[key], key


def test_scene_page_names_the_chunks_its_room_waits_for(venue, seeded):
    """The build lists the chunks a scene page's room waits for (the scene kit's first); the page
    names each in its head, so that their downloads start while the HTML is parsed. A line of any
    other form (another folder, a way out of it, a query, markup) is left out, and without the
    list the page names none."""
    listed = venue.workdir / "view/js/dist/scene-preload.txt"
    built = listed.read_text() if listed.exists() else None
    kept = ["/view/js/dist/chunks/scene-kit-AB12CD34.js", "/view/js/dist/chunks/chunk-EF56GH78.js"]
    refused = ["/view/js/dist/chunks/../../../../config/config.json", "/view/js/dist/chunks/a\"><script>.js",
               "https://elsewhere.example/view/js/dist/chunks/x.js", "/view/js/dist/chunks/x.js?a=1",
               "/view/js/dist/scene.js", "/view/js/dist/chunks/", "/view/js/dist/chunks/x.css", ""]

    def preloads(path):
        resp = requests.get(venue.url(path.format(**seeded)), timeout=30)
        assert resp.status_code == 200
        links = [l for l in Head(resp.text).links if l.get("rel") == "preload"]
        assert all(l.get("as") == "script" and "crossorigin" in l for l in links), links
        return [l["href"] for l in links]

    try:
        listed.write_text("\n".join([kept[0], *refused, kept[1]]) + "\n")
        for path in ("/exhibition?id={open}", "/exhibition?id={open}&enter=1", "/exhibition?id={draft}"):
            assert preloads(path) == kept, path
        assert preloads("/") == []
        listed.unlink()
        assert preloads("/exhibition?id={open}") == []
    finally:
        if built is not None:
            listed.write_text(built)
