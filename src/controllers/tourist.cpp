#include "controllers/tourist.h"

#include "logging/log.h"
#include "utils/net.h"
#include "utils/page.h"

namespace controllers {
namespace {

base::Result servePage(base::Router& r, const std::string& path) {
  if (auto page = utils::RenderPage(r.Writer, path); !page) {
    LOG_ERROR("加载Home页面失败: ", page.error());
    return {404, utils::SerializeErrorData("")};
  }
  return {200, std::nullopt};
}

}  // namespace

base::Result Home(base::Router& r) { return servePage(r, "./view/html/tourist/index.html"); }

base::Result ModelTest(base::Router& r) { return servePage(r, "./resources/webgl/index.html"); }

}  // namespace controllers
