// HTTP/2 connections: TLS only, chosen by ALPN. nghttp2 does the framing, flow control and
// HPACK; this file feeds it what the TLS stream delivers, writes what it produces, turns each
// finished stream into a http::Request and submits the handler's answer.
//
// Everything here runs on the connection's loop, which one thread runs: the nghttp2 session
// is not thread-safe, and workers only ever post finished responses back.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "server/connection.h"
#include "server/message.h"

namespace server {
namespace {

using boost::system::error_code;

constexpr size_t kReadBytes = 16 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;
constexpr uint32_t kMaxConcurrentStreams = 100;
// Large enough that a 1 MiB upload does not wait for window updates every 64 KiB.
constexpr int32_t kWindowBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(3);
// Header lists and bodies of the streams not yet handed to a handler, together: past this
// the stream that would grow them is reset, so that HPACK references or many half-sent
// uploads cannot make one connection hold more.
constexpr size_t kHeldBytesBudget = 8 << 20;
// Streams the peer may reset before their answer; past it, and past the streams answered,
// the connection gets GOAWAY (a rapid-reset flood costs the peer its connection).
constexpr size_t kResetAllowance = 100;

// nghttp2 copies names and values while submitting; the views only need to live that long.
nghttp2_nv makeNv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<ServerState> state, Slot slot, TlsStream stream, std::string remoteAddr)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        stream_(std::move(stream)),
        remoteAddr_(std::move(remoteAddr)),
        linger_(stream_.get_executor()),
        idle_(stream_.get_executor()),
        writeDeadline_(stream_.get_executor()) {}

  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  void Start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return closeNow();
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Connection::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Connection::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Connection::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Connection::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Connection::onStreamClose);
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      session_ = nullptr;
      return closeNow();
    }
    std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindowBytes)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(state_->options.maxHeaderBytes)},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowBytes);
    flush();
    read();
  }

 private:
  // Re-armed by every read. When it passes with no handler running, the peer is told
  // GOAWAY and the connection ends once that is written.
  void armIdle() {
    idle_.expires_after(state_->options.http2IdleTimeout);
    idle_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_ || self->closing_) return;
      if (self->running_ > 0) return self->armIdle();
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->goingAway_ = true;
      self->flush();
    });
  }

  struct Stream {
    http::Request request;
    std::string authority;
    size_t headerBytes = 0;
    size_t held = 0;        // bytes of this stream counted in held_
    bool dropped = false;   // reset by us for a budget; ignore what else arrives
    bool answered = false;  // handed to a worker, or answered at once
    bool responded = false;
    std::shared_ptr<std::atomic<bool>> cancelled;
    bool head = false;
    // The response body that the data provider serves.
    std::string body;
    std::optional<http::FileBody> file;
    uint64_t sent = 0;
    // From the answer's submission until its last frame has been written to the socket, the
    // request counts as in flight: a graceful stop waits for it.
    std::unique_ptr<InFlight> answering;
  };

  static Http2Connection& of(void* user) { return *static_cast<Http2Connection*>(user); }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // ---- nghttp2 callbacks; all run inside mem_recv or mem_send ----

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      of(user).streams_[frame->hd.stream_id] = std::make_unique<Stream>();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
                      const uint8_t* value, size_t valueLen, uint8_t, void* user) {
    Http2Connection& self = of(user);
    Stream* s = self.find(frame->hd.stream_id);
    if (!s || s->answered || s->dropped) return 0;
    // Counted as HTTP/2 counts a header list (RFC 9113, 6.5.2), decoded: what we would hold.
    size_t bytes = nameLen + valueLen + 32;
    s->headerBytes += bytes;
    if (s->headerBytes > self.state_->options.maxHeaderBytes)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    if (!self.hold(frame->hd.stream_id, *s, bytes)) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    std::string v(reinterpret_cast<const char*>(value), valueLen);
    if (n.starts_with(':')) {
      if (n == ":method")
        s->request.method = std::move(v);
      else if (n == ":path")
        s->request.target = std::move(v);
      else if (n == ":authority")
        s->authority = std::move(v);
      return 0;
    }
    s->request.headers.Add(std::string(n), std::move(v));
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Connection& self = of(user);
    int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self.onPeerReset(id);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.onRequestHeaders(id);
    } else if (frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    // Handed over once this read is processed: a stream reset in the same bytes (rapid
    // reset) is then already gone and never reaches a handler.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self.ready_.push_back(id);
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Http2Connection& self = of(user);
    Stream* s = self.find(id);
    if (!s || s->answered || s->dropped) return 0;
    std::string& body = s->request.body;
    size_t keep = std::min(len, http::kMaxBodyBytes - body.size());
    if (!self.hold(id, *s, keep)) return 0;
    body.append(reinterpret_cast<const char*>(data), keep);
    return 0;
  }

  // Counts `bytes` more held for stream `id`; false (and the stream reset) past the budget.
  bool hold(int32_t id, Stream& s, size_t bytes) {
    if (held_ + bytes > kHeldBytesBudget) {
      s.dropped = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
      return false;
    }
    held_ += bytes;
    s.held += bytes;
    return true;
  }

  void release(Stream& s) {
    held_ -= s.held;
    s.held = 0;
  }

  void onPeerReset(int32_t id) {
    Stream* s = find(id);
    if (s && s->responded) return;
    if (++peerResets_ <= kResetAllowance || peerResets_ <= answeredCount_) return;
    if (goingAway_ || closing_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
    goingAway_ = true;
  }

  // Also the end of a stream that the peer reset before its body was complete: such a
  // stream was never dispatched and is simply forgotten.
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Http2Connection& self = of(user);
    if (Stream* s = self.find(id)) {
      self.release(*s);
      // The stream's last frame is in the output being assembled: it counts until written.
      if (s->answering) self.leaving_.push_back(std::move(s->answering));
      // Still waiting for a worker: the handler is not run for nobody.
      if (s->cancelled && !s->responded) s->cancelled->store(true);
    }
    self.streams_.erase(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    uint64_t total = s->file ? s->file->length : s->body.size();
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, total - s->sent));
    if (s->file && n > 0) {
      if (!s->file->fd) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      ssize_t got;
      do {
        got = ::pread(*s->file->fd, buf, n, static_cast<off_t>(s->file->offset + s->sent));
      } while (got < 0 && errno == EINTR);
      // A file that shrank or fails cannot deliver the promised length: reset the stream.
      if (got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      n = static_cast<size_t>(got);
    } else if (n > 0) {
      std::memcpy(buf, s->body.data() + s->sent, n);
    }
    s->sent += n;
    if (s->sent >= total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // ---- requests and responses ----

  void onRequestHeaders(int32_t id) {
    Stream* s = find(id);
    if (!s) return;
    http::Request& req = s->request;
    auto target = ParseTarget(req.target);
    if (!target) return answerMalformed(id, *s);
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);
    req.proto = "HTTP/2.0";
    req.remoteAddr = remoteAddr_;
    req.tls = true;
    s->head = req.method == "HEAD";

    // Route code reads the authority as the Host field, and sees the cookie crumbs that
    // HTTP/2 allows as one Cookie field (RFC 9113, 8.2.3).
    http::Headers headers;
    if (!s->authority.empty()) headers.Add("host", s->authority);
    std::string cookies;
    bool hasCookie = false;
    for (const auto& [name, value] : req.headers.All()) {
      if (!s->authority.empty() && base::EqualFold(name, "host")) continue;
      if (base::EqualFold(name, "cookie")) {
        if (hasCookie) cookies += "; ";
        cookies += value;
        hasCookie = true;
        continue;
      }
      headers.Add(name, value);
    }
    if (hasCookie) headers.Add("cookie", std::move(cookies));
    req.headers = std::move(headers);
  }

  void answerMalformed(int32_t id, Stream& s) {
    s.answered = true;
    http::ResponseWriter writer;
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(400);
    writer.Write("400 Bad Request");
    writer.Finish();
    submit(id, s, writer);
  }

  void dispatch(int32_t id) {
    Stream* s = find(id);
    if (!s || s->answered || s->dropped) return;
    s->answered = true;
    release(*s);
    ++running_;
    s->cancelled = std::make_shared<std::atomic<bool>>(false);
    Dispatch(
        state_, std::move(s->request), stream_.get_executor(),
        [self = shared_from_this(), id](http::ResponseWriter writer) { self->onResponse(id, std::move(writer)); },
        s->cancelled);
  }

  void onResponse(int32_t id, http::ResponseWriter writer) {
    --running_;
    if (closed_) return;
    Stream* s = find(id);
    if (!s) return;  // reset by the peer while the handler ran
    s->responded = true;
    ++answeredCount_;
    submit(id, *s, writer);
    flush();
  }

  void submit(int32_t id, Stream& s, http::ResponseWriter& writer) {
    s.answering = std::make_unique<InFlight>(state_);
    WireResponse wire = PrepareResponse(writer, s.head, true);
    std::string status = std::to_string(wire.status);
    std::vector<nghttp2_nv> nv;
    nv.reserve(wire.fields.size() + 1);
    nv.push_back(makeNv(":status", status));
    for (const auto& [name, value] : wire.fields) nv.push_back(makeNv(name, value));
    if (!wire.sendBody) {
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), nullptr);
      return;
    }
    if (writer.File())
      s.file = writer.File();
    else if (writer.Shared())
      s.body = std::string(writer.Shared()->bytes);
    else
      s.body = std::move(writer.Body());
    s.sent = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &Http2Connection::readBody;
    nghttp2_submit_response(session_, id, nv.data(), nv.size(), &provider);
  }

  // ---- transport ----

  void read() {
    armIdle();
    stream_.async_read_some(net::buffer(in_), [self = shared_from_this()](error_code ec, size_t n) {
      if (self->closed_) return;
      if (ec) return self->closeNow();
      ssize_t rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
      std::vector<int32_t> ready;
      ready.swap(self->ready_);
      for (int32_t id : ready)
        if (!self->goingAway_) self->dispatch(id);
      if (self->goingAway_) return self->flush();  // no more reading; close once GOAWAY is out
      if (rv < 0) {
        // A protocol violation: send what nghttp2 queued (GOAWAY), then end.
        self->closing_ = true;
        self->flush();
        return;
      }
      self->flush();
      if (!self->closing_) self->read();
    });
  }

  void flush() {
    if (closed_ || writing_ || !session_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return closeNow();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      leaving_.clear();
      // The GOAWAY of an idle connection is out; a read is still pending, so no TLS
      // shutdown: just close.
      if (goingAway_) return closeNow();
      // Closing after an error: no read is pending, so the TLS shutdown may read. When
      // both sides are done (GOAWAY and no streams), a read is still pending: just close.
      if (closing_) return shutdown();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && streams_.empty()) closeNow();
      return;
    }
    writing_ = true;
    written_ = std::move(leaving_);
    leaving_.clear();
    writeDeadline_.expires_after(state_->options.writeTimeout);
    writeDeadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->writing_) self->closeNow();
    });
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      self->writeDeadline_.cancel();
      self->written_.clear();
      if (self->closed_) return;
      if (ec) return self->closeNow();
      self->flush();
    });
  }

  void shutdown() {
    if (shuttingDown_ || closed_) return;
    shuttingDown_ = true;
    closing_ = true;
    linger_.expires_after(kLingerTime);
    linger_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->closeNow();
    });
    stream_.async_shutdown([self = shared_from_this()](error_code) { self->closeNow(); });
  }

  void closeNow() {
    closed_ = true;
    // Nothing more leaves on this connection: its answers no longer hold a graceful stop.
    leaving_.clear();
    written_.clear();
    for (auto& [id, stream] : streams_) stream->answering.reset();
    linger_.cancel();
    idle_.cancel();
    writeDeadline_.cancel();
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  std::shared_ptr<ServerState> state_;
  Slot slot_;
  TlsStream stream_;
  std::string remoteAddr_;
  net::steady_timer linger_;
  net::steady_timer idle_;
  net::steady_timer writeDeadline_;
  size_t running_ = 0;     // handlers dispatched and not yet answered
  size_t held_ = 0;        // see kHeldBytesBudget
  size_t peerResets_ = 0;  // streams the peer reset before their answer
  size_t answeredCount_ = 0;
  std::vector<int32_t> ready_;  // streams complete in the bytes being processed
  bool goingAway_ = false;      // idle: GOAWAY queued, close once it is written
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::array<uint8_t, kReadBytes> in_{};
  std::string out_;
  // Answers whose last frame is in the output not yet written (leaving_) or being written.
  std::vector<std::unique_ptr<InFlight>> leaving_, written_;
  bool writing_ = false;
  bool closing_ = false;  // no more reading; shut down once the output is written
  bool shuttingDown_ = false;
  bool closed_ = false;
};

}  // namespace

void StartHttp2(std::shared_ptr<ServerState> state, Slot slot, TlsStream stream, std::string remoteAddr) {
  std::make_shared<Http2Connection>(std::move(state), std::move(slot), std::move(stream), std::move(remoteAddr))
      ->Start();
}

}  // namespace server
