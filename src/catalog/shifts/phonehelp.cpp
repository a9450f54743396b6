/*
 * Keeps per-till phone-helper state in process memory and serves the four POST routes that change
 * it; the exported getters read that state under the same locks. Tills are keyed "branch|device"
 * in three maps guarded by helperMu: the pending unknown code, the last helper's name, and the
 * receipt on screen. Tick-off sets are keyed by sale id under itemChecksMu. Each handler decodes a
 * small JSON body, validates it, changes state, then broadcasts to the branch room. Entry ages
 * come from now(), which a test can replace. Pending codes and notes expire lazily when read,
 * current sales are capped at 2000, and tick-off sets are pruned on every write.
 */
#include "catalog/shifts/phonehelp.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include "catalog/core/answers.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/products.h"
#include "legacy/legacy.h"
#include "net/router.h"

namespace catalog {

namespace {

using Clock = std::chrono::steady_clock;

// Age limit for helperGet; an entry exactly 10 minutes old is still returned, because fresh only
// drops ages strictly greater.
constexpr auto kHelperTTL = std::chrono::minutes(10);
// Age limit for helperNoteGet, checked the same way by fresh.
constexpr auto kHelperNoteTTL = std::chrono::seconds(120);
// Idle age after which currentSalePut (only when the map is full) and itemCheck (on every write)
// drop entries.
constexpr auto kStale = std::chrono::hours(12);
constexpr size_t kCurrentSalesBound = 2000;
// The most body bytes decode reads.
constexpr size_t kBodyMax = 4096;

// clockMu guards clockFn only; now() is called while helperMu or itemChecksMu is held, so the lock
// order is always the map lock first, then clockMu.
std::mutex clockMu;
std::function<Clock::time_point()> clockFn;

// An empty clockFn, the default or one passed to setHelperClock, falls back to the steady clock.
Clock::time_point now() {
  std::lock_guard l(clockMu);
  return clockFn ? clockFn() : Clock::now();
}

// at is reset to now() whenever the entry is written, so ages count from the last write, not the
// first.
struct Pend {
  std::string code;  // a code, or a helper's name for the notes
  Clock::time_point at;
};

// helperMu guards the three till maps; itemChecksMu the check-off sets. The
// two are never held together, and no statement or send runs under either.
std::mutex helperMu;
std::unordered_map<std::string, Pend> helperPending;
std::unordered_map<std::string, Pend> helperNotes;
std::unordered_map<std::string, Pend> currentSales;  // code: the receipt id

// at is the time of the last tick or untick on that sale, and pruning uses it.
struct CheckSet {
  std::set<std::string> ids;
  Clock::time_point at;
};
std::mutex itemChecksMu;
std::unordered_map<std::string, CheckSet> itemChecks;

// For example, branch "b1" and device "t7" give "b1|t7".
std::string tillKey(std::string_view branch, std::string_view device) {
  std::string k(branch);
  k += '|';
  k += device;
  return k;
}

// The entry while at most ttl old; an older one is dropped. Caller holds helperMu.
std::string fresh(std::unordered_map<std::string, Pend>& m, const std::string& key, Clock::duration ttl) {
  // For example, an entry stored at t and read at t+10 min with a 10-minute ttl is returned; read
  // one tick later, it is erased and "" is given.
  auto it = m.find(key);
  if (it == m.end()) return "";
  if (now() - it->second.at > ttl) {
    m.erase(it);
    return "";
  }
  return it->second.code;
}

// Overwrites any earlier pending code of the till and restarts its 10-minute age.
void helperSet(const std::string& branch, const std::string& device, const std::string& code) {
  std::lock_guard l(helperMu);
  helperPending[tillKey(branch, device)] = {code, now()};
}

// An empty code clears whatever is pending; otherwise only a matching code is cleared, so scanning
// a different code leaves the reported unknown one in place.
void helperClear(const std::string& branch, const std::string& device, const std::string& code) {
  std::lock_guard l(helperMu);
  auto it = helperPending.find(tillKey(branch, device));
  if (it != helperPending.end() && (code.empty() || it->second.code == code)) helperPending.erase(it);
}

// An empty name keeps the older note rather than clearing it.
void helperNoteSet(const std::string& branch, const std::string& device, const std::string& name) {
  if (name.empty()) return;
  std::lock_guard l(helperMu);
  helperNotes[tillKey(branch, device)] = {name, now()};
}

// Caller holds helperMu. A new key in a full map first drops the entries
// older than 12 hours, then, still full, every entry.
void currentSalePut(const std::string& key, const std::string& saleId) {
  const auto t = now();
  // Rewriting an existing key never prunes. For example, with 2000 keys of which 300 are over 12 h
  // old, a new key prunes those 300 and leaves 1701 entries; if none were old, the map is cleared
  // and holds only the new key.
  if (!currentSales.count(key) && currentSales.size() >= kCurrentSalesBound) {
    for (auto it = currentSales.begin(); it != currentSales.end();)
      it = t - it->second.at > kStale ? currentSales.erase(it) : std::next(it);
    if (currentSales.size() >= kCurrentSalesBound) currentSales.clear();
  }
  currentSales[key] = {saleId, t};
}

// A request body decoded into named fields, the way a typed decoder does:
// keys matched without regard to ASCII letter case, other keys ignored,
// null leaves a field as it is, a value of another type fails.
struct Field {
  const char* key;
  bool isText;
  std::string* text = nullptr;
  bool* flag = nullptr;
};

// Bytes go through unsigned char because std::tolower is undefined for negative values; for
// example "DEVICEID" matches "deviceId".
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool decode(net::Request& r, std::initializer_list<Field> fields) {
  const std::string raw = r.readBody(kBodyMax);
  json::ParseOptions o;
  // Repeated keeps duplicate keys, so each occurrence is visited in order and a later one
  // overwrites an earlier one.
  o.objects = json::Objects::Repeated;
  auto v = json::tryParse(raw, o);
  if (!v) return false;
  // A literal null body succeeds with every field left at its default, and the callers' validators
  // then reject the empty values.
  if (v->isNull()) return true;
  const json::Object* obj = v->ifObject();
  if (!obj) return false;
  for (const auto& kv : *obj)
    for (const auto& f : fields) {
      if (!sameKey(kv.K, f.key)) continue;
      // Only the first matching field is considered; a null value skips it without failing.
      if (kv.V.isNull()) break;
      if (f.isText) {
        // A wrong type fails the whole decode, and the handler answers 400.
        if (!kv.V.isString()) return false;
        *f.text = kv.V.asString();
      } else {
        if (!kv.V.isBool()) return false;
        *f.flag = kv.V.asBool();
      }
      break;
    }
  return true;
}

Field text(const char* key, std::string& s) { return {key, true, &s, nullptr}; }
Field flag(const char* key, bool& b) { return {key, false, nullptr, &b}; }

// Accepts a device id of 1 to 128 bytes.
bool validTill(const std::string& device) { return !device.empty() && device.size() <= 128; }

bool validCode(const std::string& code) {
  // Accepts 1 to 64 printable ASCII characters with no space; FullMatch requires the whole string
  // to match.
  static const re2::RE2 re("[\\x21-\\x7e]{1,64}");
  return re2::RE2::FullMatch(code, re);
}

// The direct, awaited send to the branch's room; a failure throws.
void sendNow(Products& p, const platform::Context& ctx, const User& u, const std::string& event, json::Value payload) {
  p.lg().Emit(ctx, "branch:" + u.BranchID, event, payload);
}

// The phone scanned the code itself, so a pending unknown report of that same code is cleared and
// the helper's name is noted. Both happen before the send, so they stay changed even when the send
// throws.
void remoteScan(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::string code, device;
  if (!decode(r, {text("code", code), text("deviceId", device)}) || !validCode(code) || !validTill(device))
    return bad(w, 400, "Нужны штрихкод и касса");
  helperClear(u.BranchID, device, code);
  helperNoteSet(u.BranchID, device, u.Name);
  try {
    sendNow(p, r.ctx, u, "pos:remote_scan", json::Map{{"code", code}, {"deviceId", device}, {"by", u.Name}});
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  ok(w, 200, json::Value(), "");
}

void helperUnknown(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::string code, device;
  bool close = false;
  if (!decode(r, {text("code", code), text("deviceId", device), flag("close", close)}) || !validCode(code) ||
      !validTill(device))
    return bad(w, 400, "Нужны штрихкод и касса");
  // close chooses both the state change (clear or set) and the event name, so the till sees the
  // report retracted or raised.
  if (close)
    helperClear(u.BranchID, device, code);
  else
    helperSet(u.BranchID, device, code);
  try {
    sendNow(p, r.ctx, u, close ? "pos:helper_close" : "pos:helper_unknown",
            json::Map{{"code", code}, {"deviceId", device}, {"by", u.Name}});
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  ok(w, 200, json::Map{{"sent", true}});
}

// An empty saleId without select clears the till's current sale. Only a select checks that the
// receipt is open in the user's branch, and only a select broadcasts; a plain declaration is
// stored unchecked.
void currentSale(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::string device, saleId;
  bool select = false;
  if (!decode(r, {text("deviceId", device), text("saleId", saleId), flag("select", select)}) || !validTill(device) ||
      saleId.size() > 64)
    return bad(w, 400, "Нужна касса");
  if (select && saleId.empty()) return bad(w, 400, "Нужен чек");
  try {
    if (select) {
      auto n = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM sales WHERE id = ? AND branch_id = ? AND status = 'open'",
                               saleId, u.BranchID);
      if (!n || (*n)[0].asInt() == 0) return bad(w, 404, "Чек уже закрыт или не найден");
    }
    {
      std::lock_guard l(helperMu);
      const std::string key = tillKey(u.BranchID, device);
      if (!saleId.empty())
        currentSalePut(key, saleId);
      else
        currentSales.erase(key);
    }
    if (select)
      sendNow(p, r.ctx, u, "pos:select_sale", json::Map{{"saleId", saleId}, {"deviceId", device}, {"by", u.Name}});
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  ok(w, 200, json::Map{{"saleId", saleId}});
}

// Checks that the line belongs to an open receipt of the user's branch before touching the sets.
// Unticking the last line leaves an empty set, which stays until it goes 12 h without writes.
void itemCheck(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::string saleId, itemId;
  bool checked = false;
  if (!decode(r, {text("saleId", saleId), text("itemId", itemId), flag("checked", checked)}) || saleId.empty() ||
      itemId.empty() || saleId.size() > 64 || itemId.size() > 64)
    return bad(w, 400, "Нужны чек и позиция");
  try {
    auto n = p.db().queryRow(r.ctx,
                             "SELECT COUNT(*) FROM sale_items i JOIN sales s ON s.id = i.sale_id WHERE i.id = ? AND "
                             "s.id = ? AND s.branch_id = ? AND s.status = 'open'",
                             itemId, saleId, u.BranchID);
    if (!n || (*n)[0].asInt() == 0) return bad(w, 404, "Позиция не найдена в открытом чеке");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  {
    std::lock_guard l(itemChecksMu);
    const auto t = now();
    // Every write first drops the sets of any sale idle for more than 12 h.
    for (auto it = itemChecks.begin(); it != itemChecks.end();)
      it = t - it->second.at > kStale ? itemChecks.erase(it) : std::next(it);
    // operator[] creates the set on first use.
    CheckSet& s = itemChecks[saleId];
    s.at = t;
    if (checked)
      s.ids.insert(itemId);
    else
      s.ids.erase(itemId);
  }
  // "mobile" is true whenever an X-Mobile-Device header is present and non-empty.
  emit(p, u.BranchID, "sale:changed",
       json::Map{{"id", saleId}, {"kind", "check"}, {"mobile", !r.headers.get("X-Mobile-Device").empty()}});
  ok(w, 200, json::Map{{"saleId", saleId}, {"itemId", itemId}, {"checked", checked}});
}

}  // namespace

std::string helperGet(std::string_view branchId, std::string_view deviceId) {
  std::lock_guard l(helperMu);
  return fresh(helperPending, tillKey(branchId, deviceId), kHelperTTL);
}

std::string helperNoteGet(std::string_view branchId, std::string_view deviceId) {
  std::lock_guard l(helperMu);
  return fresh(helperNotes, tillKey(branchId, deviceId), kHelperNoteTTL);
}

// Unlike the two getters above, there is no age check; only currentSalePut's pruning removes
// entries.
std::string currentSaleGet(std::string_view branchId, std::string_view deviceId) {
  std::lock_guard l(helperMu);
  auto it = currentSales.find(tillKey(branchId, deviceId));
  return it == currentSales.end() ? "" : it->second.code;
}

// There is no age check here either, so a stale set is answered until the next itemCheck prunes
// it.
bool itemChecked(std::string_view saleId, std::string_view itemId) {
  std::lock_guard l(itemChecksMu);
  auto it = itemChecks.find(std::string(saleId));
  return it != itemChecks.end() && it->second.ids.count(std::string(itemId)) != 0;
}

void setHelperClock(std::function<Clock::time_point()> fn) {
  std::lock_guard l(clockMu);
  clockFn = std::move(fn);
}

void routePhoneHelpers(Products& p) {
  p.mux->handle("POST /api/pos/remote-scan", auth(p, "pos.sell", remoteScan));
  p.mux->handle("POST /api/pos/helper-unknown", auth(p, "pos.sell", helperUnknown));
  p.mux->handle("POST /api/pos/current-sale", auth(p, "pos.sell", currentSale));
  p.mux->handle("POST /api/pos/item-check", auth(p, "pos.sell", itemCheck));
}

}  // namespace catalog
