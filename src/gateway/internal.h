#pragma once
// Helpers shared by the gateway's source files.
#include <memory>
#include <string>

#include "json/json.h"
#include "net/http.h"

namespace sqlitedb {
class DB;
}

namespace gateway {

// The gateway's JSON answer: content type, status, the value by the answer
// writer and a line feed.
void writeJSON(net::ResponseWriter& w, int status, const json::Value& v);

// Drops every "X-Core-" request header (the core's internal signals).
void stripInternalHeaders(net::Headers& h);

// The path with its id segments replaced by ":id".
std::string failRoute(const std::string& path);

// Opens the store database of an address ("sqlite:<file>"); throws.
std::shared_ptr<sqlitedb::DB> openDB(const std::string& addr);

// The module listing as JSON.
json::Value modulesJSON(const std::vector<struct Module>& mods);

// Local time now in RFC 3339 with seconds and the zone offset ("Z" for UTC).
std::string rfc3339Now();

// The encoding of a bridge operation's answer: map keys sorted, "<", ">"
// and "&" escaped, no line end.
std::string jsonOut(const json::Value& v);
// A decoded bridge body member as ECMAScript String() gives it: absent or
// null "undefined", numbers in plain digits, lists and objects as JSON.
std::string jsString(const json::Value* v);

}  // namespace gateway
