#pragma once
// Visitors' routes on one exhibit: its details, reactions and offers.
#include <cstdint>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "base/fields.h"
#include "controllers/common.h"
#include "http/answer.h"

namespace controllers {

using base::Field;

struct ExhibitOfferRequest {
  int64_t ID = 0;
  std::string UserName, Phone;
  int64_t Bid = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &ExhibitOfferRequest::ID}, Field{"username", &ExhibitOfferRequest::UserName},
                      Field{"phone", &ExhibitOfferRequest::Phone}, Field{"bid", &ExhibitOfferRequest::Bid}};
  }
};

// Read from database::PublicReads(), and Shareable for the configured seconds.
// On the connection's event loop, read from database::PublicReads().
boost::asio::awaitable<http::Answer> GetExhibitDetail(const http::Request& request, const IdRequest& req);
// The reactions raise the exhibit's counter and its exhibition's in one transaction, and an
// offer is stored, on the primary, on the connection's event loop.
boost::asio::awaitable<http::Answer> ExhibitLike(const IdRequest& req);
boost::asio::awaitable<http::Answer> ExhibitSendFlower(const IdRequest& req);
boost::asio::awaitable<http::Answer> ExhibitGiveApplause(const IdRequest& req);
boost::asio::awaitable<http::Answer> ExhibitOffer(const ExhibitOfferRequest& req);

}  // namespace controllers
