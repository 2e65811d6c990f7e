#pragma once
// Serving files below one directory. Whatever the spelling of the request path, the file
// opened lies below the root: the path is cleaned as an absolute path before it is joined.
#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

// Answers `request` from `root` for `relPath` (the request path after its prefix, decoded).
// `urlPath` is the full request path, used for the redirects of directories and files.
void ServeFile(const std::string& root, std::string_view relPath, std::string_view urlPath,
               const http::Request& request, http::ResponseWriter& writer);

// Content type by file-name extension; empty when unknown.
std::string TypeByExtension(std::string_view name);

// "/a/./b//../c" → "/a/c"; keeps a trailing slash; "" → "/".
std::string CleanPath(std::string_view p);

// Percent-encodes a path for a Location header.
std::string EscapePath(std::string_view p);

// Whether the request's If-None-Match names `etag` (or is "*"); compared weakly, as for every GET.
bool NoneMatch(const Headers& headers, std::string_view etag);

// Whether the request's Accept-Encoding allows gzip (named, or by "*", and not with q=0).
bool AcceptsGzip(const Headers& headers);

// A redirect with the given status; the query of the request is kept.
void LocalRedirect(const http::Request& request, http::ResponseWriter& writer, std::string_view path, int status);

}  // namespace http
