#pragma once
// A Beast body for requests that keeps only the first kMaxBodyBytes bytes and lets the
// parser read and drop the rest, so that a long upload costs at most 1 MiB of memory and
// the connection stays usable for the next request.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

#include "http/http.h"

namespace server {

struct CappedBody {
  static constexpr uint64_t kReserveBytes = 64 * 1024;

  struct value_type {
    std::string data;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length, boost::beast::error_code& ec) {
      // The declared length is the peer's claim, not bytes received: reserving all of it
      // would let idle connections pin 1 MiB each.
      if (length) body_.data.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kReserveBytes)));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b = *it;
        size_t room = http::kMaxBodyBytes - body_.data.size();
        body_.data.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        total += b.size();
      }
      ec = {};
      return total;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace server
