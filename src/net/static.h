#pragma once
// Static file service: content type by extension (or by the first bytes),
// Last-Modified with conditional requests (304), single byte ranges (206,
// 416), HEAD without a body, and "/index.html" redirected to its folder.
// A request for several ranges gets the whole file (200).
#include <ctime>
#include <string>
#include <string_view>

#include "net/http.h"

namespace net {

// Serves the file at `filePath` for the request. A path ending in
// "/index.html" is redirected (301, Location "./" plus the query, as a
// relative reference to the folder). A missing file gives the plain 404, a
// folder 404 too (no listings), a refused read 403.
void serveFile(ResponseWriter& w, Request& r, const std::string& filePath);

// Serves bytes already in memory with the same rules (`name` gives the
// content type by its extension; `modified` 0 = unknown).
void serveContent(ResponseWriter& w, Request& r, std::string_view name, std::time_t modified,
                  std::string_view content);

// The content type for a file name by its extension ("" when unknown).
std::string contentTypeByExtension(std::string_view name);

// Joins a URL path under a root folder: the path is cleaned first (as
// "/" + path), so ".." never climbs above the root. Returns "" for a path
// holding a NUL byte or a backslash (never a valid name here).
std::string safeJoin(const std::string& root, std::string_view urlPath);

}  // namespace net
