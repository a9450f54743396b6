#pragma once
// Registration requests on the portal API: the write calls with the
// store's failure record, creating a request, sending it to moderation, and
// reading a request's status, codes and moderator comment back. Request ids
// go into portal paths as one encoded segment.
#include <optional>
#include <string>

#include "catalog/nkt/nktclient.h"
#include "json/json.h"

namespace catalog {

// One write call: the decoded answer, or the failure record {success
// false, error, status (absent without an answer)}. error is the portal's
// text, its "errors"/"message" value as the portal wrote it (a raw JSON
// value), or the call's text; keyMessage (when not empty) replaces it for
// 401 and 403.
struct NktSent {
  std::optional<json::Value> answer;
  std::optional<json::Map> failure;
};
NktSent nktSend(const platform::Context& ctx, const NktConf& c, const std::string& method, const std::string& path,
                const json::Value& body, const std::string& keyMessage);

// {success true, requestId, raw} or the failure record.
json::Map nktCreateRequest(const platform::Context& ctx, const NktConf& c, const json::Value& oktru,
                           const json::Value& attributes, bool autoPublication);
// Whether the portal took the request to moderation (the reason is dropped).
bool nktSubmitModeration(const platform::Context& ctx, const NktConf& c, const json::Value& requestID);
// {ntin, xtin, gtin, comment, raw, status?, statusValue?}; throws the read
// call's NktCallErr.
json::Map nktRequestDetails(const platform::Context& ctx, const NktConf& c, const std::string& requestID);
// The value of the first attribute with that code (its "values" object's
// "code" when it has no value); none when absent.
std::optional<json::Value> nktAttrValue(const json::Value& attrs, const std::string& code);
// JSON.stringify of an error value: "undefined" for none, a raw value as it
// is, a text as a JSON literal.
std::string nktErrText(const json::Value* v);

// A request id as one path segment.
std::string nktRequestPath(const json::Value& id, const std::string& tail);

}  // namespace catalog
