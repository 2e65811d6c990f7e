#include "http/page.h"

namespace http {

void WritePage(ResponseWriter* writer, const base::PageTemplate& page, const base::TemplateValue& data) {
  writer->Write(base::Render(page, data));
}

base::Expected<void> RenderPage(ResponseWriter* writer, const std::string& path, const base::TemplateValue& data) {
  auto page = base::RenderFile(path, data);
  if (!page) return std::unexpected(page.error());
  writer->Write(*page);
  return {};
}

}  // namespace http
