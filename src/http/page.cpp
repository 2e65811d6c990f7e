/*
 * Turns templates into page answers. RenderVisitorPage builds on RenderPage and only adds the
 * framable flag.
 */
#include "http/page.h"

namespace http {

Answer Page(const base::PageTemplate& page, const base::TemplateValue& data) {
  return Answer::Page(base::Render(page, data));
}

base::Expected<Answer> RenderPage(const std::string& path, const base::TemplateValue& data,
                                  const base::Partials& partials) {
  auto page = base::RenderFile(path, data, partials);
  if (!page) return std::unexpected(page.error());
  return Answer::Page(std::move(*page));
}

base::Expected<Answer> RenderVisitorPage(const std::string& path, const base::TemplateValue& data,
                                         const base::Partials& partials) {
  auto page = RenderPage(path, data, partials);
  // Only a page that rendered is marked; an error passes through exactly as RenderPage returned
  // it.
  if (page) page->framable = true;
  return page;
}

}  // namespace http
