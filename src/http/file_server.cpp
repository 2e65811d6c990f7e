#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/template.h"
#include "base/time.h"

namespace http {
namespace {

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr MimeEntry kMimeTypes[] = {
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".glb", "model/gltf-binary"},
    {".gltf", "model/gltf+json"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".ktx2", "image/ktx2"},
    {".m4a", "audio/mp4"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

void plainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

int errorStatus(int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) return 404;
  if (err == EACCES || err == EPERM) return 403;
  return 500;
}

void serveError(http::ResponseWriter& w, int err) {
  switch (errorStatus(err)) {
    case 404: plainError(w, 404, "404 page not found"); break;
    case 403: plainError(w, 403, "403 Forbidden"); break;
    default: plainError(w, 500, "500 Internal Server Error");
  }
}

// Percent-encodes every byte but letters, digits and the characters in `keep`.
std::string percentEncode(std::string_view s, std::string_view keep) { return base::PercentEncode(s, keep); }

// An href for one entry: everything but unreserved characters is percent-encoded, so a
// name such as "a:b" cannot read as a scheme.
std::string escapeSegment(std::string_view s) { return percentEncode(s, "-_.~"); }

void dirList(int dirFd, http::ResponseWriter& w) {
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    plainError(w, 500, "Error reading directory");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      isDir = fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) name += '/';
    names.push_back(std::move(name));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    bool isDir = name.back() == '/';
    std::string_view bare(name.data(), name.size() - (isDir ? 1 : 0));
    body += "<a href=\"" + escapeSegment(bare) + (isDir ? "/" : "") + "\">" + base::HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

struct Range {
  uint64_t start, length;
};

// One "bytes=" range against a file of `size` bytes. nullopt: no usable single range
// (absent, malformed or several: the whole file is sent); a length of 0 with start == size
// marks an unsatisfiable range.
std::optional<Range> parseRange(std::string_view header, uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto number = [](std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last N bytes
    if (!number(b, last)) return std::nullopt;
    if (last == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    uint64_t n = std::min(last, size);
    return Range{size - n, n};
  }
  if (!number(a, first)) return std::nullopt;
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  if (b.empty()) return Range{first, size - first};
  if (!number(b, last) || last < first) return std::nullopt;
  last = std::min(last, size - 1);
  return Range{first, last - first + 1};
}

std::optional<int64_t> parseHttpDate(std::string_view s) {
  // Mon, 02 Jan 2006 15:04:05 GMT
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 29 || s.substr(26) != "GMT") return std::nullopt;
  std::tm tm{};
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  tm.tm_mday = num(5, 2);
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == months[i]) tm.tm_mon = i;
  tm.tm_year = num(12, 4) - 1900;
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  if (tm.tm_mday < 0 || tm.tm_mon < 0 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

// What the answer for a file needs besides its bytes.
struct FileFacts {
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds; 0 or below: unknown
  std::string type;
  std::string lastModified;       // empty when the time is unknown
  std::string etag;               // strong: size and modification time (and the coding of a copy)
  std::string_view encoding;      // "br", "gzip"; empty: the file as it is
  std::string_view cacheControl;  // kImmutable or kRevalidate
  bool vary = false;              // the answer depends on Accept-Encoding
};

// A name that carries its content's hash never changes content, so browsers may keep it for a
// year without asking; every other file is asked about each time (a cheap 304), so an edited
// file takes effect at once.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

struct Coding {
  std::string_view name, suffix;
};
// In the order of preference: Brotli is the smaller.
constexpr Coding kCodings[] = {{"br", ".br"}, {"gzip", ".gz"}};

bool endsWithAny(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view s : suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

// The kinds the page build writes compressed copies of (scripts, style sheets, source maps,
// drawings, texts). Only their requests look for a copy: pictures, fonts and sound are already
// compressed, and their requests cost no more than before.
bool mayBeCompressed(std::string_view name) {
  return endsWithAny(name, {".js", ".mjs", ".css", ".map", ".svg", ".txt", ".json"});
}

// The bundler names chunks and assets "name-HASH.ext" with an 8-character hash of their
// content, in the dist/ folders only. Source maps are left out: a map can change while its
// script does not.
bool carriesHash(std::string_view clean) {
  if (clean.find("/dist/") == std::string_view::npos) return false;
  std::string_view name = clean.substr(clean.rfind('/') + 1);
  if (endsWithAny(name, {".br", ".gz"})) name.remove_suffix(3);
  if (name.ends_with(".map")) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 9 || name[dot - 9] != '-') return false;
  for (char c : name.substr(dot - 8, 8))
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string_view cacheControlFor(std::string_view clean) { return carriesHash(clean) ? kImmutable : kRevalidate; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `each(item)` for every comma-separated item of every field of that name.
template <class F>
void forEachItem(const http::Headers& h, std::string_view field, F&& each) {
  for (std::string_view value : h.Values(field)) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view item = trim(value.substr(0, comma));
      if (!item.empty()) each(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
}

// Whether Accept-Encoding allows each of kCodings. A coding named with q=0 is refused; "*"
// stands for every coding not named.
std::array<bool, std::size(kCodings)> acceptedCodings(const http::Headers& h) {
  std::array<bool, std::size(kCodings)> named{}, accepted{};
  bool star = false;
  forEachItem(h, "Accept-Encoding", [&](std::string_view item) {
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    bool refused = false;
    while (semi != std::string_view::npos) {
      item.remove_prefix(semi + 1);
      semi = item.find(';');
      std::string_view param = trim(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view q = param.substr(2);
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (coding == "*") star = !refused;
    for (size_t i = 0; i < std::size(kCodings); ++i) {
      if (base::EqualFold(coding, kCodings[i].name) || (i == 1 && base::EqualFold(coding, "x-gzip"))) {
        named[i] = true;
        accepted[i] = !refused;
      }
    }
  });
  for (size_t i = 0; i < accepted.size(); ++i)
    if (!named[i]) accepted[i] = star;
  return accepted;
}

// If-None-Match compares weakly, as for every GET: a W/ before either tag does not matter.
bool noneMatchHits(const http::Headers& h, std::string_view etag) {
  bool hit = false;
  forEachItem(h, "If-None-Match", [&](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) hit = true;
  });
  return hit;
}

void describeFile(const FileFacts& f, http::Headers& h) {
  h.Set("Content-Type", f.type);
  if (!f.encoding.empty()) h.Set("Content-Encoding", std::string(f.encoding));
  if (f.vary) h.Set("Vary", "Accept-Encoding");
  if (!f.lastModified.empty()) h.Set("Last-Modified", f.lastModified);
  h.Set("ETag", f.etag);
  h.Set("Cache-Control", std::string(f.cacheControl));
  // A range is always taken from the file as it is, never from a compressed copy.
  if (f.encoding.empty()) h.Set("Accept-Ranges", "bytes");
}

void notModified(const FileFacts& f, http::ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  if (!f.lastModified.empty()) w.Header().Set("Last-Modified", f.lastModified);
  w.Header().Set("ETag", f.etag);
  w.Header().Set("Cache-Control", std::string(f.cacheControl));
  if (f.vary) w.Header().Set("Vary", "Accept-Encoding");
  w.WriteHeader(304);
}

// Status and headers for a file (304, 416, 206 or 200); then `body(offset, length)` adds the
// bytes of a 200 or 206 answer. If-None-Match, when present, decides alone.
template <class Body>
void answerFile(const FileFacts& f, const http::Request& request, http::ResponseWriter& w, Body&& body) {
  if (request.method == "GET" || request.method == "HEAD") {
    if (request.headers.Has("If-None-Match")) {
      if (noneMatchHits(request.headers, f.etag)) {
        notModified(f, w);
        return;
      }
    } else if (auto ims = request.headers.Get("If-Modified-Since"); ims && f.mtime > 0) {
      if (auto since = parseHttpDate(*ims); since && f.mtime <= *since) {
        notModified(f, w);
        return;
      }
    }
  }
  describeFile(f, w.Header());

  uint64_t offset = 0, length = f.size;
  int status = 200;
  if (auto rangeHeader = request.headers.Get("Range"); rangeHeader && f.encoding.empty()) {
    bool unsatisfiable = false;
    auto range = parseRange(*rangeHeader, f.size, unsatisfiable);
    if (unsatisfiable) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(f.size));
      plainError(w, 416, "invalid range: failed to overlap");
      return;
    }
    if (range) {
      offset = range->start;
      length = range->length;
      status = 206;
      w.Header().Set("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                                          "/" + std::to_string(f.size));
    }
  }
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  body(offset, length);
}

// Small files are kept in memory with their type and date, so that a request for one costs
// a stat and no open, read or close. An entry is used only while the file still has the
// identity, size and times it was read with; one that changed is read again. A file changed
// within the last two seconds is not kept: a second write in the same clock tick could leave
// its times as they were, but a write to a file kept (older) always moves its time.
constexpr uint64_t kCachedFileBytes = 64 * 1024;
constexpr size_t kCacheBytes = 8 * 1024 * 1024;

struct CachedFile {
  FileFacts facts;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtim{}, ctim{};
  std::string content;
  // Every header of the plain 200 answer with the whole file, as the writer would send them.
  std::shared_ptr<const http::Headers> whole;

  bool matches(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && static_cast<uint64_t>(st.st_size) == facts.size &&
           st.st_mtim.tv_sec == mtim.tv_sec && st.st_mtim.tv_nsec == mtim.tv_nsec && st.st_ctim.tv_sec == ctim.tv_sec &&
           st.st_ctim.tv_nsec == ctim.tv_nsec;
  }
};

class FileCache {
 public:
  std::shared_ptr<const CachedFile> find(const std::string& path, const struct stat& st) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    if (it->second->matches(st)) return it->second;
    bytes_ -= it->second->content.size();
    files_.erase(it);
    return nullptr;
  }

  void add(const std::string& path, std::shared_ptr<const CachedFile> file) {
    std::lock_guard lock(mutex_);
    if (auto it = files_.find(path); it != files_.end()) {
      bytes_ -= it->second->content.size();
      files_.erase(it);
    }
    // Full: room is made by dropping entries, whichever come first.
    while (!files_.empty() && bytes_ + file->content.size() > kCacheBytes) {
      bytes_ -= files_.begin()->second->content.size();
      files_.erase(files_.begin());
    }
    bytes_ += file->content.size();
    files_.emplace(path, std::move(file));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;
  size_t bytes_ = 0;
};

FileCache& fileCache() {
  static FileCache cache;
  return cache;
}

// How a file goes out: as it is or as a compressed copy of the file `name`, and the cache
// policy its name gives it.
struct Representation {
  std::string_view encoding;  // empty: the file itself
  std::string_view cacheControl = kRevalidate;
  bool vary = false;
};

std::string entityTag(const struct stat& st, std::string_view encoding) {
  char tag[64];
  int n = std::snprintf(tag, sizeof tag, "\"%llx-%llx%s%.*s\"", static_cast<unsigned long long>(st.st_size),
                        static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                            static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                        encoding.empty() ? "" : "-", static_cast<int>(encoding.size()), encoding.data());
  return std::string(tag, static_cast<size_t>(n));
}

// `name` gives the type (for a compressed copy, the original's name); `head` the file's first
// bytes, for a name of no known type.
FileFacts factsOf(const struct stat& st, std::string_view name, std::string_view head, const Representation& rep) {
  FileFacts f;
  f.size = static_cast<uint64_t>(st.st_size);
  f.mtime = st.st_mtim.tv_sec;
  f.type = TypeByExtension(name);
  if (f.type.empty()) f.type = http::DetectContentType(head.substr(0, std::min<size_t>(head.size(), 512)));
  if (f.mtime > 0) f.lastModified = base::HttpDate(base::Timestamp{f.mtime * 1000});
  f.etag = entityTag(st, rep.encoding);
  f.encoding = rep.encoding;
  f.cacheControl = rep.cacheControl;
  f.vary = rep.vary;
  return f;
}

// The answer points at the kept bytes and holds the entry until it has left, even when a
// newer version of the file replaces it in the cache meanwhile.
void serveCached(std::shared_ptr<const CachedFile> file, const http::Request& request, http::ResponseWriter& w) {
  // The common case, the whole file for a request with no condition or range, takes the
  // headers prepared with the entry.
  if (!request.headers.Has("If-Modified-Since") && !request.headers.Has("If-None-Match") &&
      !request.headers.Has("Range")) {
    w.WriteHeaderShared(200, file->whole);
    std::string_view bytes = file->content;
    w.WriteShared(http::SharedBody{std::move(file), bytes});
    return;
  }
  answerFile(file->facts, request, w, [&](uint64_t offset, uint64_t length) {
    std::string_view bytes = std::string_view(file->content).substr(offset, length);
    w.WriteShared(http::SharedBody{std::move(file), bytes});
  });
}

// Reads a small file whole; false when it did not give exactly the size it has.
bool readWhole(int fd, uint64_t size, std::string& out) {
  out.resize(size);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  char extra;
  return ::pread(fd, &extra, 1, static_cast<off_t>(size)) == 0;
}

// `path` is the key of the file's cache entry (its full path, or that of a compressed copy
// with its coding); empty: the file is not kept. `name` gives the type.
void serveContent(int fd, const struct stat& st, const std::string& path, std::string_view name,
                  const Representation& rep, const http::Request& request, http::ResponseWriter& w) {
  auto closeFd = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!path.empty() && size <= kCachedFileBytes && st.st_mtim.tv_sec + 2 < ::time(nullptr)) {
    auto file = std::make_shared<CachedFile>();
    if (readWhole(fd, size, file->content)) {
      file->facts = factsOf(st, name, file->content, rep);
      file->dev = st.st_dev;
      file->ino = st.st_ino;
      file->mtim = st.st_mtim;
      file->ctim = st.st_ctim;
      auto whole = std::make_shared<http::Headers>();
      describeFile(file->facts, *whole);
      whole->Set("Content-Length", std::to_string(size));
      http::StampProtectiveHeaders(*whole, w.Framable());
      file->whole = std::move(whole);
      fileCache().add(path, file);
      serveCached(std::move(file), request, w);
      return;
    }
  }
  char head[512];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  FileFacts facts = factsOf(st, name, std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0), rep);
  answerFile(facts, request, w, [&](uint64_t offset, uint64_t length) {
    w.SendFile(http::FileBody{std::move(closeFd), offset, length});
  });
}

Representation plainOf(std::string_view clean) {
  return Representation{{}, cacheControlFor(clean), mayBeCompressed(clean)};
}

bool olderThan(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec < b.st_mtim.tv_sec ||
         (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec < b.st_mtim.tv_nsec);
}

// Answers with the best compressed copy beside the file (x.js.br, x.js.gz) that the request
// accepts; false when there is none to send. A copy older than the file is left from an
// earlier version and never sent. A range is always of the file itself.
bool serveCompressed(const std::string& full, std::string_view clean, const struct stat& original,
                     const http::Request& request, http::ResponseWriter& w) {
  if (!mayBeCompressed(clean) || request.headers.Has("Range") || !request.headers.Has("Accept-Encoding")) return false;
  auto accepted = acceptedCodings(request.headers);
  for (size_t i = 0; i < std::size(kCodings); ++i) {
    if (!accepted[i]) continue;
    std::string path = full;
    path += kCodings[i].suffix;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || olderThan(st, original)) continue;
    // Kept apart from the copy's own entry (a request for x.js.br itself answers it as a
    // file of its own, with its own headers): no request path holds a NUL.
    std::string key = path;
    key += '\0';
    key += kCodings[i].name;
    Representation rep{kCodings[i].name, cacheControlFor(clean), true};
    if (static_cast<uint64_t>(st.st_size) <= kCachedFileBytes) {
      if (auto cached = fileCache().find(key, st)) {
        serveCached(std::move(cached), request, w);
        return true;
      }
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || olderThan(st, original)) {
      ::close(fd);
      continue;
    }
    serveContent(fd, st, key, clean, rep, request, w);
    return true;
  }
  return false;
}

}  // namespace

bool NoneMatch(const Headers& headers, std::string_view etag) { return noneMatchHits(headers, etag); }

bool AcceptsGzip(const Headers& headers) { return headers.Has("Accept-Encoding") && acceptedCodings(headers)[1]; }

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : kMimeTypes)
    if (e.ext == ext) return std::string(e.type);
  return {};
}

// True when CleanPath would give `p` back as it is: absolute, and no segment is empty
// (but a trailing slash), "." or "..".
bool alreadyClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if ((seg.empty() && j < p.size()) || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string CleanPath(std::string_view p) {
  if (alreadyClean(p)) return std::string(p);
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

std::string EscapePath(std::string_view p) { return percentEncode(p, "-_.~/!$&'()*+,;=:@"); }

void LocalRedirect(const http::Request& request, http::ResponseWriter& writer, std::string_view path, int status) {
  std::string location = EscapePath(path);
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  writer.Header().Set("Location", location);
  writer.WriteHeader(status);
}

void ServeFile(const std::string& root, std::string_view relPath, std::string_view urlPath,
               const http::Request& request, http::ResponseWriter& writer) {
  // The visitor pages' files may be framed where the pages may; the console's pages may not.
  if (!urlPath.starts_with("/view/html/") || urlPath.starts_with("/view/html/tourist/")) writer.AllowFraming();
  if (relPath.find('\0') != std::string_view::npos) {
    plainError(writer, 404, "404 page not found");
    return;
  }
  // Cleaning an absolute path removes every ".." that could climb above the root.
  std::string clean = CleanPath("/" + std::string(relPath));
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string full = root + clean;
  if (struct stat st{}; !urlPath.ends_with('/') && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (serveCompressed(full, clean, st, request, writer)) return;
    // A small file already in memory and unchanged is answered without opening it.
    if (static_cast<uint64_t>(st.st_size) <= kCachedFileBytes) {
      if (auto cached = fileCache().find(full, st)) {
        serveCached(std::move(cached), request, writer);
        return;
      }
    }
  }
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    serveError(writer, errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    serveError(writer, err);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!urlPath.ends_with('/')) {
      ::close(fd);
      LocalRedirect(request, writer, std::string(urlPath) + "/", 301);
      return;
    }
    int index = ::openat(fd, "index.html", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat ist {};
    if (index >= 0 && ::fstat(index, &ist) == 0 && S_ISREG(ist.st_mode)) {
      ::close(fd);
      serveContent(index, ist, {}, "index.html", Representation{}, request, writer);
      return;
    }
    if (index >= 0) ::close(index);
    dirList(fd, writer);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    plainError(writer, 404, "404 page not found");
    return;
  }
  if (urlPath.ends_with('/')) {
    ::close(fd);
    std::string_view trimmed = urlPath.substr(0, urlPath.size() - 1);
    LocalRedirect(request, writer, trimmed, 301);
    return;
  }
  serveContent(fd, st, full, clean, plainOf(clean), request, writer);
}

}  // namespace http
