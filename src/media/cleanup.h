#pragma once
// Media a record no longer names are deleted from object storage, but only those in the
// folder of the exhibition's owner (DeleteAliOssFileAsync keeps and logs the others). Used by
// exhibition and exhibit editing alike; failures are logged there, never answered.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace media {

// Deletes what `before` named when `after` names something else (an empty url names none).
// The deletions go one after another, each awaited through object storage's threads, so a
// coroutine on an event loop never holds its thread while the cloud answers.
boost::asio::awaitable<void> DeleteReplacedAsync(std::string before, std::string after, uint64_t ownerUserId);
// Deletes the media that the old detail text names and the new one no longer does.
boost::asio::awaitable<void> DeleteDroppedDetailMediaAsync(std::string oldDetails, std::string newDetails,
                                                           uint64_t ownerUserId);
// An exhibit's picture, audio and detail media, after the exhibit is gone.
boost::asio::awaitable<void> DeleteExhibitMediaAsync(std::string url, std::string audio, std::string details,
                                                     uint64_t ownerUserId);

}  // namespace media
