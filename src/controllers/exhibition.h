#pragma once
// Visitors' routes on exhibitions: the listings, entering one, its rooms, and reactions.
#include <cstdint>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "base/fields.h"
#include "controllers/common.h"
#include "http/answer.h"

namespace controllers {

using base::Field;

struct ExhibitionsRequest {
  int64_t Type = 0;
  static constexpr auto Fields() { return std::tuple{Field{"type", &ExhibitionsRequest::Type}}; }
};

struct MoreExhibitionsRequest {
  int64_t Type = 0, Filter = 0, StateFilter = 0, Page = 0, PageSize = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"type", &MoreExhibitionsRequest::Type}, Field{"filter", &MoreExhibitionsRequest::Filter},
                      Field{"state_filter", &MoreExhibitionsRequest::StateFilter},
                      Field{"page", &MoreExhibitionsRequest::Page},
                      Field{"page_size", &MoreExhibitionsRequest::PageSize}};
  }
};

struct GotoExhibitionRequest {
  int64_t ID = 0, Enter = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &GotoExhibitionRequest::ID}, Field{"enter", &GotoExhibitionRequest::Enter}};
  }
};

struct ExhibitionDetailRequest {
  int64_t ID = 0, Number = 0, IgnoreVisit = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &ExhibitionDetailRequest::ID}, Field{"number", &ExhibitionDetailRequest::Number},
                      Field{"ignore_visit", &ExhibitionDetailRequest::IgnoreVisit}};
  }
};

// The visitors' reads (the listings, a room) come from database::PublicReads(), on the
// connection's event loop (coroutines); the answers that every visitor sees alike (the
// listings, a room loaded without counting a visit) are Shareable for the configured seconds.
boost::asio::awaitable<http::Answer> Exhibitions(const http::Request& request, const ExhibitionsRequest& req);
boost::asio::awaitable<http::Answer> MoreExhibitions(const http::Request& request, const MoreExhibitionsRequest& req);
// The scene page, read from database::PublicReads(); a `work` parameter naming one of the
// exhibition's live exhibits makes its preview tags describe that work. The parameter never
// changes the page chosen or a failure.
boost::asio::awaitable<http::Answer> GotoExhibition(const http::Request& request, const GotoExhibitionRequest& req);
boost::asio::awaitable<http::Answer> ExhibitionDetail(const http::Request& request, const ExhibitionDetailRequest& req);
// The reactions raise a counter on the primary, on the connection's event loop.
boost::asio::awaitable<http::Answer> ExhibitionLike(const IdRequest& req);
boost::asio::awaitable<http::Answer> ExhibitionSendFlower(const IdRequest& req);
boost::asio::awaitable<http::Answer> ExhibitionGiveApplause(const IdRequest& req);

}  // namespace controllers
