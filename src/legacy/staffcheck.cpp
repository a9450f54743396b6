#include "legacy/staffcheck.h"

#include "json/json.h"
#include "legacy/legacy.h"

namespace legacy {

void writeAnswer(net::ResponseWriter& w, int status, const json::Value& v) {
  std::string body;
  try {
    body = json::marshalLine(v);
  } catch (const json::EncodeError&) {
    body.clear();
  }
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  if (!body.empty()) w.write(body);
}

std::optional<User> staffWithRight(Client& c, net::ResponseWriter& w, net::Request& r, std::string_view right) {
  User u;
  try {
    u = c.Me(r.ctx, r);
  } catch (const AuthError& e) {
    writeAnswer(w, AuthStatus(e), json::Map{{"success", false}, {"message", AuthMessage(e)}});
    return std::nullopt;
  } catch (const std::exception&) {
    writeAnswer(w, 502,
                json::Map{{"success", false},
                          {"message", "Касса перезапускается — подождите несколько секунд"},
                          {"code", "legacy_unavailable"}});
    return std::nullopt;
  }
  if (u.mobile || !u.Can({right})) {
    writeAnswer(w, 403, json::Map{{"success", false}, {"message", "Недостаточно прав для этой операции"}});
    return std::nullopt;
  }
  return u;
}

}  // namespace legacy
