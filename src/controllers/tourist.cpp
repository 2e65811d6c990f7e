#include "controllers/tourist.h"

#include "http/page.h"
#include "logging/log.h"

namespace controllers {
namespace {

http::Answer servePage(const std::string& path) {
  auto page = http::RenderPage(path);
  if (!page) {
    LOG_ERROR("加载Home页面失败: ", page.error());
    return http::Answer::Error(404, "");
  }
  return std::move(*page);
}

}  // namespace

http::Answer Home() { return servePage("./view/html/tourist/index.html"); }

http::Answer ModelTest() { return servePage("./resources/webgl/index.html"); }

}  // namespace controllers
