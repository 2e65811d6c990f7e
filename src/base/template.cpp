/*
 * Turns TemplateValue trees into the mustache library's data and renders templates with it.
 * LoadTemplate reads a file and parses it once only to reject invalid text, while Render parses
 * the kept text again at every call. RenderFile chains the two, so a file error or parse error
 * comes back as an error.
 */
#include "base/template.h"

#include <kainjow/mustache.hpp>

#include "base/file.h"

namespace base {
namespace {

using Data = kainjow::mustache::data;

Data toData(const TemplateValue& v) {
  return std::visit(
      [](const auto& x) -> Data {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          // An empty value becomes an empty object, so rendering with default data can still take
          // partials.
          return Data(Data::type::object);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return Data(x);
        } else if constexpr (std::is_same_v<X, TemplateValue::List>) {
          Data list(Data::type::list);
          for (const auto& item : x) list.push_back(toData(item));
          return list;
        } else {
          Data object(Data::type::object);
          for (const auto& [k, item] : x) object.set(k, toData(item));
          return object;
        }
      },
      v.value);
}

}  // namespace

base::Expected<PageTemplate> LoadTemplate(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  kainjow::mustache::mustache tmpl(*text);
  if (!tmpl.is_valid()) return base::Fail("template " + path + ": " + tmpl.error_message());
  return PageTemplate{std::move(*text)};
}

std::string Render(const PageTemplate& page, const TemplateValue& data, const Partials& partials) {
  kainjow::mustache::mustache tmpl(page.text);
  // The identity escape makes {{x}} insert text unchanged; callers escape user text themselves.
  tmpl.set_custom_escape([](const std::string& s) { return s; });
  Data context = toData(data);
  // Partials become named entries of the root object, so a string or list root gets none.
  if (context.is_object())
    for (const auto& [name, part] : partials)
      context.set(name, kainjow::mustache::partial([&text = part.text] { return text; }));
  return tmpl.render(context);
}

base::Expected<std::string> RenderFile(const std::string& path, const TemplateValue& data, const Partials& partials) {
  auto page = LoadTemplate(path);
  if (!page) return std::unexpected(page.error());
  return Render(*page, data, partials);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Both quote kinds are escaped, so the output also fits an attribute quoted with either.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace base
