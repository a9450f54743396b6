/*
 * Turns a payment request into calls on a Halyk or Varad terminal client. It keeps one charge per
 * terminal at a time and records charges whose outcome is still open. bankOps wraps the chosen
 * client in charge, resume and refund closures. Charge locks the terminal's key in Running,
 * resolves any pending record through resume before starting anew, then stores, keeps or clears
 * the record by the answer's approved, offline, pendingPossible and maybeDelivered flags. Refund,
 * Settle, TestConnection and RegisterVarad are single calls whose exceptions become
 * {success:false, error} maps. PendingStore entries expire lazily 600000 ms after their startedAt.
 */
#include "terminal/service.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

#include "json/jsspace.h"
#include "platform/log.h"
#include "terminal/halyk.h"
#include "terminal/timing.h"

namespace terminal {

const char* const kNoIP = "Не указан IP терминала";

// Only the exact value "1" turns demo mode on. An unset variable, "0" or "true" leave it off.
bool demoMode() {
  const char* d = std::getenv("ZENK_DEMO");
  return d && std::string_view(d) == "1";
}

// The bank is chosen in this order: an explicit TerminalType, then the entry's "type", then a
// Halyk payment type, else "varad". bankOps treats any value other than "halyk" as Varad.
std::string Args::bank() const {
  if (truthy(TerminalType)) return jsString(TerminalType);
  if (Term.isAnyObject() && truthy(member(Term, "type"))) return jsString(member(Term, "type"));
  if (isHalykType(PaymentType)) return "halyk";
  return "varad";
}

// The call's IP wins over the entry's "ip". An empty result makes bankOps return nullopt, which
// Charge and Refund turn into the no-address answer or a demo mock.
std::string Args::host() const {
  if (truthy(IP)) return jsString(IP);
  if (truthy(member(Term, "ip"))) return jsString(member(Term, "ip"));
  return "";
}

namespace {

// The three bank actions behind one shape, so Charge and Refund need not know the bank. onStart
// receives the data resume needs later: Halyk's context or Varad's processId.
struct Ops {
  std::function<Value(const Value& amount, const std::function<void(const json::Map&)>& onStart)> charge;
  std::function<Value(const json::Map& entry)> resume;
  std::function<Value(const Args&)> refund;
};

// Answer for a pending record that lacks its bank's resume data. It is offline, so Charge still
// treats the record as unresolved and refuses the new charge without Force.
Value noResumeData() {
  return json::Map{{"approved", false}, {"offline", true}, {"pendingPossible", true},
                   {"error", "Нет данных для проверки прошлой операции"}};
}

std::optional<Ops> bankOps(const platform::Context& ctx, const Args& a) {
  std::string host = a.host();
  if (host.empty()) return std::nullopt;
  Ops o;
  if (a.bank() == "halyk") {
    // Term is passed only when it is an object, else an empty map. The client is held by
    // shared_ptr so every closure shares one instance.
    auto h = std::make_shared<Halyk>(host, a.Term.isAnyObject() ? a.Term : Value(json::Map{}));
    o.charge = [h](const Value& amount, const std::function<void(const json::Map&)>& onStart) {
      // The Halyk context is wrapped under "halykCtx", the key resume reads back.
      return h->Charge(amount, [&](const Value& rc) { onStart(json::Map{{"halykCtx", rc}}); });
    };
    o.resume = [h](const json::Map& e) {
      const Value* rc = e.get("halykCtx");
      return rc && rc->isAnyObject() ? h->Resume(*rc) : noResumeData();
    };
    o.refund = [h](const Args& x) {
      return h->Refund(RefundArgs{x.Amount, x.TransactionID, x.Channel, x.Method, x.XlsID, x.BonusAmount, x.EPayID,
                                  x.InvoiceID});
    };
    return o;
  }
  // Secure unless Secure is exactly the boolean false. A missing, null or non-boolean value keeps
  // secure mode.
  bool secure = !(a.Secure.isBool() && !a.Secure.asBool());
  auto v = std::make_shared<Varad>(host, a.Name, a.Tokens, secure);
  // The Varad calls need a context. A copy is captured, so the closures hold no reference to the
  // caller's ctx.
  platform::Context c = ctx;
  o.charge = [v, c](const Value& amount, const std::function<void(const json::Map&)>& onStart) {
    return v->Charge(c, amount, [&](const Value& pid) { onStart(json::Map{{"processId", pid}}); });
  };
  o.resume = [v, c](const json::Map& e) {
    const Value* pid = e.get("processId");
    // Resume polls at once (immediate=true) for at most varadResumeLimit, 6 s by default, instead
    // of the full charge timeout. A missing or falsy processId gives noResumeData.
    return pid && truthy(*pid) ? v->pollStatus(c, *pid, timing().varadResumeLimit, true) : noResumeData();
  };
  o.refund = [v, c](const Args& x) { return v->Refund(c, x.Amount, x.Method, x.TransactionID); };
  return o;
}

Value noAddress() { return json::Map{{"approved", false}, {"error", kNoIP}}; }

std::string amountText(const Value& v) { return jsString(v); }

// Builds the refusal for a terminal busy with another operation. The other record is returned with
// ageMs added, and a record without startedAt gets ageMs 0. Example: startedAt 1000 and now 31000
// give ageMs 30000. The error names the amount and, when truthy, the receipt number.
Value blockedAnswer(const json::Map& p, double now) {
  std::string r;
  if (const Value* rn = p.get("receiptNo"); rn && truthy(*rn)) r = ", чек " + jsString(*rn);
  const Value* amount = p.get("amount");
  json::Map pending = p;
  const Value* st = p.get("startedAt");
  pending.set("ageMs", now - (st ? number(*st) : now));
  return json::Map{{"approved", false},
                   {"blocked", true},
                   {"error", "Терминал ещё не ответил на предыдущую отправку (" + amountText(amount ? *amount : Value()) +
                                 " ₸" + r + "). Проверьте экран терминала."},
                   {"pending", std::move(pending)}};
}

// The charges running now, per terminal: the second charge of a terminal
// is refused while the first one runs.
class Running {
 public:
  // Returns a copy of the charge already running under key and leaves it in place. Otherwise it
  // registers info and returns nullopt. Check and insert share one lock, so two simultaneous
  // charges cannot both enter.
  std::optional<json::Map> enter(const std::string& key, json::Map info) {
    std::lock_guard l(mu_);
    if (auto it = m_.find(key); it != m_.end()) return it->second;
    m_.emplace(key, std::move(info));
    return std::nullopt;
  }
  void leave(const std::string& key) {
    std::lock_guard l(mu_);
    m_.erase(key);
  }

 private:
  std::mutex mu_;
  std::map<std::string, json::Map> m_;
};
Running& running() {
  // One Running for the whole process, built on first use.
  static Running r;
  return r;
}

}  // namespace

// Example: branch "b1" and an id whose jsString is "7" give "b1:7". PendingStore::List recovers
// the id as the text after this "b1:" prefix.
std::string pendingKey(const std::string& branch, const Value& terminalId) {
  return branch + ":" + jsString(terminalId);
}

Value Charge(const platform::Context& ctx, const Args& a) {
  // Only Varad and Halyk payment types reach a terminal. Other types are refused before any
  // address check.
  if (!isVaradType(a.PaymentType) && !isHalykType(a.PaymentType))
    return json::Map{{"approved", false}, {"error", "Этот тип оплаты не требует терминала"}};
  auto ops = bankOps(ctx, a);
  if (!ops) {
    if (!demoMode()) return noAddress();
    // Demo mode simulates only when no address is known. With an address the real terminal is used
    // even in demo mode.
    return a.bank() == "halyk" ? mockHalykCharge(a.Amount) : mockVaradCharge(a.Amount, a.PaymentType);
  }
  // Without both branch and terminal id there is no pending bookkeeping. Such charges are locked
  // by "@" plus the host, so two charges to one address still exclude each other.
  const bool keyed = !a.BranchID.empty() && truthy(a.TerminalID);
  const std::string key = keyed ? pendingKey(a.BranchID, a.TerminalID) : "@" + a.host();
  json::Map info{{"saleId", a.SaleID}, {"receiptNo", a.ReceiptNo}, {"amount", a.Amount},
                 {"methodCode", a.PaymentType}, {"startedAt", nowMs()}};
  if (auto other = running().enter(key, info)) return blockedAnswer(*other, nowMs());
  // The guard releases the key on every return path, including exceptions thrown by the bank
  // calls.
  struct Leave {
    std::string k;
    ~Leave() { running().leave(k); }
  } leave{key};

  if (!keyed) return ops->charge(a.Amount, [](const json::Map&) {});
  PendingStore& P = Pending();
  // An open earlier operation is resolved first. Any outcome that is not offline (approved or
  // declined) ends it and is returned instead of a new charge, with the old record under
  // resolvedPending. If it is still offline, the charge is refused unless Force, which drops the
  // record and charges anew.
  if (auto p = P.Get(a.BranchID, a.TerminalID)) {
    Value resumed = ops->resume(*p);
    const Value& off = member(resumed, "offline");
    if (!(off.isBool() && off.asBool())) {
      P.Clear(a.BranchID, a.TerminalID);
      resumed["resolvedPending"] = Value(*p);
      return resumed;
    }
    if (!a.Force) return blockedAnswer(*p, nowMs());
    P.Clear(a.BranchID, a.TerminalID);
  }
  json::Map base{{"saleId", a.SaleID}, {"receiptNo", a.ReceiptNo}, {"amount", a.Amount}, {"methodCode", a.PaymentType}};
  // onStart stores the pending record as soon as the terminal hands out resume data, so a lost
  // answer during the long poll still leaves something to resume. The base fields are laid over
  // the bank data.
  Value res = ops->charge(a.Amount, [&](const json::Map& c) {
    json::Map e = c;
    for (const auto& kv : base) e.set(kv.K, kv.V);
    P.Set(a.BranchID, a.TerminalID, e);
  });
  const Value& ap = member(res, "approved");
  if (ap.isBool() && ap.asBool()) {
    P.Clear(a.BranchID, a.TerminalID);
    return res;
  }
  // Offline with a chance the terminal acted: the record is kept for the next charge. Set merges
  // into a live entry, so a processId stored by onStart and the first startedAt survive. halykCtx
  // is added from resumeCtx when present.
  if (truthy(member(res, "offline")) && (truthy(member(res, "pendingPossible")) || truthy(member(res, "maybeDelivered")))) {
    json::Map e = base;
    if (const Value& rc = member(res, "resumeCtx"); !rc.isNull()) e.set("halykCtx", rc);
    P.Set(a.BranchID, a.TerminalID, e);
    return res;
  }
  // Any other outcome, including a plain decline, clears the record.
  P.Clear(a.BranchID, a.TerminalID);
  return res;
}

Value Refund(const platform::Context& ctx, const Args& a) {
  if (!isVaradType(a.PaymentType) && !isHalykType(a.PaymentType))
    return json::Map{{"approved", false}, {"error", "Неизвестный терминал"}};
  // Refunds take no Running lock and touch no pending record.
  if (auto ops = bankOps(ctx, a)) return ops->refund(a);
  if (!demoMode()) return noAddress();
  if (a.bank() == "halyk") return mockHalykRefund(a.Amount);
  // A demo Varad refund is answered inline, with no mock delay.
  return json::Map{{"approved", true}, {"response", json::Map{{"mock", true}, {"refunded", a.Amount}}}};
}

json::Map Settle(const platform::Context&, const Value& t, bool print) {
  const Value& type = member(t, "type");
  // Settlement needs "type" to be exactly the string "halyk". Unlike Args::bank, nothing falls
  // back to the payment type.
  if (!(type.isString() && type.asString() == "halyk"))
    return json::Map{{"success", false}, {"error", "Сверка доступна только для терминалов Halyk"}};
  if (!truthy(member(t, "ip"))) return json::Map{{"success", false}, {"error", kNoIP}};
  try {
    Value s = Halyk(jsString(member(t, "ip")), t).Settle(print);
    json::Map out{{"success", true}};
    // The fields of a map answer are laid over success:true. A non-map answer yields only success.
    if (const auto* m = s.ifMap())
      for (const auto& kv : *m) out.set(kv.K, kv.V);
    return out;
  } catch (const std::exception& e) {
    return json::Map{{"success", false}, {"error", e.what()}};
  }
}

json::Map TestConnection(const platform::Context& ctx, const Value& t, TokenStore* tokens, const Value& name) {
  if (!truthy(member(t, "ip"))) return json::Map{{"success", false}, {"error", kNoIP}};
  // A missing or falsy "type" means Varad.
  std::string bank = truthy(member(t, "type")) ? jsString(member(t, "type")) : "varad";
  std::string ip = jsString(member(t, "ip"));
  try {
    if (bank == "halyk") {
      Value e = Halyk(ip, t).Echo();
      json::Map info{{"bank", "halyk"}};
      if (has(e, "bankTerminalId")) info.set("terminalId", member(e, "bankTerminalId"));
      if (has(e, "msg")) info.set("message", member(e, "msg"));
      return json::Map{{"success", true}, {"info", std::move(info)}};
    }
    const Value& sec = member(t, "secure");
    // Same secure rule as bankOps: only an explicit false turns it off.
    Varad v(ip, name, tokens, !(sec.isBool() && !sec.asBool()));
    return json::Map{{"success", true}, {"info", v.DeviceInfo(ctx)}};
  } catch (const std::exception& e) {
    return json::Map{{"success", false}, {"error", e.what()}};
  }
}

json::Map RegisterVarad(const platform::Context& ctx, const Value& ip, const Value& name, TokenStore* tokens,
                        bool secure) {
  if (!truthy(ip)) return json::Map{{"success", false}, {"error", kNoIP}};
  try {
    // With repin true, the stored token is not loaded first and the certificate the terminal
    // presents becomes the new pin.
    Value tok = Varad(jsString(ip), name, tokens, secure).Register(ctx, true);
    json::Map out{{"success", true}};
    if (has(tok, "expirationDate")) out.set("expirationDate", member(tok, "expirationDate"));
    return out;
  } catch (const std::exception& e) {
    return json::Map{{"success", false}, {"error", e.what()}};
  }
}

// Keeps only characters std::isalnum accepts, plus underscore. Example: varadName " Kassa 1! "
// gives "Kassa1". A name empty after cleaning falls back to "POS_" plus the cleaned id, so string
// id "a-1" gives "POS_a1" and an entry without an id gives "POS_undefined".
std::string VaradCashName(const Value& t) {
  auto clean = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (std::isalnum((unsigned char)c) || c == '_') out.push_back(c);
    return out;
  };
  if (truthy(member(t, "varadName"))) {
    std::string n = clean(json::jsTrim(jsString(member(t, "varadName"))));
    if (!n.empty()) return n;
  }
  const Value* id = t.isAnyObject() ? t.get("id") : nullptr;
  return "POS_" + clean(id ? jsString(*id) : "undefined");
}

// ---------------------------------------------------------------- pending

PendingStore& Pending() {
  // One store per process, built on first use.
  static PendingStore s;
  return s;
}

// The caller must hold mu_. Expiry is lazy: an entry older than 600000 ms (10 minutes) is erased
// on lookup. A missing startedAt counts as time 0.
json::Map* PendingStore::getLocked(const std::string& key) {
  auto it = m_.find(key);
  if (it == m_.end()) return nullptr;
  const Value* st = it->second.get("startedAt");
  if (nowMs() - (st ? number(*st) : 0) > 600000) {
    m_.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::optional<json::Map> PendingStore::Get(const std::string& b, const Value& id) {
  std::lock_guard l(mu_);
  if (auto* e = getLocked(pendingKey(b, id))) return *e;
  return std::nullopt;
}

void PendingStore::Set(const std::string& b, const Value& id, const json::Map& fields) {
  std::lock_guard l(mu_);
  std::string k = pendingKey(b, id);
  // When a live entry exists, its startedAt overwrites this fresh one, so the 10 minutes count
  // from the first Set. The given fields then overwrite both.
  json::Map e{{"startedAt", nowMs()}};
  if (auto* old = getLocked(k))
    for (const auto& kv : *old) e.set(kv.K, kv.V);
  for (const auto& kv : fields) e.set(kv.K, kv.V);
  m_[k] = std::move(e);
}

void PendingStore::Clear(const std::string& b, const Value& id) {
  std::lock_guard l(mu_);
  m_.erase(pendingKey(b, id));
}

// Like Get, but it removes the key even when the entry had already expired.
std::optional<json::Map> PendingStore::Take(const std::string& b, const Value& id) {
  std::lock_guard l(mu_);
  std::string k = pendingKey(b, id);
  std::optional<json::Map> out;
  if (auto* e = getLocked(k)) out = *e;
  m_.erase(k);
  return out;
}

// Scans the whole map and erases the branch's expired entries on the way. terminalId is the key's
// text after "branch:". The sort is by startedAt and stable, so equal times keep key order.
json::Array PendingStore::List(const std::string& b) {
  std::lock_guard l(mu_);
  std::string prefix = b + ":";
  std::vector<json::Map> found;
  double now = nowMs();
  for (auto it = m_.begin(); it != m_.end();) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) {
      ++it;
      continue;
    }
    const Value* st = it->second.get("startedAt");
    double started = st ? number(*st) : 0;
    if (now - started > 600000) {
      it = m_.erase(it);
      continue;
    }
    json::Map c = it->second;
    c.set("terminalId", it->first.substr(prefix.size()));
    c.set("ageMs", now - started);
    found.push_back(std::move(c));
    ++it;
  }
  std::stable_sort(found.begin(), found.end(), [](const json::Map& x, const json::Map& y) {
    return number(*x.get("startedAt")) < number(*y.get("startedAt"));
  });
  json::Array out;
  for (auto& f : found) out.push_back(Value(std::move(f)));
  return out;
}

// Goes through List, so it also prunes expired entries, and the oldest matching entry wins. An
// empty saleId never matches.
std::optional<json::Map> PendingStore::ForSale(const std::string& b, const std::string& saleId) {
  if (saleId.empty()) return std::nullopt;
  for (const auto& e : List(b))
    if (jsString(member(e, "saleId")) == saleId) return e.asMap();
  return std::nullopt;
}

void PendingStore::reset() {
  std::lock_guard l(mu_);
  // Drops every entry whatever its age.
  m_.clear();
}

}  // namespace terminal
