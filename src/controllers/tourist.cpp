#include "controllers/tourist.h"

#include "base/template.h"
#include "http/answer.h"
#include "http/page.h"
#include "logging/log.h"

namespace controllers {
namespace {

http::Result servePage(http::Context& r, const std::string& path) {
  if (auto page = http::RenderPage(r.Writer, path); !page) {
    LOG_ERROR("加载Home页面失败: ", page.error());
    return {404, http::SerializeErrorData("")};
  }
  return {200, std::nullopt};
}

}  // namespace

http::Result Home(http::Context& r) { return servePage(r, "./view/html/tourist/index.html"); }

http::Result ModelTest(http::Context& r) { return servePage(r, "./resources/webgl/index.html"); }

}  // namespace controllers
