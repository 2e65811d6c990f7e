#pragma once
// The one shape of a visitor's reaction (a like, a flower, applause), to an exhibition or to
// one of its exhibits, on the connection's event loop.
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/answer.h"
#include "models/exhibition.h"

namespace controllers {

// Raises the counters of a reaction to the exhibition it is given (one statement, or one
// transaction with its exhibit's) and yields the new count answered.
using RaiseCounters =
    std::function<boost::asio::awaitable<base::Expected<int64_t>>(const models::Exhibition& exhibition)>;

// Reads the live exhibition from the primary, raises the counters and answers the new count;
// a count is answered only when it was stored. Every failure answers 400 with `failure`;
// one of `raise` logs `raiseLog` (one verb: the cause). Arguments outlive the await.
boost::asio::awaitable<http::Answer> React(int64_t exhibitionId, const RaiseCounters& raise, std::string_view raiseLog,
                                           std::string_view failure);

}  // namespace controllers
