#include "controllers/tourist.h"

#include "base/coroutine_frames.h"
#include "controllers/preview.h"
#include "http/page.h"
#include "logging/log.h"

namespace controllers {
namespace {

http::Answer servePage(const std::string& path, const base::TemplateValue& head) {
  auto page = RenderWithPreview(path, head);
  if (!page) {
    LOG_ERROR("加载Home页面失败: ", page.error());
    return http::Answer::Error(404, "");
  }
  return std::move(*page);
}

}  // namespace

// Every path that no route claims gets the home page; its links name the home page itself.
BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> Home(const http::Request& request) {
  co_return servePage("./view/html/tourist/index.html", SiteHead("/", LangOf(request.rawQuery)));
}

boost::asio::awaitable<http::Answer> ModelTest(const http::Request& request) {
  co_return servePage("./resources/webgl/index.html", SiteHead("/test", LangOf(request.rawQuery)));
}
BASE_COROUTINE_FRAMES_END

}  // namespace controllers
