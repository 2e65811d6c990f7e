#include "media/cleanup.h"

#include <algorithm>
#include <string>
#include <vector>

#include "media/url_matcher.h"
#include "objectstore/aliyun.h"

namespace media {

void DeleteStored(std::string_view url, uint64_t ownerUserId) {
  if (!url.empty()) objectstore::DeleteAliOssFile(url, ownerUserId);
}

void DeleteReplaced(std::string_view before, std::string_view after, uint64_t ownerUserId) {
  if (before != after) DeleteStored(before, ownerUserId);
}

void DeleteDetailMedia(std::string_view details, uint64_t ownerUserId) {
  for (const std::string& url : FindUrls(details)) objectstore::DeleteAliOssFile(url, ownerUserId);
}

void DeleteDroppedDetailMedia(std::string_view oldDetails, std::string_view newDetails, uint64_t ownerUserId) {
  std::vector<std::string> kept = FindUrls(newDetails);
  for (const std::string& url : FindUrls(oldDetails)) {
    if (std::find(kept.begin(), kept.end(), url) == kept.end()) objectstore::DeleteAliOssFile(url, ownerUserId);
  }
}

void DeleteExhibitMedia(std::string_view url, std::string_view audio, std::string_view details, uint64_t ownerUserId) {
  DeleteStored(url, ownerUserId);
  DeleteStored(audio, ownerUserId);
  DeleteDetailMedia(details, ownerUserId);
}

}  // namespace media
