#include "http/http.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/strings.h"

namespace http {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualFold(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (base::EqualFold(k, name)) out.emplace_back(v);
  return out;
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = trim(part.substr(0, eq));
      std::string_view value = trim(part.substr(eq + 1));
      if (key != name) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = headers_;
}

void ResponseWriter::WriteHeaderShared(int status, std::shared_ptr<const Headers> headers) {
  if (status_ != 0) return;
  if (!headers_.All().empty()) {
    for (const auto& [name, value] : headers->All()) headers_.Set(name, value);
    return WriteHeader(status);
  }
  status_ = status;
  fixed_ = std::move(headers);
}

void ResponseWriter::Write(std::string_view bytes) {
  WriteHeader(200);
  if (file_) return;
  if (shared_) {
    body_.assign(shared_->bytes);
    shared_.reset();
  }
  body_.append(bytes);
}

void ResponseWriter::SendFile(FileBody file) {
  WriteHeader(200);
  body_.clear();
  shared_.reset();
  file_ = std::move(file);
}

void ResponseWriter::WriteShared(SharedBody body) {
  WriteHeader(200);
  if (file_) return;
  body_.clear();
  shared_ = std::move(body);
}

void ResponseWriter::Finish() {
  WriteHeader(200);
  bool bodyless = (status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304;
  if (bodyless) {
    body_.clear();
    shared_.reset();
    file_.reset();
  }
  if (fixed_) return;  // prepared with everything that follows
  if (!bodyless && !sent_.Has("Content-Type") && !file_ && !BodyBytes().empty())
    sent_.Set("Content-Type", DetectContentType(BodyBytes()));
  StampProtectiveHeaders(sent_, framable_);
}

namespace {

// Unlike base::IsLoopbackHost, which judges a bare host by parsing it, this reads an
// endpoint as configured, a port allowed ("localhost:9000"), by its text: any "127."
// followed by digits and dots counts ("127.1" too), a bare "::1" does not (a bare endpoint
// names IPv6 only in brackets), and "[::1]" counts only without a port.
bool loopbackEndpoint(std::string_view host) {
  if (host == "[::1]") return true;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.front() != '[')
    host = host.substr(0, colon);
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  return h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos;
}

bool ipHost(std::string_view host) {
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.front() != '[')
    host = host.substr(0, colon);
  return host.starts_with("[") || (!host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

// Where a browser reads and writes the bucket's objects: an endpoint with a scheme keeps it,
// a bare one is https except on this machine's own addresses (a local stand-in speaks http);
// the bucket is a sub-domain of a host name and a path segment of an IP address. Empty when
// the endpoint is not a plain host[:port] that a policy can name.
struct BucketAddress {
  std::string origin;  // what a policy names
  std::string base;    // what every object's address begins with
};

BucketAddress bucketAddress(std::string_view endpoint, std::string_view bucket) {
  std::string scheme;
  for (std::string_view s : {"https://", "http://"}) {
    if (endpoint.size() > s.size() && base::EqualFold(endpoint.substr(0, s.size()), s)) {
      scheme = std::string(s.substr(0, s.size() - 3));
      endpoint.remove_prefix(s.size());
    }
  }
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  auto plain = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
                             std::string_view::npos;
  };
  if (!plain(endpoint) || !plain(bucket)) return {};
  if (scheme.empty()) scheme = loopbackEndpoint(endpoint) ? "http" : "https";
  if (ipHost(endpoint)) {
    std::string origin = scheme + "://" + std::string(endpoint);
    return {origin, origin + "/" + std::string(bucket)};
  }
  std::string origin = scheme + "://" + std::string(bucket) + "." + std::string(endpoint);
  return {origin, origin};
}

std::string pagePolicy(std::string_view bucket, std::string_view ancestors) {
  std::string media = bucket.empty() ? "" : " " + std::string(bucket);
  // Pictures and sound may also come from any https host: an exhibit's media fields take any web
  // address, and showing them is the point of the page. Scripts and connections stay our own.
  return "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' blob: https:" +
         media + "; media-src 'self' https:" + media + "; connect-src 'self'" + media +
         "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'" + std::string(ancestors);
}

// Written once at start-up, before any request; read-only afterwards.
BucketAddress gBucket;
std::string gAncestors;  // " origin origin ...", empty when only this site frames
std::string gPagePolicy = pagePolicy("", "");
std::string gFramablePolicy = pagePolicy("", "");

void buildPolicies() {
  gPagePolicy = pagePolicy(gBucket.origin, "");
  gFramablePolicy = pagePolicy(gBucket.origin, gAncestors);
}

}  // namespace

void SetMediaBucket(std::string_view endpoint, std::string_view bucket) {
  gBucket = bucketAddress(endpoint, bucket);
  buildPolicies();
}

const std::string& MediaBase() { return gBucket.base; }

void SetFrameAncestors(const std::vector<std::string>& origins) {
  gAncestors.clear();
  for (const std::string& o : origins) gAncestors += " " + o;
  buildPolicies();
}

void StampProtectiveHeaders(Headers& headers, bool framable) {
  bool others = framable && !gAncestors.empty();
  headers.Set("X-Content-Type-Options", "nosniff");
  headers.Set("Referrer-Policy", "same-origin");
  // X-Frame-Options cannot name other origins, and a browser that reads it would refuse them.
  if (others)
    headers.Del("X-Frame-Options");
  else
    headers.Set("X-Frame-Options", "SAMEORIGIN");
  auto type = headers.Get("Content-Type");
  if (type && base::EqualFold(type->substr(0, std::min<size_t>(type->size(), 9)), "text/html"))
    headers.Set("Content-Security-Policy", others ? gFramablePolicy : gPagePolicy);
}

namespace {

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool hasPrefixFold(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && base::EqualFold(data.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && isWhitespace(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view rest = data.substr(ws);

  // HTML signatures: the tag must be followed by a space or ">".
  static const std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view sig : kHtml) {
    if (hasPrefixFold(rest, sig) && rest.size() > sig.size()) {
      char next = rest[sig.size()];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
  if (data.starts_with("ID3")) return "audio/mpeg";
  if (data.starts_with("OggS\x00")) return "application/ogg";
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WAVE") return "audio/wave";
  if (data.starts_with(std::string_view("\x00\x61\x73\x6d", 4))) return "application/wasm";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  if (data.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (data.starts_with("\xef\xbb\xbf")) return "text/plain; charset=utf-8";
  if (data.starts_with("\xfe\xff") || data.starts_with("\xff\xfe")) return "text/plain; charset=utf-16";
  if (data.size() >= 8 && data.substr(4, 4) == "ftyp") return "video/mp4";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
