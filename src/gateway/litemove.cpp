// The store move record and its side routes under "/api/setup/import-lite/".
#include "gateway/litemove.h"

#include "catalog/auth/jwt.h"
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "legacy/legacy.h"
#include "platform/crypto.h"

namespace gateway {

// Each 3 bytes become 4 URL-safe characters, so 18 bytes give a 24-character text with nothing to
// pad.
std::string randToken(size_t n) { return catalog::b64url(platform::randomBytes(n)); }

// Replacing token and key under the lock closes any earlier move: an old QR's token stops
// matching, and the tries and state start over.
LiteMove::Issued LiteMove::issue(Clock::time_point now) {
  std::lock_guard l(mu_);
  token_ = randToken(18);
  key_ = randToken(18);
  until_ = now + kMoveLife;
  tries_ = 0;
  state_.clear();
  msg_.clear();
  return {token_, key_};
}

std::string LiteMove::check(const std::string& token, Clock::time_point now) {
  std::lock_guard l(mu_);
  // An empty stored token, an empty given token, an expired move or kMoveTries failed tries all
  // give "", so a record never issued never opens.
  if (token_.empty() || token.empty() || now > until_ || tries_ >= kMoveTries) return "";
  if (token.size() != token_.size()) return "";
  unsigned char diff = 0;
  // The loop never stops early: each differing byte only sets bits in diff.
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^ token_[i]);
  return diff == 0 ? key_ : std::string();
}

void LiteMove::set(const std::string& state, const std::string& msg, bool failed) {
  std::lock_guard l(mu_);
  state_ = state;
  msg_ = msg;
  // Only calls with failed true count toward kMoveTries; the ping below passes false.
  if (failed) ++tries_;
}

LiteMove::State LiteMove::state() {
  std::lock_guard l(mu_);
  return {state_, msg_};
}

void Gateway::liteMoveRoute(net::ResponseWriter& w, net::Request& r) {
  auto refuse = [&](int status, const std::string& msg) {
    writeJSON(w, status, json::Map{{"message", msg}, {"success", false}});
  };
  // sub is what follows the prefix, e.g. "/api/setup/import-lite/ping" gives "ping".
  const std::string sub = r.path.substr(std::string_view("/api/setup/import-lite/").size());
  // The phone answers by token alone, before the owner check, since it has no owner session.
  if (sub == "ping") {
    if (move_->check(r.query("t"), moveNow()).empty())
      return refuse(403, "QR устарел — на компьютере откройте перенос заново");
    move_->set("connected", "", false);
    return writeJSON(w, 200, json::Map{{"success", true}});
  }
  // A failing Me call and a non-owner get the same 403.
  try {
    legacy::User u = legacy_->Me(r.ctx, r);
    if (u.Role != "owner") return refuse(403, "Перенести магазин может только владелец");
  } catch (const std::exception&) {
    return refuse(403, "Перенести магазин может только владелец");
  }
  if (sub == "qr") {
    if (r.method != "POST") return refuse(405, "Только POST");
    // ttl reports the lifetime in seconds, 900.
    auto is = move_->issue(moveNow());
    return writeJSON(w, 200,
                     json::Map{{"data", json::Map{{"k", is.key}, {"t", is.token}, {"ttl", int64_t(kMoveLife.count())}}},
                               {"success", true}});
  }
  if (sub == "state") {
    auto st = move_->state();
    return writeJSON(w, 200,
                     json::Map{{"data", json::Map{{"message", st.msg}, {"state", st.state}}}, {"success", true}});
  }
  refuse(404, "Не найдено");
}

}  // namespace gateway
