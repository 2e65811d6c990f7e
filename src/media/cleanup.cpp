/*
 * Turns a record's old and new media into deletions in object storage: single urls are compared
 * whole, and detail texts are scanned with FindUrls and compared as lists. Each deletion is
 * awaited before the next starts, and its result is discarded, so one failure neither stops the
 * others nor reaches the caller.
 */
#include "media/cleanup.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/coroutine_frames.h"
#include "media/url_matcher.h"
#include "objectstore/aliyun.h"

namespace media {

BASE_COROUTINE_FRAMES_BEGIN
namespace {

// An empty url names no media, so nothing is sent to object storage for it.
boost::asio::awaitable<void> deleteStoredAsync(std::string url, uint64_t ownerUserId) {
  if (!url.empty()) (void)co_await objectstore::DeleteAliOssFileAsync(std::move(url), ownerUserId);
}

}  // namespace

boost::asio::awaitable<void> DeleteReplacedAsync(std::string before, std::string after, uint64_t ownerUserId) {
  if (before != after) co_await deleteStoredAsync(std::move(before), ownerUserId);
}

boost::asio::awaitable<void> DeleteDroppedDetailMediaAsync(std::string oldDetails, std::string newDetails,
                                                           uint64_t ownerUserId) {
  // Both lists named: GCC 12 ends a temporary range too early in a coroutine.
  std::vector<std::string> kept = FindUrls(newDetails), old = FindUrls(oldDetails);
  for (std::string& url : old) {
    // An old url is deleted only when the new text names it nowhere: with old a.png and b.png and
    // new b.png, only a.png is deleted.
    if (std::find(kept.begin(), kept.end(), url) == kept.end())
      (void)co_await objectstore::DeleteAliOssFileAsync(std::move(url), ownerUserId);
  }
}

boost::asio::awaitable<void> DeleteExhibitMediaAsync(std::string url, std::string audio, std::string details,
                                                     uint64_t ownerUserId) {
  co_await deleteStoredAsync(std::move(url), ownerUserId);
  co_await deleteStoredAsync(std::move(audio), ownerUserId);
  std::vector<std::string> found = FindUrls(details);  // named, as above
  for (std::string& one : found) (void)co_await objectstore::DeleteAliOssFileAsync(std::move(one), ownerUserId);
}
BASE_COROUTINE_FRAMES_END

}  // namespace media
