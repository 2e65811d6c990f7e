/*
 * Runs one visitor reaction: loads the exhibition, hands it to the caller's raising coroutine and
 * answers the count that coroutine yields as a CountResponse. A failed load or raise answers 400
 * with the caller's text.
 */
#include "controllers/reaction.h"

#include "controllers/common.h"
#include "logging/log.h"

namespace controllers {

boost::asio::awaitable<http::Answer> React(int64_t exhibitionId, const RaiseCounters& raise, std::string_view raiseLog,
                                           std::string_view failure) {
  auto exhibition = co_await models::GetExhibitionAsync(exhibitionId);
  if (!exhibition) {
    LOG_ERRORF("数据库获取展览失败: %v\n", exhibition.error());
    co_return http::Answer::Error(400, failure);
  }
  auto raised = co_await raise(*exhibition);
  if (!raised) {
    // `raiseLog` becomes the format at run time, so it must take exactly one argument: the raise's
    // error.
    LOG_ERRORF(logging::RuntimeFormat{raiseLog}, raised.error());
    co_return http::Answer::Error(400, failure);
  }
  co_return http::Answer::Of(CountResponse{*raised});
}

}  // namespace controllers
