// The HTTP/1 request head as the listener reads it: Beast's parser with the listener's body
// type and head limit, then the request target and the request record, then the answer's
// header fields made from what the request sent.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "server/capped_body.h"
#include "server/message.h"

namespace {

namespace bhttp = boost::beast::http;

// The same 16 KiB as the default maxHeaderBytes in ServerOptions, so the fuzzer parses heads under
// the limit the listener applies.
constexpr uint32_t kHeadLimit = 16 * 1024;

// Copies every request header into an answer so that hostile names and values reach
// PrepareResponse. The status is the body size mod 1100 (a 1150-byte body gives 50), so statuses
// outside 100..999 are tried too.
void checkAnswer(const http::Request& request, bool head) {
  http::ResponseWriter writer;
  for (const auto& [name, value] : request.headers.All()) writer.Header().Add(name, value);
  writer.WriteHeader(static_cast<int>(request.body.size() % 1100));
  writer.Write(request.body);
  writer.Finish();
  // Each answer is prepared for both HTTP/1 and HTTP/2 framing, and the same rules are checked on
  // each.
  for (bool http2 : {false, true}) {
    server::WireResponse wire = server::PrepareResponse(writer, head, http2);
    FUZZ_CHECK(wire.status >= 100 && wire.status <= 999);
    int lengths = 0;
    for (const auto& [name, value] : wire.fields) {
      // The length 3 keeps the NUL in the set; without it the literal would end after "\r\n".
      FUZZ_CHECK(!name.empty() && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
      FUZZ_CHECK(!base::EqualFold(name, "Connection") && !base::EqualFold(name, "Transfer-Encoding"));
      if (base::EqualFold(name, "Content-Length")) ++lengths;
    }
    FUZZ_CHECK(lengths <= 1);
    FUZZ_CHECK(!server::ReasonPhrase(wire.status).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bhttp::request_parser<server::CappedBody> parser;
  parser.header_limit(kHeadLimit);
  // With no parser body limit, any cap on the body comes from CappedBody alone, which the check on
  // request.body tests.
  parser.body_limit(boost::none);
  parser.eager(true);
  boost::beast::error_code ec;
  // A step that consumes nothing is waiting for bytes that will never come, so the loop stops
  // there rather than spinning.
  while (!rest.empty() && !parser.is_done()) {
    size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec || used == 0) break;
  }
  // A truncated body is tolerated; only a complete head goes on.
  if (!parser.is_header_done()) return 0;

  auto& msg = parser.get();
  std::string_view rawTarget(msg.target().data(), msg.target().size());
  auto target = server::ParseTarget(rawTarget);
  if (!target) return 0;
  FUZZ_CHECK(server::PercentDecode(fuzz::EscapeAll(target->path)) == target->path);
  FUZZ_CHECK(target->rawQuery.size() < rawTarget.size());
  FUZZ_CHECK(target->path.size() <= rawTarget.size());

  http::Request request;
  request.method = std::string(msg.method_string());
  request.target = std::string(rawTarget);
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  for (const auto& field : msg) request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(msg.body().data);
  FUZZ_CHECK(request.body.size() <= http::kMaxBodyBytes);
  (void)request.Cookie("token");
  checkAnswer(request, msg.method() == bhttp::verb::head);
  return 0;
}
