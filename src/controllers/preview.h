#pragma once
// What a visitor page's <head> says about itself: the title, description, canonical and
// language links, and the preview tags (Open Graph, Twitter card) that chats and social sites
// read from the raw HTML; also the bucket's public address, for the page's own scripts. Every
// value is escaped for HTML here, since the page templates insert values as they are.
#include <string>
#include <string_view>

#include "base/template.h"
#include "http/answer.h"
#include "models/exhibit.h"
#include "models/exhibition.h"

namespace controllers {

// The languages a page is offered in; Auto when the link names none (the page then chooses).
enum class Lang { Auto, Chinese, English };
Lang LangOf(std::string_view query);

// The site's own tags, for the page at `path` (a path of this site, "/" for the home page).
base::TemplateValue SiteHead(std::string_view path, Lang lang);

// The tags of an exhibition's scene page; with `work` (one of its live exhibits) they describe
// that work. An exhibition that is not published gets the site's tags and noindex. The page's
// help line is in `lang`, or when that is Auto in the browser's language (`acceptLanguage`, the
// request's field) where the pages have it. The page also names the chunks its room waits for
// (view/js/dist/scene-preload.txt, written by the bundler), to be downloaded at once.
base::TemplateValue ExhibitionHead(const models::Exhibition& e, const models::Exhibit* work, Lang lang,
                                   std::string_view acceptLanguage = {});

// A visitor page rendered with its head's tags (SiteHead, ExhibitionHead), which every such
// page inserts with {{>preview_tags}} from one template of their own; an error when either
// template cannot be read or parsed.
base::Expected<http::Answer> RenderWithPreview(const std::string& page, const base::TemplateValue& head);

// The picture a preview shows for `url`: pictures on the bucket through the store's image
// processing at 1,200 x 630 (sizes known), others as they are (sizes unknown); empty when the
// address cannot be made absolute.
struct PreviewPicture {
  std::string url;
  int width = 0, height = 0;
};
PreviewPicture PreviewPictureOf(std::string_view url);

// `text` with runs of white space made single blanks, cut to at most `limit` characters
// (code points, never inside one), with "…" where it was cut.
std::string Summary(std::string_view text, size_t limit);

}  // namespace controllers
