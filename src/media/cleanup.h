#pragma once
// Media a record no longer names are deleted from object storage, but only those in the
// folder of the exhibition's owner (DeleteAliOssFile keeps and logs the others). Used by
// exhibition and exhibit editing alike; failures are logged there, never answered.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace media {

// Deletes the object `url` names; an empty url names none.
void DeleteStored(std::string_view url, uint64_t ownerUserId);

// Deletes what `before` named when `after` names something else.
void DeleteReplaced(std::string_view before, std::string_view after, uint64_t ownerUserId);

// Deletes every medium that an exhibit's detail text names.
void DeleteDetailMedia(std::string_view details, uint64_t ownerUserId);

// Deletes the media that the old detail text names and the new one no longer does.
void DeleteDroppedDetailMedia(std::string_view oldDetails, std::string_view newDetails, uint64_t ownerUserId);

// An exhibit's picture, audio and detail media, after the exhibit is gone.
void DeleteExhibitMedia(std::string_view url, std::string_view audio, std::string_view details, uint64_t ownerUserId);

// The same deletions for a coroutine on an event loop, one after another as above (the same
// requests and log lines), each awaited through object storage's threads.
boost::asio::awaitable<void> DeleteReplacedAsync(std::string before, std::string after, uint64_t ownerUserId);
boost::asio::awaitable<void> DeleteDroppedDetailMediaAsync(std::string oldDetails, std::string newDetails,
                                                           uint64_t ownerUserId);
boost::asio::awaitable<void> DeleteExhibitMediaAsync(std::string url, std::string audio, std::string details,
                                                     uint64_t ownerUserId);

}  // namespace media
