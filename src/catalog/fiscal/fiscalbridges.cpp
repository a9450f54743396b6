/*
 * Registers the fiscal bridge operations on the legacy client and implements their handlers. Every
 * handler goes through wrap, which parses the body into an object, runs it on a background
 * context, optionally refreshes operator state with ofdEnsure, and marshals the answer. Most
 * handlers answer bad arguments with 400, missing rows with 404 and other failures through
 * fail500; ofd-call instead reports its failures inside its answer. Two replaceable function
 * hooks, guarded by one mutex, supply the terminal operations and the catalogue mock flag.
 */
#include "catalog/fiscal/fiscalbridges.h"

#include <cmath>
#include <mutex>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/settings.h"
#include "catalog/fiscal/fiscaldoc.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "catalog/fiscal/fiscalsecrets.h"
#include "catalog/fiscal/fiscalshift.h"
#include "catalog/ofd/ofdexchange.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/ofd/ofdjs.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/ofd/printform.h"
#include "legacy/legacy.h"
#include "platform/log.h"

namespace catalog {

namespace {

using Args = json::Value;
using Handler = std::function<json::Value(Products&, const platform::Context&, const Args&)>;

// Guards both hooks. Readers copy the function under the lock and call it outside, so a slow hook
// never holds the mutex and a concurrent set does not affect a call already in progress.
std::mutex seamMu;
DeviceLocal deviceLocalFn;
NktMockFn nktMockFn;

// Only a real boolean true counts; 1 or "true" do not.
bool isTrue(const json::Value& v) { return v.isBool() && v.asBool(); }

// A failure of one "ofd-call" op with its own status.
struct Thrown : std::runtime_error {
  // The status travels with the message into ofd-call's "thrown" answer, so a print-format lookup
  // failure is reported there instead of escaping ofd-call.
  Thrown(const std::string& m, int s) : std::runtime_error(m), status(s) {}
  int status;
};

std::string deviceLocal(Products& p, const platform::Context& ctx, const std::string& op, const json::Value& body) {
  DeviceLocal f;
  {
    std::lock_guard l(seamMu);
    f = deviceLocalFn;
  }
  // Without a hook, every terminal operation logs and throws NotPorted, which terminalOp passes
  // through fail500.
  if (f) return f(p, ctx, op, body);
  platform::logf("[БЕЗ NODE] мост {} не перенесён — запрос не выполнен", op);
  throw legacy::NotPorted("мост " + op + ": " + legacy::ErrNotPortedText);
}

bool nktMock(Products& p, const platform::Context& ctx) {
  NktMockFn f;
  {
    std::lock_guard l(seamMu);
    f = nktMockFn;
  }
  if (f) return f(p, ctx);
  // With no hook, a service without NodeEnv counts as mock; otherwise it is mock when
  // NKT_API_TOKEN is empty.
  if (!p.NodeEnv) return true;
  return p.env("NKT_API_TOKEN").empty();
}

// The common wrapper: body decoded, no cancellation, the operator state
// refreshed first (unless told not to), the answer made JSON-safe.
legacy::BridgeFunc wrap(std::shared_ptr<Products> p, bool ensure, Handler h) {
  return [p, ensure, h](const platform::Context&, const std::string&, const std::string& body) {
    // A missing, unparsable or non-object body leaves args as an empty map, so handlers see absent
    // fields instead of a parse failure.
    json::Value args = json::Map{};
    if (!body.empty())
      if (auto v = json::tryParse(body); v && v->isAnyObject()) args = std::move(*v);
    const platform::Context ctx = platform::Context::background();
    if (ensure) ofdEnsure(*p, ctx);
    json::Value out = h(*p, ctx, args);
    // The value is encoded as is first; only when that throws EncodeError is it passed through
    // jsonSafe and encoded again.
    try {
      return json::marshal(out);
    } catch (const json::EncodeError&) {
      return json::marshal(jsonSafe(out));
    }
  };
}

json::Value fiscalize(Products& p, const platform::Context& ctx, const Args& a) {
  auto sale = strArgOf(a, "saleId"), branch = strArgOf(a, "branchId");
  // Missing ids give 400, a sale not found in that branch gives 404, and any load or fiscalisation
  // error becomes a 500.
  if (!sale || !branch) throw bad400("Нет чека");
  std::optional<FiscalSale> s;
  try {
    s = loadFiscalSale(p, ctx, *sale, *branch);
  } catch (const std::exception& e) {
    throw fail500(e);
  }
  if (!s) throw legacy::BridgeError(404, "Чек не найден");
  try {
    // markPayments is honoured only as boolean true; updated is null when the provider reported no
    // success or the sale row could not be reread.
    FiscalNow n = fiscalizeNow(p, ctx, *s, *branch, isTrue(a["markPayments"]));
    return json::Map{{"result", std::move(n.result)}, {"updated", n.updated ? std::move(*n.updated) : json::Value()}};
  } catch (const std::exception& e) {
    throw fail500(e);
  }
}

json::Value fiscalizeReturn(Products& p, const platform::Context& ctx, const Args& a) {
  auto ret = strArgOf(a, "returnId"), branch = strArgOf(a, "branchId");
  if (!ret || !branch) throw bad400("Нет возврата");
  try {
    // The return is loaded in its short form, and its branchId must be a string equal to the
    // requested branch; a mismatch answers 404 just like a missing return.
    std::optional<FiscalReturn> r = loadReturn(p, ctx, *ret, false);
    if (!r) throw legacy::BridgeError(404, "Возврат не найден");
    const json::Value rb = member(r->row, "branchId");
    if (!(rb.isString() && rb.asString() == *branch)) throw legacy::BridgeError(404, "Возврат не найден");
    auto sale = one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ? LIMIT 1",
                    textOf(r->row, "saleId"), *branch);
    if (!sale) throw legacy::BridgeError(404, "Чек не найден");
    return fiscalizeReturnNow(p, ctx, *r, *sale, *branch);
  } catch (const std::exception& e) {
    throw fail500(e);
  }
}

// Answers queued: true at once. The queue runs later in the background on its own context, and its
// errors are only logged, so the caller never sees a send failure.
json::Value processQueueLater(std::shared_ptr<Products> p, const Args& a) {
  auto branch = strArgOf(a, "branchId");
  if (!branch) throw bad400("Нет филиала");
  const std::string b = *branch;
  runInBackground(*p->Handler, [p, b](const platform::Context&) {
    try {
      processQueue(*p, platform::Context::background(), b, false);
    } catch (const std::exception& e) {
      platform::logf("[WK] отправка после смены оплаты: {}", e.what());
    }
  });
  return json::Map{{"queued", true}};
}

json::Value settingsApplied(std::shared_ptr<Products> p, const platform::Context& ctx, const Args& a) {
  auto branch = strArgOf(a, "branchId");
  const json::Value keys = a["keys"];
  if (!branch || !keys.isArray()) throw bad400("Нет филиала или ключей");
  bool wk = false, rk = false, push = false;
  static const char* const cloudKeys[] = {"nkt.api_token",    "webkassa.login",   "webkassa.password",
                                          "webkassa.cashbox", "cloud.share_keys", "ofd.provider"};
  for (const auto& k : keys.asArray()) {
    if (!k.isString()) continue;
    const std::string& s = k.asString();
    // Keys under the first provider's prefix set wk, keys under the second prefix or ofd.provider
    // set rk, and any key listed in cloudKeys triggers a background push of the store's secrets.
    if (s.size() >= 9 && s.rfind("webkassa.", 0) == 0) wk = true;
    if (s.rfind("rekassa.", 0) == 0 || s == "ofd.provider") rk = true;
    for (const char* c : cloudKeys)
      if (s == c) push = true;
  }
  // ofdApplied finishes before the answer is given; the secret push runs after it in the
  // background.
  ofdApplied(*p, ctx, *branch, wk, rk);
  if (push) {
    const std::string b = *branch;
    runInBackground(*p->Handler, [p, b](const platform::Context&) {
      try {
        pushSecrets(*p, platform::Context::background(), b);
      } catch (const std::exception& e) {
        platform::logf("[CLOUD] ключи магазина не отправлены: {}", e.what());
      }
    });
  }
  return json::Map{{"applied", true}};
}

json::Value moneyOperation(Products& p, const platform::Context& ctx, const Args& a) {
  auto branch = strArgOf(a, "branchId");
  const json::Value type = a["type"];
  // The type must be exactly the string "in" or "out".
  if (!branch || !(type == json::Value("in") || type == json::Value("out"))) throw bad400("Нет операции");
  const double sum = jsNumOf(a.get("sum"));
  // A non-finite sum, such as NaN, goes as null for the given value, while the raw number is still
  // passed on beside it.
  const json::Value given = std::isfinite(sum) ? json::Value(sum) : json::Value();
  try {
    return sendMoneyOperation(p, ctx, *branch, type.asString(), given, sum, a.get("externalCheckNumber"));
  } catch (const std::exception& e) {
    throw fail500(e);
  }
}

json::Value printForm(Products& p, const platform::Context& ctx, const Args& a) {
  auto sale = strArgOf(a, "saleId"), branch = strArgOf(a, "branchId");
  if (!sale || !branch) throw bad400("Нет чека");
  std::optional<sqlitedb::Row> row;
  try {
    row = p.db().queryRow(ctx, "SELECT id FROM sales WHERE id = ? AND branch_id = ? LIMIT 1", *sale, *branch);
  } catch (const std::exception& e) {
    throw fail500(e);
  }
  if (!row) throw legacy::BridgeError(404, "Чек не найден");
  // Mock or no-provider setups answer eligible: false without asking the operator. Otherwise
  // success is true only for boolean true, and text is null when the form has none.
  if (ofdActive(p, ctx)->isMock() || ofdProv(p, ctx) == "none") return json::Map{{"eligible", false}};
  const json::Value f(printFormatShared(p, ctx, *sale));
  return json::Map{{"eligible", true},
                   {"success", isTrue(f["success"])},
                   {"text", truthy(f["text"]) ? f["text"] : json::Value()}};
}

// Dispatches one ofd-call operation; live means a provider is set and the client is not a mock.
// money, token, close-shift and last-z-report answer null when not live. x-report and print-format
// need only a provider, and verify and process-queue run regardless. An unknown op throws 400.
json::Value ofdOp(Products& p, const platform::Context& ctx, const std::string& op, const std::string& branch,
                  const std::string& provider, OfdAdapter& c, bool live, const Args& a) {
  // Answers with the catalogue mock flag and two fixed terminal entries that are always
  // unconfigured and mock.
  if (op == "state")
    return json::Map{{"nktMock", nktMock(p, ctx)},
                     {"terminals", json::Map{{"halyk", json::Map{{"configured", false}, {"mock", true}}},
                                             {"varad", json::Map{{"configured", false}, {"mock", true}}}}}};
  if (op == "money") {
    if (!live) return nullptr;
    const json::Value type = a["type"];
    const json::Value* sum = a.get("sum");
    return sendMoneyOperation(p, ctx, branch, type.isString() ? type.asString() : std::string(),
                              sum ? *sum : json::Value(), jsNumOf(sum), a.get("externalCheckNumber"));
  }
  if (op == "token") {
    if (!live) return nullptr;
    try {
      // Only whether a token came back is reported, never the token itself; a failed fetch is
      // returned as an error field instead of being thrown.
      return json::Map{{"token", truthy(c.getToken(ctx, false))}};
    } catch (const std::exception& e) {
      return json::Map{{"error", std::string(e.what())}};
    }
  }
  if (op == "verify") {
    const json::Value* sid = a.get("saleId");
    // A missing saleId is sent as the text "undefined".
    return c.verifyTicket(ctx, json::Value(sid ? jsAnyString(*sid) : std::string("undefined")), a["ticketId"]);
  }
  if (op == "x-report") return provider == "none" ? json::Value() : json::Value(c.getXReport(ctx));
  if (op == "close-shift") return live ? json::Value(c.closeShift(ctx)) : json::Value();
  if (op == "last-z-report") return live ? json::Value(c.getLastZReport(ctx)) : json::Value();
  if (op == "print-format") {
    if (provider == "none") return nullptr;
    const json::Value* sid = a.get("saleId");
    const std::string id = sid ? jsAnyString(*sid) : "undefined";
    std::optional<sqlitedb::Row> row;
    try {
      // Without a branch the sale is looked up by id alone. A missing sale or a failed query
      // throws Thrown with status 500, so ofd-call reports it under "thrown".
      row = branch.empty() ? p.db().queryRow(ctx, "SELECT id FROM sales WHERE id = ? LIMIT 1", id)
                           : p.db().queryRow(ctx, "SELECT id FROM sales WHERE id = ? AND branch_id = ? LIMIT 1", id,
                                             branch);
    } catch (const std::exception& e) {
      throw Thrown(e.what(), 500);
    }
    if (!row) throw Thrown("Cannot read properties of null (reading 'id')", 500);
    const std::string saleId = (*row)[0].asText();
    const json::Value langV = a["lang"];
    // An absent or falsy lang defaults to ru-RU, which goes through printFormatShared; a truthy
    // non-string lang becomes empty, and any other language asks the client directly.
    const std::string lang = truthy(langV) ? (langV.isString() ? langV.asString() : std::string()) : "ru-RU";
    if (lang == "ru-RU") return printFormatShared(p, ctx, saleId);
    return c.getPrintFormat(ctx, json::Value(saleId), lang);
  }
  if (op == "process-queue") return processQueue(p, ctx, branch, true);
  throw bad400("Нет операции");
}

json::Value ofdCall(Products& p, const platform::Context& ctx, const Args& a) {
  const json::Value opV = a["op"], brV = a["branchId"];
  const std::string op = opV.isString() ? opV.asString() : std::string();
  const std::string branch = brV.isString() ? brV.asString() : std::string();
  const std::string provider = ofdProv(p, ctx);
  std::shared_ptr<OfdAdapter> c = ofdActive(p, ctx);
  // The provider, mock flag and cashbox appear in every answer, even when the op fails.
  json::Map out{{"provider", provider}, {"isMock", c->isMock()}, {"cashbox", c->cashboxID()}};
  const bool live = provider != "none" && !c->isMock();
  try {
    out.set("r", ofdOp(p, ctx, op, branch, provider, *c, live, a));
  } catch (const legacy::BridgeError&) {
    throw;
  } catch (const Thrown& e) {
    out.set("thrown", json::Map{{"message", std::string(e.what())}, {"status", e.status}});
  } catch (const OfdAxErr& e) {
    out.set("thrown", json::Map{{"message", std::string(e.what())}, {"status", e.status ? e.status : 500}});
  } catch (const std::exception& e) {
    out.set("thrown", json::Map{{"message", std::string(e.what())}, {"status", 500}});
  }
  return out;
}

// The terminal operations: their bodies checked, then the terminals.
json::Value terminalOp(Products& p, const platform::Context& ctx, const std::string& op, const Args& a) {
  // Checks only the fields each op needs, and ops not listed pass unchecked; for example
  // terminal-pending needs branchId and an action of "list" or "take", and terminal-settle needs
  // only term.
  const bool branch = strArgOf(a, "branchId").has_value();
  const bool term = a["term"].isAnyObject();
  if (op == "terminal-info" || op == "terminal-register") {
    if (!branch || !term) throw bad400("Нет терминала");
  } else if (op == "terminal-charge") {
    if (!branch) throw bad400("Нет филиала");
  } else if (op == "terminal-settle") {
    if (!term) throw bad400("Нет терминала");
  } else if (op == "terminal-pending") {
    if (!branch) throw bad400("Нет филиала");
    const json::Value act = a["action"];
    if (!(act == json::Value("list") || act == json::Value("take"))) throw bad400("Нет действия");
  } else if (op == "terminal-refunds") {
    if (!branch || !strArgOf(a, "saleId") || !a["plan"].isArray()) throw bad400("Нет плана");
  }
  try {
    std::string out = deviceLocal(p, ctx, op, a);
    // The hook's text is treated as already-encoded JSON and embedded without parsing.
    return json::Value::raw(out);
  } catch (const std::exception& e) {
    throw fail500(e);
  }
}

}  // namespace

// Replacing the hook takes effect for calls that read it afterwards; a call already running keeps
// its copy.
void setDeviceLocal(DeviceLocal f) {
  std::lock_guard l(seamMu);
  deviceLocalFn = std::move(f);
}

void setNktMock(NktMockFn f) {
  std::lock_guard l(seamMu);
  nktMockFn = std::move(f);
}

// settings-applied, terminal-token and the terminal operations are registered with ensure false
// and skip the ofdEnsure refresh; every other operation refreshes first.
void RegisterNativeOFD(std::shared_ptr<Products> p, legacy::Client& lg) {
  lg.HandleBridge("ofd-shift", wrap(p, true, ofdShiftStep));
  lg.HandleBridge("ofd-call", wrap(p, true, ofdCall));
  lg.HandleBridge("fiscalize", wrap(p, true, fiscalize));
  lg.HandleBridge("fiscalize-return", wrap(p, true, fiscalizeReturn));
  // These lambdas capture the shared pointer, which processQueueLater and settingsApplied hand to
  // their background tasks so the service stays alive while those tasks run.
  lg.HandleBridge("ofd-process-queue", wrap(p, true, [p](Products&, const platform::Context&, const Args& a) {
                    return processQueueLater(p, a);
                  }));
  lg.HandleBridge("settings-applied", wrap(p, false, [p](Products&, const platform::Context& ctx, const Args& a) {
                    return settingsApplied(p, ctx, a);
                  }));
  lg.HandleBridge("money-operation", wrap(p, true, moneyOperation));
  lg.HandleBridge("terminal-token", wrap(p, false, terminalToken));
  lg.HandleBridge("print-form", wrap(p, true, printForm));
  lg.HandleBridge("ofd-provider", wrap(p, true, [](Products& s, const platform::Context& ctx, const Args&) {
                    return json::Value(json::Map{{"provider", ofdProv(s, ctx)}});
                  }));
  for (const char* name : {"terminal-refunds", "terminal-charge", "terminal-pending", "terminal-register",
                           "terminal-info", "terminal-settle"}) {
    const std::string op = name;
    // op is copied on each iteration, so each registered lambda keeps its own operation name.
    lg.HandleBridge(op, wrap(p, false, [op](Products& s, const platform::Context& ctx, const Args& a) {
                      return terminalOp(s, ctx, op, a);
                    }));
  }
}

}  // namespace catalog
