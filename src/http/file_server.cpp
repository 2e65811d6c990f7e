#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/encoding.h"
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
std::string percentEncode(std::string_view s, std::string_view keep) {
  return base::PercentEncode(s, keep);
}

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
      struct stat st{};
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
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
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

void serveContent(int fd, const struct stat& st, std::string_view name, const http::Request& request,
                  http::ResponseWriter& w) {
  auto closeFd = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  uint64_t size = static_cast<uint64_t>(st.st_size);
  int64_t mtime = st.st_mtim.tv_sec;

  if (auto ims = request.headers.Get("If-Modified-Since");
      ims && mtime > 0 && (request.method == "GET" || request.method == "HEAD")) {
    if (auto since = parseHttpDate(*ims); since && mtime <= *since) {
      w.Header().Del("Content-Type");
      w.Header().Del("Content-Length");
      w.Header().Set("Last-Modified", base::HttpDate(base::Timestamp{mtime * 1000}));
      w.WriteHeader(304);
      return;
    }
  }

  std::string type = TypeByExtension(name);
  if (type.empty()) {
    char head[512];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    type = http::DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  w.Header().Set("Content-Type", type);
  if (mtime > 0) w.Header().Set("Last-Modified", base::HttpDate(base::Timestamp{mtime * 1000}));
  w.Header().Set("Accept-Ranges", "bytes");

  uint64_t offset = 0, length = size;
  int status = 200;
  if (auto rangeHeader = request.headers.Get("Range")) {
    bool unsatisfiable = false;
    auto range = parseRange(*rangeHeader, size, unsatisfiable);
    if (unsatisfiable) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      plainError(w, 416, "invalid range: failed to overlap");
      return;
    }
    if (range) {
      offset = range->start;
      length = range->length;
      status = 206;
      w.Header().Set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                          std::to_string(offset + length - 1) + "/" + std::to_string(size));
    }
  }
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  w.SendFile(http::FileBody{std::move(closeFd), offset, length});
}

}  // namespace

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

std::string CleanPath(std::string_view p) {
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
  if (relPath.find('\0') != std::string_view::npos) {
    plainError(writer, 404, "404 page not found");
    return;
  }
  // Cleaning an absolute path removes every ".." that could climb above the root.
  std::string clean = CleanPath("/" + std::string(relPath));
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string full = root + clean;
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    serveError(writer, errno);
    return;
  }
  struct stat st{};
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
    struct stat ist{};
    if (index >= 0 && ::fstat(index, &ist) == 0 && S_ISREG(ist.st_mode)) {
      ::close(fd);
      serveContent(index, ist, "index.html", request, writer);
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
  serveContent(fd, st, clean, request, writer);
}

}  // namespace http
