#pragma once
// The service's own view of an HTTP exchange. The listener (app/) fills a Request and
// turns a finished ResponseWriter into bytes on the wire, for HTTP/1.1 and HTTP/2 alike;
// nothing outside app/ sees the protocol library.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Largest request body that a route handler sees; longer bodies are cut.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

struct Request {
  std::string method;
  std::string target;    // as sent: path and query, still percent-encoded
  std::string path;      // percent-decoded path
  std::string rawQuery;  // the text after "?", still encoded
  std::string proto;     // "HTTP/1.1", "HTTP/2.0"
  std::string remoteAddr;
  bool tls = false;
  Headers headers;
  std::string body;       // at most kMaxBodyBytes
  std::string bodyError;  // why the body could not be read completely; empty when it could

  // The value of the first cookie of that name among all Cookie fields.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// A part of a file sent as the response body.
struct FileBody {
  std::shared_ptr<int> fd;  // closed when the last holder lets go
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Bytes held elsewhere (a file kept in memory) and sent as the response body without being
// copied into the answer; `owner` keeps them alive until the answer has left.
struct SharedBody {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// Collects a response the way a handler writes it: headers may change until the status is
// written; the first status wins; body bytes are appended. Once the handler returns, the
// listener sends the whole response.
class ResponseWriter {
 public:
  Headers& Header() { return headers_; }
  void WriteHeader(int status);
  // WriteHeader with a set of headers prepared once and shared by many answers (those of a
  // file kept in memory), which already carries the protective headers and a Content-Type.
  // It stands in for Header() when that is still empty; otherwise it is added to it.
  void WriteHeaderShared(int status, std::shared_ptr<const Headers> headers);
  void Write(std::string_view bytes);
  void SendFile(FileBody file);
  // The whole body is `body`; a later Write copies it into the answer's own bytes first.
  void WriteShared(SharedBody body);
  // This answer is a visitor page (or one of its files) that the configured origins may
  // frame; every other answer is framed by this site's own pages only.
  void AllowFraming() { framable_ = true; }
  bool Framable() const { return framable_; }

  // What the listener sends. Finish() fixes the status (200 when nothing was written),
  // derives a Content-Type from the body when none was set, and stamps the protective
  // headers that every answer carries (StampProtectiveHeaders).
  void Finish();
  int Status() const { return status_; }
  bool HeaderWritten() const { return status_ != 0; }
  const Headers& SentHeaders() const { return fixed_ ? *fixed_ : sent_; }
  // The body in memory is Body() unless it is Shared().
  std::string& Body() { return body_; }
  const std::optional<SharedBody>& Shared() const { return shared_; }
  // The body bytes in memory, whichever of the two holds them (empty for a file).
  std::string_view BodyBytes() const { return shared_ ? shared_->bytes : std::string_view(body_); }
  const std::optional<FileBody>& File() const { return file_; }
  uint64_t BodyLength() const { return file_ ? file_->length : BodyBytes().size(); }

 private:
  int status_ = 0;
  bool framable_ = false;
  Headers headers_;
  Headers sent_;
  std::shared_ptr<const Headers> fixed_;  // when set, the headers sent instead of sent_
  std::string body_;
  std::optional<SharedBody> shared_;
  std::optional<FileBody> file_;
};

// Start-up, before the listener exists: the object-store bucket that pages load media from
// and upload to, as configured ("oss-cn-hangzhou.aliyuncs.com", "https://host", "localhost:9000").
// Its browser origin joins the page policy's image, media and connection sources.
void SetMediaBucket(std::string_view endpoint, std::string_view bucket);

// Where every object of that bucket is read from by a browser, without a trailing "/": its
// origin ("https://b.oss-cn-hangzhou.aliyuncs.com"), followed by "/<bucket>" when the endpoint
// is an IP address and the bucket is a path segment. Empty when the endpoint cannot be named.
const std::string& MediaBase();

// Start-up, before the listener exists: the origins (already checked to be scheme://host[:port])
// whose pages may frame the visitor pages besides this site's own.
void SetFrameAncestors(const std::vector<std::string>& origins);

// Sets on every answer X-Content-Type-Options: nosniff and Referrer-Policy: same-origin; an HTML
// answer also gets the Content-Security-Policy: scripts, styles and fonts of this origin only and
// nothing inline, images and media from this origin and the bucket (images also from blob: for
// previews of local files), connections to this origin and the bucket, no plug-ins, framed by
// this origin's own pages. A `framable` answer may also be framed by the configured origins
// (frame-ancestors names them, and X-Frame-Options, which cannot, is left out when there are
// any); every other answer carries X-Frame-Options: SAMEORIGIN.
void StampProtectiveHeaders(Headers& headers, bool framable = false);

// The same three fields as HTTP/1 header lines, for the few short plain-text answers that the
// listener writes by itself (400, 431, 503) before any route is involved.
#define VENUE_PROTECTIVE_HEADER_LINES \
  "X-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\nX-Frame-Options: SAMEORIGIN\r\n"

// The content type that the first bytes of a body suggest (the WHATWG sniffing rules
// for the types a web server meets).
std::string DetectContentType(std::string_view data);

// Handler of every request that the listener accepts.
using ServeFunc = void (*)(Request&, ResponseWriter&);

}  // namespace http
