// HTTP/1.x connections, over plain TCP or TLS. One request at a time per connection:
// header, body (cut at kMaxBodyBytes), handler on the worker pool, response; pipelined
// requests simply wait in the read buffer, so answers leave in request order.
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/strings.h"
#include "http/http.h"
#include "server/capped_body.h"
#include "server/connection.h"
#include "server/message.h"

namespace server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A head past the configured limit is read and dropped without keeping it, then answered
// 431; one that has not ended within this many bytes gets its 431 there, unread to its end.
constexpr size_t kHeadCeiling = 1 << 20;
constexpr size_t kChunkBytes = 64 * 1024;
// The most of a file sent to one connection before the other connections' work runs.
constexpr uint64_t kSendTurnBytes = 1024 * 1024;
// What the first read of an idle connection asks for; the parse buffer grows from there.
constexpr size_t kFirstReadBytes = 4 * 1024;
// How long a closing connection keeps reading what the peer still sends, so that the last
// answer is not destroyed by a reset before the peer has read it.
constexpr auto kLingerTime = std::chrono::seconds(3);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The raw answers read as they go out on the wire, one header to a line.
// clang-format off
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    VENUE_PROTECTIVE_HEADER_LINES
    "Connection: close\r\n"
    "Content-Length: 15\r\n"
    "\r\n"
    "400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    VENUE_PROTECTIVE_HEADER_LINES
    "Connection: close\r\n"
    "Content-Length: 35\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";
// clang-format on

bool isHttpError(const beast::error_code& ec) {
  static const boost::system::error_category& category = http::make_error_code(http::error::need_more).category();
  return ec.category() == category;
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string bodyErrorText(const beast::error_code& ec) {
  if (ec == http::error::partial_message || ec == net::error::eof || ec == net::ssl::error::stream_truncated)
    return "unexpected EOF";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) return "malformed chunked encoding";
  return lowerFirst(ec.message());
}

bool expectsContinue(const http::request<CappedBody>& msg) {
  auto it = msg.find(http::field::expect);
  return msg.version() >= 11 && it != msg.end() && base::EqualFold(it->value(), "100-continue");
}

template <class Stream>
class Http1Connection : public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  Http1Connection(std::shared_ptr<ServerState> state, Slot slot, Stream stream, std::string remoteAddr)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        stream_(std::move(stream)),
        remoteAddr_(std::move(remoteAddr)),
        buffer_(state_->options.maxHeaderBytes + kChunkBytes),
        timer_(stream_.get_executor()) {}

  void Start() { readHeader(); }

 private:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
  auto self() { return this->shared_from_this(); }

  const ServerOptions& options() const { return state_->options; }

  // One deadline at a time: each step arms its own, which replaces the one before. When it
  // passes, the connection is closed and the pending operation ends with an error. The timer
  // is only moved when a deadline comes sooner than its wait ends; a later one is picked up
  // when that wait ends, so that most steps of a request cost no timer operation at all.
  void arm(std::chrono::milliseconds after) {
    deadline_ = Clock::now() + after;
    if (waiting_ && timer_.expiry() <= deadline_) return;
    waiting_ = true;
    timer_.expires_at(deadline_);  // a wait still running ends as aborted; this one replaces it
    awaitDeadline();
  }

  void awaitDeadline() {
    timer_.async_wait([self = self()](beast::error_code ec) {
      if (ec || self->closed_) return;  // replaced by a sooner wait, or the connection closed
      if (self->deadline_ == Clock::time_point::max()) {
        self->waiting_ = false;
        return;
      }
      if (Clock::now() >= self->deadline_) return self->closeNow();
      self->timer_.expires_at(self->deadline_);
      self->awaitDeadline();
    });
  }

  // No deadline while the handler runs; a wait still running ends without effect.
  void disarm() { deadline_ = Clock::time_point::max(); }

  // Between requests: nothing is kept but the connection itself until the next request's
  // first bytes arrive, then the head has its own deadline.
  void awaitRequest() {
    if (state_->stopping) return closeGracefully();  // the server is stopping: no next request
    if (buffer_.size() > 0) return readHeader();
    buffer_.shrink_to_fit();
    arm(options().idleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes), [self = self()](beast::error_code ec, size_t n) {
      if (ec || self->closed_) return self->closeNow();
      self->buffer_.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    arm(options().headerTimeout);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(options().maxHeaderBytes));
    parser_->body_limit(boost::none);
    // A head already read whole is parsed here; only what is still missing is awaited.
    beast::error_code ec;
    if (parseBuffered(ec)) return onHeader(ec);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // Feeds the read buffer to the parser as http::async_read_header would; true when the head
  // is complete or broken (`ec`), false when more bytes must be read first.
  bool parseBuffered(beast::error_code& ec) {
    while (buffer_.size() > 0) {
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        return false;
      }
      if (ec || parser_->is_header_done()) return true;
      if (used == 0) return false;
    }
    return false;
  }

  void onHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return discardHead();
    if (ec) {
      // A peer that closes between requests, or breaks the connection, gets no answer;
      // bytes that are not HTTP get a 400.
      if (isHttpError(ec) && ec != http::error::end_of_stream) return rejectMalformed();
      return closeNow();
    }
    auto& msg = parser_->get();
    auto target = ParseTarget(msg.target());
    bool hostMissing = msg.version() >= 11 && msg.find(http::field::host) == msg.end();
    if (!target || hostMissing) return rejectMalformed();
    size_t fields = static_cast<size_t>(std::distance(msg.begin(), msg.end()));
    if (fields > options().maxHeaderFields) return answerAndClose(kHeaderTooLarge);

    request_ = ::http::Request{};
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    request_.path = std::move(target->path);
    request_.rawQuery = std::move(target->rawQuery);
    request_.proto = msg.version() == 11 ? "HTTP/1.1"
                     : msg.version() == 10
                         ? "HTTP/1.0"
                         : "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
    request_.remoteAddr = remoteAddr_;
    request_.tls = kTls;
    for (const auto& field : msg) request_.headers.Add(std::string(field.name_string()), std::string(field.value()));
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    keepAlive_ = msg.keep_alive();
    bodyBroken_ = false;

    if (parser_->is_done()) return dispatch();
    if (!expectsContinue(msg)) return readBody();
    arm(options().writeTimeout);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = self()](beast::error_code ec, size_t) {
                       if (ec) return self->closeNow();
                       self->readBody();
                     });
  }

  // Piece by piece, so that the deadline measures progress: a slow but steady upload
  // goes on, a stalled one is cut.
  void readBody() {
    arm(options().bodyTimeout);
    http::async_read_some(stream_, buffer_, *parser_, [self = self()](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec || self->parser_->is_done()) return self->onBody(ec);
      self->readBody();
    });
  }

  void onBody(beast::error_code ec) {
    if (ec == net::error::operation_aborted || closed_) return;
    if (ec) {
      // The header arrived whole, so the handler still sees the request; it decides what
      // a broken body means. The connection cannot carry another request.
      request_.bodyError = bodyErrorText(ec);
      bodyBroken_ = true;
    }
    dispatch();
  }

  void dispatch() {
    // The handler's time is bounded by the worker pool, not by a socket deadline.
    disarm();
    request_.body = std::move(parser_->get().body().data);
    parser_.reset();
    // What answers at once (static files) runs right here on the connection's loop: no
    // hand-off to the pool and back.
    if (state_->options.quick && state_->options.quick(request_)) {
      InFlight counted(state_);
      return respond(RunHandler(*state_, request_));
    }
    Dispatch(
        state_, std::move(request_), stream_.get_executor(),
        [self = self()](::http::ResponseWriter writer) { self->respond(std::move(writer)); }, nullptr, true);
  }

  void respond(::http::ResponseWriter writer) {
    WireResponse wire = PrepareResponse(writer, head_, false);
    close_ = !keepAlive_ || bodyBroken_ || wire.closeRequested || state_->stopping;
    writing_.emplace(state_);  // still in flight until the answer has left

    headText_.clear();
    headText_.reserve(512);  // one allocation for the usual head
    headText_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    headText_ += std::to_string(wire.status);
    headText_ += ' ';
    headText_ += ReasonPhrase(wire.status);
    headText_ += "\r\n";
    for (const auto& [name, value] : wire.fields) {
      headText_ += name;
      headText_ += ": ";
      headText_ += value;
      headText_ += "\r\n";
    }
    if (close_)
      headText_ += "Connection: close\r\n";
    else if (version_ < 11)
      headText_ += "Connection: keep-alive\r\n";
    headText_ += "\r\n";

    body_.clear();
    shared_.reset();
    file_.reset();
    fileSent_ = 0;
    if (wire.sendBody) {
      if (writer.File())
        file_ = writer.File();
      else if (writer.Shared())
        shared_ = writer.Shared();
      else
        body_ = std::move(writer.Body());
    }
    // Head and body leave in one gathered write; a shared body is sent from where it is kept.
    std::string_view body = shared_ ? shared_->bytes : std::string_view(body_);
    std::array<net::const_buffer, 2> buffers{net::buffer(headText_), net::buffer(body.data(), body.size())};
    if constexpr (!kTls) {
      // Over plain TCP an answer nearly always fits the socket's buffer: written here, it
      // costs no turn of the loop; the rest, if any, is written as the socket takes it.
      size_t sent = writeNow(buffers);
      if (sent == headText_.size() + body.size()) {
        // Pipelined requests are served after a turn of the loop, not by recursion.
        if (buffer_.size() > 0) return net::post(stream_.get_executor(), [self = self()] { self->onWritten({}); });
        return onWritten({});
      }
      if (sent > 0) {
        size_t head = std::min(sent, headText_.size());
        buffers = {net::buffer(headText_) + head, net::buffer(body.data(), body.size()) + (sent - head)};
      }
    }
    arm(options().writeTimeout);
    net::async_write(stream_, buffers, [self = self()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  // What the socket takes at once, without waiting; 0 on any failure (the write that
  // follows meets it again).
  size_t writeNow(const std::array<net::const_buffer, 2>& buffers) {
    beast::error_code ec;
    if (!socket().non_blocking()) socket().non_blocking(true, ec);
    if (ec) return 0;
    size_t sent = socket().write_some(buffers, ec);
    return ec ? 0 : sent;
  }

  void onWritten(beast::error_code ec) {
    if (ec) return closeNow();
    if (file_ && fileSent_ < file_->length) return writeFileChunk();
    writing_.reset();
    // Nothing of the answer stays with an idle connection.
    file_.reset();
    shared_.reset();
    std::string().swap(body_);
    std::string().swap(headText_);
    std::vector<char>().swap(chunk_);
    if (close_) return closeGracefully();
    awaitRequest();
  }

  // The file is read in pieces as the socket takes them, so a large file never sits in
  // memory whole. Over plain TCP the kernel copies it to the socket itself.
  void writeFileChunk() {
    if constexpr (!kTls) return sendFilePart();
    chunk_.resize(kChunkBytes);
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, file_->length - fileSent_));
    ssize_t n = -1;
    if (file_->fd) {
      do {
        n = ::pread(*file_->fd, chunk_.data(), want, static_cast<off_t>(file_->offset + fileSent_));
      } while (n < 0 && errno == EINTR);
    }
    // The header already promised the length; a file that shrank or fails can only end
    // the connection.
    if (n <= 0) return closeNow();
    fileSent_ += static_cast<uint64_t>(n);
    arm(options().writeTimeout);
    net::async_write(stream_, net::buffer(chunk_.data(), static_cast<size_t>(n)),
                     [self = self()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  // As much of the file as the socket takes now, up to kSendTurnBytes; then the rest once
  // the socket can take more (or, after a full turn, after the other connections' work).
  void sendFilePart() {
    beast::error_code ec;
    socket().native_non_blocking(true, ec);
    if (ec || !file_->fd) return closeNow();
    arm(options().writeTimeout);
    uint64_t turn = 0;
    while (fileSent_ < file_->length) {
      if (turn >= kSendTurnBytes) {
        return net::post(stream_.get_executor(), [self = self()] {
          if (!self->closed_) self->sendFilePart();
        });
      }
      off_t at = static_cast<off_t>(file_->offset + fileSent_);
      size_t want = static_cast<size_t>(std::min<uint64_t>(kSendTurnBytes, file_->length - fileSent_));
      ssize_t n = ::sendfile(socket().native_handle(), *file_->fd, &at, want);
      if (n > 0) {
        fileSent_ += static_cast<uint64_t>(n);
        turn += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return socket().async_wait(tcp::socket::wait_write, [self = self()](beast::error_code ec) {
          if (ec || self->closed_) return self->closeNow();
          self->sendFilePart();
        });
      }
      // The header already promised the length; a file that shrank or fails can only end
      // the connection.
      return closeNow();
    }
    onWritten({});
  }

  void rejectMalformed() { answerAndClose(kBadRequest); }

  // The head is past the configured limit. Its bytes are read and dropped (within the head
  // deadline already running) until it ends, so that the peer has finished sending and can
  // read the 431; a head that does not end within kHeadCeiling gets the 431 at that point.
  void discardHead() {
    parser_.reset();
    skipped_ = 0;
    matched_ = 0;
    if (scanForHeadEnd(buffer_.data())) return answerOversized();
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    discardMore();
  }

  void discardMore() {
    if (skipped_ > kHeadCeiling) return answerOversized();
    chunk_.resize(kFirstReadBytes);
    stream_.async_read_some(net::buffer(chunk_), [self = self()](beast::error_code ec, size_t n) {
      if (ec || self->closed_) return self->closeNow();
      if (self->scanForHeadEnd(net::buffer(self->chunk_.data(), n))) return self->answerOversized();
      self->discardMore();
    });
  }

  void answerOversized() { answerAndClose(kHeaderTooLarge); }

  // Counts the bytes and looks for the blank line that ends a head, across reads.
  template <class Buffers>
  bool scanForHeadEnd(const Buffers& buffers) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b = *it;
      const char* p = static_cast<const char*>(b.data());
      for (size_t i = 0; i < b.size(); ++i) {
        matched_ = p[i] == kEnd[matched_] ? matched_ + 1 : (p[i] == '\r' ? 1 : 0);
        if (matched_ == kEnd.size()) {
          skipped_ += i + 1;
          return true;
        }
      }
      skipped_ += b.size();
    }
    return false;
  }

  void answerAndClose(std::string_view answer) {
    arm(options().writeTimeout);
    net::async_write(stream_, net::buffer(answer.data(), answer.size()), [self = self()](beast::error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->closeGracefully();
    });
  }

  void closeGracefully() {
    arm(kLingerTime);
    if constexpr (kTls) {
      stream_.async_shutdown([self = self()](beast::error_code) { self->closeNow(); });
    } else {
      beast::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  void drain() {
    chunk_.resize(kChunkBytes);
    socket().async_read_some(net::buffer(chunk_), [self = self()](beast::error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    writing_.reset();
    closed_ = true;
    disarm();
    timer_.cancel();
    beast::error_code ignored;
    socket().close(ignored);
  }

  std::shared_ptr<ServerState> state_;
  Slot slot_;
  Stream stream_;
  std::string remoteAddr_;
  beast::flat_buffer buffer_;
  using Clock = net::steady_timer::clock_type;
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool waiting_ = false;  // a wait of timer_ is running
  bool closed_ = false;
  size_t skipped_ = 0;  // head bytes dropped past the limit
  size_t matched_ = 0;  // how much of "\r\n\r\n" the dropped bytes end with
  std::optional<http::request_parser<CappedBody>> parser_;

  ::http::Request request_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = true;
  bool bodyBroken_ = false;

  bool close_ = false;
  std::optional<InFlight> writing_;
  std::string headText_;
  std::string body_;
  std::optional<::http::SharedBody> shared_;
  std::optional<::http::FileBody> file_;
  uint64_t fileSent_ = 0;
  std::vector<char> chunk_;
};

}  // namespace

void StartHttp1(std::shared_ptr<ServerState> state, Slot slot, tcp::socket socket, std::string remoteAddr) {
  std::make_shared<Http1Connection<tcp::socket>>(std::move(state), std::move(slot), std::move(socket),
                                                 std::move(remoteAddr))
      ->Start();
}

void StartHttp1(std::shared_ptr<ServerState> state, Slot slot, TlsStream stream, std::string remoteAddr) {
  std::make_shared<Http1Connection<TlsStream>>(std::move(state), std::move(slot), std::move(stream),
                                               std::move(remoteAddr))
      ->Start();
}

}  // namespace server
