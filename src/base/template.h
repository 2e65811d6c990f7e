#pragma once
// Page and mail templates: files read and parsed anew at every use, rendered with at most
// one data value. Values are inserted as they are, without HTML escaping: a caller escapes
// what comes from a user before handing it over (HtmlEscape).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fields.h"

namespace base {

// A template's data: a text, a list, or an object of named values.
struct TemplateValue {
  using List = std::vector<TemplateValue>;
  using Object = std::vector<std::pair<std::string, TemplateValue>>;
  std::variant<std::monostate, std::string, List, Object> value;
};

template <class T>
TemplateValue ToTemplateValue(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(v)};
  } else if constexpr (std::is_integral_v<T>) {
    return {std::to_string(v)};
  } else if constexpr (Described<T>) {
    TemplateValue::Object object;
    ForEachField<T>([&](const auto& f) { object.emplace_back(std::string(f.key), ToTemplateValue(v.*(f.member))); });
    return {std::move(object)};
  } else {
    TemplateValue::List list;
    for (const auto& item : v) list.push_back(ToTemplateValue(item));
    return {std::move(list)};
  }
}

// A template file read and found valid; rendering it cannot fail.
struct PageTemplate {
  std::string text;
};

// Named templates that a template inserts with {{>name}}, rendered with the same data.
using Partials = std::vector<std::pair<std::string, PageTemplate>>;

// Reads the template file and checks that it parses.
base::Expected<PageTemplate> LoadTemplate(const std::string& path);
std::string Render(const PageTemplate& page, const TemplateValue& data = {}, const Partials& partials = {});

// Reads and parses the template file and renders it; an error when the file cannot be
// read or is not a valid template.
base::Expected<std::string> RenderFile(const std::string& path, const TemplateValue& data = {},
                                       const Partials& partials = {});

std::string HtmlEscape(std::string_view s);

}  // namespace base
