#pragma once
// Pages: templates (base/template.h) rendered into a response.
#include <string>

#include "base/error.h"
#include "base/template.h"
#include "http/http.h"

namespace http {

// Writes the rendered page into the response (status 200, type from its first bytes).
void WritePage(ResponseWriter* writer, const base::PageTemplate& page, const base::TemplateValue& data = {});

// Renders the template file straight into the response (status 200, type from its first
// bytes); an error, with nothing written, when the file cannot be read or parsed.
base::Expected<void> RenderPage(ResponseWriter* writer, const std::string& path, const base::TemplateValue& data = {});

}  // namespace http
