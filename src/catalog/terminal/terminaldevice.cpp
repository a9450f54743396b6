/*
 * Carries the terminal device operations. deviceCall runs them in process through deviceLocal when
 * the "terminal-device" module is on; otherwise it posts them over the bridge under the same name.
 * deviceLocal turns a request body into a DeviceTerm (the "term" entry, a bridge-backed token
 * store and a cash name), dispatches on op to the terminal service and returns the answer as JSON
 * text. execTerminalRefunds runs a refund plan row by row, storing approved refunds and auditing
 * the rest. deviceFail writes the till's answer when a call throws or its answer cannot be read.
 */
#include "catalog/terminal/terminaldevice.h"

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/errors.h"
#include "catalog/terminal/terminalpay.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"
#include "terminal/service.h"

namespace catalog {

namespace {

using terminal::member;
using terminal::truthy;
using json::Value;

// Parse options that keep object members in their source order; used here for the bridge's token
// answer.
json::ParseOptions ordered() {
  json::ParseOptions o;
  o.objects = json::Objects::Ordered;
  return o;
}

// Any non-string value gives an empty string, so a numeric "branchId" becomes "" rather than its
// digits.
std::string textOr(const Value& v) { return v.isString() ? v.asString() : std::string(); }

// The Varad token of one terminal entry, kept through "terminal-token".
class BridgeTokens final : public terminal::TokenStore {
 public:
  // Binds the store to one branch and terminal id, and every Get and Set posts both. Only a
  // reference to p is kept, so the Products must outlive the store.
  BridgeTokens(Products& p, std::string br, Value termID) : p_(p), br_(std::move(br)), id_(std::move(termID)) {}
  // Asks the bridge with action "get" and returns the answer's "token"; an answer that is not an
  // object gives null.
  Value Get(const platform::Context& ctx) override {
    std::string raw = p_.lg().BridgePost(ctx, "terminal-token",
                                         json::Map{{"branchId", br_}, {"terminalId", id_}, {"action", "get"}});
    Value a = json::parse(raw, ordered());
    return a.isAnyObject() ? member(a, "token") : Value();
  }
  // Posts the new token with action "set". The bridge's answer is not read.
  void Set(const platform::Context& ctx, const Value& v) override {
    p_.lg().BridgePost(ctx, "terminal-token",
                       json::Map{{"branchId", br_}, {"terminalId", id_}, {"action", "set"}, {"token", v}});
  }

 private:
  Products& p_;
  std::string br_;
  Value id_;
};

// The terminal entry of a device operation or of a refund plan row, with
// what the terminal clients need of it: the Varad token store and the cash
// name (both only for an entry), and whether its address is HTTPS.
struct DeviceTerm {
  // The "term" object as given, or null when none was an object.
  Value entry;
  // Set only when entry is an object. into() hands out the raw pointer, so this DeviceTerm must
  // outlive the terminal call it feeds.
  std::unique_ptr<BridgeTokens> tokens;
  Value cashName;
  // Defaults to true; deviceTerm turns it off only for a boolean false.
  bool secure = true;

  // The terminal members of a charge or refund.
  void into(terminal::Args& a) const {
    a.Term = entry;
    a.IP = member(entry, "ip");
    a.Name = cashName;
    // The Args only borrow the token store; ownership stays with this DeviceTerm.
    a.Tokens = tokens.get();
    a.Secure = secure;
  }
};

// A non-object termIn leaves entry null, with no token store and no cash name. The token store is
// keyed by the entry's "id", or by null when the entry has none.
DeviceTerm deviceTerm(Products& p, const std::string& branch, const Value& termIn) {
  DeviceTerm t;
  if (termIn.isAnyObject()) {
    t.entry = termIn;
    t.tokens = std::make_unique<BridgeTokens>(p, branch, t.entry.get("id") ? *t.entry.get("id") : Value());
    t.cashName = terminal::VaradCashName(t.entry);
  }
  // Only a boolean false turns HTTPS off: "secure": false gives false, while a missing member, 0
  // or "false" all keep true.
  const Value& s = member(t.entry, "secure");
  t.secure = !(s.isBool() && !s.asBool());
  return t;
}

}  // namespace

// Every known op sets out, and the result is out marshalled to JSON. An unknown op throws
// runtime_error. Exceptions from the terminal service are not caught here and reach the caller.
std::string deviceLocal(Products& p, const platform::Context& ctx, const std::string& op, const Value& body) {
  // A "branchId" that is not a string runs with an empty branch, which also keys the token store.
  std::string branch = textOr(member(body, "branchId"));
  const DeviceTerm t = deviceTerm(p, branch, member(body, "term"));
  const Value& entry = t.entry;
  Value out;
  if (op == "terminal-info") {
    out = terminal::TestConnection(ctx, entry, t.tokens.get(), t.cashName);
  } else if (op == "terminal-charge") {
    terminal::Args a;
    a.PaymentType = textOr(member(body, "paymentType"));
    a.TerminalType = member(body, "terminalType");
    a.Amount = member(body, "amount");
    a.SaleID = member(body, "saleId");
    a.ReceiptNo = member(body, "receiptNo");
    a.BranchID = branch;
    a.TerminalID = member(body, "terminalId");
    t.into(a);
    // force is true only for a boolean true; any other value, including "true", is false.
    a.Force = member(body, "force").isBool() && member(body, "force").asBool();
    out = terminal::Charge(ctx, a);
  } else if (op == "terminal-settle") {
    const Value& pr = member(body, "print");
    // Printing defaults on; only a boolean false "print" turns it off.
    out = terminal::Settle(ctx, entry, !(pr.isBool() && !pr.asBool()));
  } else if (op == "terminal-refunds") {
    out = execTerminalRefunds(p, ctx, branch, textOr(member(body, "saleId")), member(body, "plan"));
  } else if (op == "terminal-pending") {
    // Any "action" other than "list" takes this terminal's pending operation from the store; when
    // nothing is returned, the answer is null.
    if (textOr(member(body, "action")) == "list") {
      out = terminal::Pending().List(branch);
    } else {
      // This t shadows the DeviceTerm t, but only inside this else branch.
      auto t = terminal::Pending().Take(branch, member(body, "terminalId"));
      out = t ? Value(std::move(*t)) : Value();
    }
  } else if (op == "terminal-register") {
    // Registration gets the entry's "ip", the cash name, the bridge token store and the HTTPS
    // flag; with no entry, all of these are null or empty.
    out = terminal::RegisterVarad(ctx, member(entry, "ip"), t.cashName, t.tokens.get(), t.secure);
  } else {
    throw std::runtime_error("неизвестный мост терминала: " + op);
  }
  return json::marshal(out);
}

// ModuleOn is tested for being set before it is called, so a Products without it always goes over
// the bridge, through BridgePostLong rather than BridgePost.
std::string deviceCall(Products& p, const platform::Context& ctx, const std::string& op, const Value& body) {
  if (p.ModuleOn && p.ModuleOn("terminal-device")) return deviceLocal(p, ctx, op, body);
  return p.lg().BridgePostLong(ctx, op, body);
}

// A BridgeError found inside e with status 400 or more and a non-empty message is passed to the
// till with that status. Everything else, including a null e, becomes a 502 whose message embeds
// e->what() or a fixed text.
void deviceFail(net::ResponseWriter& w, const std::exception* e) {
  if (e) {
    if (const auto* be = findError<legacy::BridgeError>(*e); be && be->Status >= 400 && !be->Message.empty()) {
      writeJSON(w, be->Status, json::Map{{"success", false}, {"message", be->Message}});
      return;
    }
  }
  std::string cause = e ? e->what() : "терминал ответил непонятно";
  writeJSON(w, 502,
            json::Map{{"success", false},
                      {"message", "Нет связи с терминалом (" + cause +
                                      "). Проверьте, что терминал включён и в той же сети, и повторите"}});
}

json::Array execTerminalRefunds(Products& p, const platform::Context& ctx, const std::string& branch,
                                const std::string& saleId, const Value& plan) {
  json::Array out;
  // A non-array plan gives an empty array. Non-object rows are skipped with no outcome row, so the
  // outcomes can be fewer than the rows.
  if (!plan.isArray()) return out;
  // The acting user of the audit rows; only its branch is set.
  User sys;
  sys.BranchID = branch;
  // Rows run one after another; a declined or unrecorded refund never stops the rest.
  for (const Value& row : plan.asArray()) {
    if (!row.isAnyObject()) continue;
    const DeviceTerm t = deviceTerm(p, branch, member(row, "term"));
    terminal::Args a;
    a.PaymentType = textOr(member(row, "paymentType"));
    a.TerminalType = member(row, "terminalType");
    a.TransactionID = member(row, "transactionId");
    a.Amount = member(row, "amount");
    a.Method = member(row, "method");
    a.Channel = member(row, "channel");
    a.XlsID = member(row, "xlsId");
    a.EPayID = member(row, "ePayId");
    a.InvoiceID = member(row, "invoiceId");
    t.into(a);
    // An exception thrown by Refund is not caught here: it ends the whole run, and the outcomes
    // built so far are not returned.
    Value res = terminal::Refund(ctx, a);

    const Value& ap = member(res, "approved");
    // Only a boolean true counts as approved.
    const bool approved = ap.isBool() && ap.asBool();
    json::Map o{{"salePaymentId", member(row, "salePaymentId")},
                {"amount", member(row, "amount")},
                {"paymentType", member(row, "paymentType")},
                {"approved", approved}};
    // The bank's transaction id wins over the plan row's. When neither is truthy, the outcome gets
    // no "transactionId" and the insert stores NULL.
    Value txn = truthy(member(res, "transactionId")) ? member(res, "transactionId")
                : truthy(member(row, "transactionId")) ? member(row, "transactionId")
                                                       : Value();
    if (!txn.isNull()) o.set("transactionId", txn);
    // These members are copied only when the row has them.
    for (const char* k : {"terminalId", "terminalName", "channel"})
      if (terminal::has(row, k)) o.set(k, member(row, k));
    if (terminal::has(res, "error")) o.set("error", member(res, "error"));

    if (approved) {
      // Each call draws a fresh id from mysqldb::NewID, so a retry never reuses the first
      // attempt's id. Optional columns become NULL when their member is not truthy, and the bank
      // response is stored as raw JSON.
      auto insert = [&] {
        const Value& resp = member(res, "response");
        p.db().exec(ctx,
                    "INSERT INTO terminal_refunds (id, branch_id, sale_id, sale_payment_id, payment_type, amount, "
                    "transaction_id, terminal_id, terminal_name, response, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                    mysqldb::NewID(), branch, saleId,
                    truthy(member(row, "salePaymentId")) ? sqlitedb::Arg(terminal::jsString(member(row, "salePaymentId")))
                                                          : sqlitedb::Arg(),
                    terminal::jsString(member(row, "paymentType")), terminal::number(member(row, "amount")),
                    txn.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(terminal::jsString(txn)),
                    truthy(member(row, "terminalId")) ? sqlitedb::Arg(terminal::jsString(member(row, "terminalId")))
                                                       : sqlitedb::Arg(),
                    truthy(member(row, "terminalName")) ? sqlitedb::Arg(terminal::jsString(member(row, "terminalName")))
                                                         : sqlitedb::Arg(),
                    truthy(resp) ? sqlitedb::Arg(sqlitedb::RawJson{json::marshal(resp)}) : sqlitedb::Arg());
      };
      std::string err;
      // At most two attempts. err is cleared on success, so a non-empty err after the loop means
      // both attempts failed. For example, if the first insert throws and the second succeeds, err
      // ends as "" and nothing is audited.
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          insert();
          err.clear();
          break;
        } catch (const std::exception& e) {
          err = e.what();
          platform::logf("[ВОЗВРАТ] не удалось записать проведённый возврат терминала: {}", err);
        }
      }
      if (!err.empty()) {
        // The bank gave the money back but the store does not know it: the
        // return must not count it as open, and the staff must hear of it.
        o.set("recorded", false);
        json::Map d;
        d.set("saleId", saleId);
        d.set("terminalId", truthy(member(row, "terminalId")) ? member(row, "terminalId") : Value());
        d.set("amount", member(row, "amount"));
        d.set("transactionId", txn);
        d.set("error", err);
        audit(p, ctx, "terminal.refund_not_recorded", "", "", sys, Value(d));
        reportTerminal(p, ctx, branch, "terminal.refund_not_recorded",
                       "Терминал провёл возврат, но записать его не удалось", Value(d));
      }
    } else {
      // The log names the terminal by its name, else by its id, else with an empty text.
      const Value& name = truthy(member(row, "terminalName")) ? member(row, "terminalName") : member(row, "terminalId");
      std::string why = truthy(member(res, "error")) ? terminal::jsString(member(res, "error")) : "нет ответа";
      platform::logf("[ВОЗВРАТ] терминал «{}» не принял {} ₸ (операция {}): {} — продолжаем остальные",
                     truthy(name) ? terminal::jsString(name) : "", terminal::jsString(member(row, "amount")),
                     terminal::jsString(member(row, "transactionId")), why);
      // A declined refund is audited with the reason, but unlike an unrecorded one it is not
      // reported to the bridge.
      json::Map d{{"saleId", saleId},
                  {"terminalId", truthy(member(row, "terminalId")) ? member(row, "terminalId") : Value()},
                  {"terminalName", truthy(member(row, "terminalName")) ? member(row, "terminalName") : Value()},
                  {"amount", member(row, "amount")},
                  {"transactionId", truthy(member(row, "transactionId")) ? member(row, "transactionId") : Value()},
                  {"error", why}};
      audit(p, ctx, "terminal.refund_failed", "", "", sys, Value(d));
    }
    // Each object row yields exactly one outcome, approved or not.
    out.push_back(Value(std::move(o)));
  }
  return out;
}

}  // namespace catalog
