#pragma once
// For the core's own routes outside the catalog (the action journal, the
// ledger): their JSON answer and the check of the signed-in staff member.
#include <optional>
#include <string_view>

#include "legacy/user.h"
#include "net/http.h"

namespace json {
class Value;
}

namespace legacy {

class Client;

// "Content-Type: application/json; charset=utf-8", the status, the value by
// the answer writer and a line feed (an unencodable value leaves the body
// empty).
void writeAnswer(net::ResponseWriter& w, int status, const json::Value& v);

// Resolves the caller with Me under the request's context and answers the
// refusals itself (then nullopt): not signed in → the sign-in error's status
// and message; any other failure → 502 "Касса перезапускается — подождите
// несколько секунд" with "code" "legacy_unavailable"; a phone session, or a
// user without `right` (the owner and an elevated session have every
// right) → 403 "Недостаточно прав для этой операции".
std::optional<User> staffWithRight(Client& c, net::ResponseWriter& w, net::Request& r, std::string_view right);

}  // namespace legacy
