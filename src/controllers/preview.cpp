#include "controllers/preview.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/file.h"
#include "controllers/setup.h"
#include "http/http.h"
#include "http/page.h"
#include "http/query.h"

namespace controllers {
namespace {

using base::HtmlEscape;
using base::TemplateValue;
using Object = TemplateValue::Object;
using List = TemplateValue::List;

constexpr size_t kDescriptionChars = 160;
// The size that link previews show best (Open Graph's large card).
constexpr int kPreviewWidth = 1200, kPreviewHeight = 630;

struct SiteTexts {
  std::string_view name, description;
};

SiteTexts textsOf(Lang lang) {
  if (lang == Lang::English)
    return {"Online Venue",
            "Walk through art exhibitions in your browser: opening ceremony, exhibition hall and studio."};
  return {"线上展厅", "在浏览器中漫步艺术展览：开幕式、展厅与演播厅。"};
}

// An address of this site: absolute when the public base address is set, else from the root.
std::string siteUrl(std::string_view path) { return Configured().publicBaseUrl + std::string(path); }

std::string withLang(std::string_view path, std::string_view code) {
  if (code.empty()) return std::string(path);
  return std::string(path) + (path.find('?') == std::string_view::npos ? "?" : "&") + "lang=" + std::string(code);
}

TemplateValue text(std::string_view s) { return {HtmlEscape(s)}; }

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The language of one Accept-Language entry ("en-GB", "zh", "zh-Hant-TW"), as the pages'
// script reads a browser's languages (web/src/shared/i18n.js); Auto for any other.
Lang langOfTag(std::string_view tag) {
  auto is = [&](std::string_view primary) {
    return startsWithFold(tag, primary) && (tag.size() == primary.size() || tag[primary.size()] == '-');
  };
  if (is("en")) return Lang::English;
  if (is("zh") || (tag.size() == 5 && startsWithFold(tag, "zh_cn"))) return Lang::Chinese;
  return Lang::Auto;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A q value ("0", "0.5", "1.000") in thousandths; 0 for anything else.
int weightOf(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return 0;
  int weight = (q[0] - '0') * 1000;
  if (q.size() > 1 && q[1] == '.') {
    int scale = 100;
    for (size_t i = 2; i < q.size() && scale > 0 && std::isdigit(static_cast<unsigned char>(q[i])); ++i, scale /= 10)
      weight += (q[i] - '0') * scale;
  }
  return std::min(weight, 1000);
}

// The first language of the browser's preferred ones (highest weight first, ties in the order
// sent) that the pages have; Auto when none.
Lang langOfBrowser(std::string_view acceptLanguage) {
  Lang best = Lang::Auto;
  int bestWeight = 0;  // thousandths
  while (!acceptLanguage.empty()) {
    size_t comma = acceptLanguage.find(',');
    std::string_view entry = acceptLanguage.substr(0, comma);
    acceptLanguage = comma == std::string_view::npos ? std::string_view{} : acceptLanguage.substr(comma + 1);
    size_t semicolon = entry.find(';');
    std::string_view tag = trimmed(entry.substr(0, semicolon));
    int weight = 1000;
    if (semicolon != std::string_view::npos) {
      std::string_view param = trimmed(entry.substr(semicolon + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        weight = weightOf(param.substr(2));
    }
    Lang lang = langOfTag(tag);
    if (lang != Lang::Auto && weight > bestWeight) best = lang, bestWeight = weight;
  }
  return best;
}

// A scene page's help line, written into its HTML so that it paints with the page's first
// content rather than after the room: the words for keys and mouse, for touch, and for touch on
// a narrow screen in the opening ceremony (its card takes the move pad's place). The same texts
// as the pages' dictionaries (web/src/shared/i18n) under scene.help, touch.help and
// touch.helpOpening, in the language the page's script will choose: the link's, else the
// browser's (Accept-Language), else Chinese. (A choice the visitor made on an earlier page and
// the browser keeps is the script's alone to see; the script then writes the line anew.)
void addSceneHelp(Object& o, Lang lang, std::string_view acceptLanguage) {
  if (lang == Lang::Auto) lang = langOfBrowser(acceptLanguage);
  bool english = lang == Lang::English;
  o.emplace_back("help_lang", text(english ? "en" : "zh-CN"));
  o.emplace_back(
      "help_keys",
      text(english ? "WASD / arrow keys to move · drag to look around · click the floor to "
                     "walk there · click a work for details · [ ] to step between works, "
                     "Enter to open"
                   : "WASD / 方向键 移动 · 拖动 环顾 · 点击地面 前往 · 点击作品 查看详情 · [ ] 切换作品，回车打开"));
  o.emplace_back("help_touch", text(english ? "Drag with one finger to look · tap the floor to walk there · tap a "
                                              "work to open it · hold the arrows at the bottom right to walk"
                                            : "单指拖动环顾 · 轻点地面前往 · 轻点作品查看 · 按住右下角的箭头行走"));
  o.emplace_back("help_touch_opening", text(english ? "Drag with one finger to look · tap the floor to walk there · "
                                                      "tap a work to open it"
                                                    : "单指拖动环顾 · 轻点地面前往 · 轻点作品查看"));
}

// The scripts a scene page's worker imports first (the scene kit's chunk: three.js, most of the
// page's bytes), named in the page's <head> so that their download starts while the HTML is
// parsed, not after the page's first script has started the worker and the worker has asked.
// The bundler writes their hashed addresses, one a line, into view/js/dist/scene-preload.txt at
// each build; an address of any other form is left out, and without the file the page names
// none (the worker asks for the kit as before).
void addScenePreloads(Object& o) {
  static constexpr std::string_view kChunks = "/view/js/dist/chunks/";
  List preloads;
  if (auto listed = base::ReadFile("./view/js/dist/scene-preload.txt")) {
    std::string_view rest = *listed;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = trimmed(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      std::string_view name = line.starts_with(kChunks) ? line.substr(kChunks.size()) : std::string_view{};
      bool plain = name.size() > 3 && name.ends_with(".js") && std::all_of(name.begin(), name.end(), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                   });
      if (plain && name.find("..") == std::string_view::npos) preloads.push_back({Object{{"href", text(line)}}});
    }
  }
  o.emplace_back("scene_preloads", TemplateValue{std::move(preloads)});
}

// The fields every visitor page carries, for the page at `path` (without a lang parameter).
Object common(std::string_view path, Lang lang, std::string_view title, std::string_view description) {
  std::string_view code = lang == Lang::English ? "en" : lang == Lang::Chinese ? "zh-CN" : "";
  Object o;
  o.emplace_back("title", text(title));
  o.emplace_back("description", text(description));
  o.emplace_back("site_name", text(textsOf(lang).name));
  o.emplace_back("canonical", text(siteUrl(withLang(path, code))));
  List alternates;
  static constexpr std::pair<std::string_view, std::string_view> kAlternates[] = {
      {"zh-CN", "zh-CN"}, {"en", "en"}, {"x-default", ""}};
  for (auto [hreflang, c] : kAlternates)
    alternates.push_back({Object{{"hreflang", text(hreflang)}, {"href", text(siteUrl(withLang(path, c)))}}});
  o.emplace_back("alternates", TemplateValue{std::move(alternates)});
  // og:url must be absolute: without a public base address it is left out.
  List url;
  if (!Configured().publicBaseUrl.empty()) url.push_back({Object{{"href", text(siteUrl(withLang(path, code)))}}});
  o.emplace_back("url", TemplateValue{std::move(url)});
  o.emplace_back("og_type", text("website"));
  o.emplace_back("locale", text(lang == Lang::English ? "en_US" : "zh_CN"));
  o.emplace_back("locale_alternate", text(lang == Lang::English ? "zh_CN" : "en_US"));
  o.emplace_back("media_origin", text(http::MediaBase()));
  return o;
}

void addPicture(Object& o, std::string_view source) {
  PreviewPicture p = source.empty() ? PreviewPicture{} : PreviewPictureOf(source);
  List image;
  if (!p.url.empty()) {
    Object picture{{"href", text(p.url)}};
    List size;
    if (p.width > 0)
      size.push_back({Object{{"width", text(std::to_string(p.width))}, {"height", text(std::to_string(p.height))}}});
    picture.emplace_back("size", TemplateValue{std::move(size)});
    image.push_back({std::move(picture)});
  }
  o.emplace_back("twitter_card", text(image.empty() ? "summary" : "summary_large_image"));
  o.emplace_back("image", TemplateValue{std::move(image)});
}

}  // namespace

Lang LangOf(std::string_view query) {
  auto lang = http::QueryFirst(http::ParseQueryString(query), "lang");
  if (lang == "en") return Lang::English;
  if (lang == "zh-CN") return Lang::Chinese;
  return Lang::Auto;
}

PreviewPicture PreviewPictureOf(std::string_view url) {
  const std::string& bucket = http::MediaBase();
  // An address that already carries a query is left as it is: its parameters are not ours.
  if (!bucket.empty() && url.starts_with(bucket + "/") && url.size() > bucket.size() + 1 &&
      url.find_first_of("?#") == std::string_view::npos) {
    // limit_0: a picture smaller than the card is enlarged, so the declared size always holds.
    return {std::string(url) + "?x-oss-process=image/resize,m_fill,w_1200,h_630,limit_0", kPreviewWidth,
            kPreviewHeight};
  }
  if (startsWithFold(url, "https://") || startsWithFold(url, "http://")) return {std::string(url)};
  if (url.starts_with("/") && !url.starts_with("//") && !Configured().publicBaseUrl.empty()) return {siteUrl(url)};
  return {};
}

std::string Summary(std::string_view in, size_t limit) {
  std::string flat;
  bool blank = false;
  for (char c : in) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') {
      blank = !flat.empty();
      continue;
    }
    if (blank) flat += ' ';
    blank = false;
    flat += c;
  }
  size_t chars = 0, i = 0;
  while (i < flat.size() && chars < limit) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    ++i;
    while (i < flat.size() && (static_cast<unsigned char>(flat[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  if (i >= flat.size()) return flat;
  flat.resize(i);
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  return flat + "…";
}

base::Expected<http::Answer> RenderWithPreview(const std::string& page, const TemplateValue& head) {
  auto tags = base::LoadTemplate("./view/html/preview_tags.html");
  if (!tags) return std::unexpected(tags.error());
  return http::RenderVisitorPage(page, head, {{"preview_tags", std::move(*tags)}});
}

TemplateValue SiteHead(std::string_view path, Lang lang) {
  SiteTexts site = textsOf(lang);
  Object o = common(path, lang, site.name, site.description);
  addPicture(o, "");
  return {std::move(o)};
}

TemplateValue ExhibitionHead(const models::Exhibition& e, const models::Exhibit* work, Lang lang,
                             std::string_view acceptLanguage) {
  std::string path = "/exhibition?id=" + std::to_string(e.ID);
  if (work) path += "&work=" + std::to_string(work->ID);
  SiteTexts site = textsOf(lang);
  if (!e.Published) {
    // Nothing of an exhibition that is not open to the public goes into a preview.
    Object o = common(path, lang, site.name, site.description);
    addPicture(o, "");
    o.emplace_back("noindex", TemplateValue{List{{Object{}}}});
    addSceneHelp(o, lang, acceptLanguage);
    addScenePreloads(o);
    return {std::move(o)};
  }
  std::string title = work ? (work->Title.empty() ? e.Title : work->Title + " · " + e.Title) : e.Title;
  if (title.empty()) title = std::string(site.name);
  std::string description = Summary(work ? work->Introduction : "", kDescriptionChars);
  if (description.empty()) description = Summary(e.Subtitle, kDescriptionChars);
  if (description.empty()) description = std::string(site.description);
  Object o = common(path, lang, title, description);
  addPicture(o, work && !work->Url.empty() ? work->Url : e.Cover);
  addSceneHelp(o, lang, acceptLanguage);
  addScenePreloads(o);
  return {std::move(o)};
}

}  // namespace controllers
