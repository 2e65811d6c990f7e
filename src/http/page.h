#pragma once
// Pages: templates (base/template.h) rendered into an answer.
#include <string>

#include "base/error.h"
#include "base/template.h"
#include "http/answer.h"

namespace http {

// The rendered page as an answer (status 200, type from its first bytes).
Answer Page(const base::PageTemplate& page, const base::TemplateValue& data = {});

// The template file rendered as an answer; an error when the file cannot be read or parsed.
base::Expected<Answer> RenderPage(const std::string& path, const base::TemplateValue& data = {},
                                  const base::Partials& partials = {});

// The same for a visitor page, which the configured origins may frame (ResponseWriter::AllowFraming).
base::Expected<Answer> RenderVisitorPage(const std::string& path, const base::TemplateValue& data = {},
                                         const base::Partials& partials = {});

}  // namespace http
