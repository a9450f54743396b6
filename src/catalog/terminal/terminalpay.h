#pragma once
// The till's card-terminal routes under "/api/payments/terminal" (module
// "terminal-pay"): charge, resolve, pending, register, info, settle and
// free addresses; the lookups of the branch's terminal list; the recording
// of an approved terminal payment on its receipt.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "catalog/sales/termmethod.h"
#include "platform/context.h"

namespace catalog {

bool OwnsTerminalPay(const net::Request& r);
void routeTerminalPay(Products& p);

void terminalCharge(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void terminalResolve(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void terminalPending(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void terminalRegister(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void terminalInfo(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void terminalSettle(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void terminalFreeIPs(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The branch's "terminals.list": a list (non-objects as null places); none
// when the setting is truthy but not a list (the caller hands over).
std::optional<json::Array> terminalsOf(Products& p, const platform::Context& ctx, const std::string& branch);
// The first entry whose "id" has the same JSON type and value.
const json::Value* findTerminal(const json::Array& list, const json::Value* id);
// "halyk", "varad" or "" by the start of the lower-cased method code.
std::string bankOfMethodCode(const json::Value& v);

// The sentinel of a payment that missed its receipt; the closed and paid
// refusals wrap it ("оплата мимо чека: чек уже закрыт").
struct ErrSaleSettled : std::runtime_error {
  explicit ErrSaleSettled(const std::string& rest)
      : std::runtime_error("оплата мимо чека: " + rest), rest(rest) {}
  std::string rest;  // the text after the sentinel's "оплата мимо чека: "
};

struct TerminalPayment {
  std::string branch, saleId;
  json::Value terminalId;         // as the till sent it (null: none)
  const json::Value* entry = nullptr;  // the terminal entry, or none
  std::string terminalType;
  double amount = 0, cashPart = 0;
  json::Value bankAnswer;          // the device result's "response" object, or null
  std::string fallbackCode;
};
// Records the approved payment (and the cash part) in one transaction;
// the payment record of the answer. ErrSaleSettled for a closed or paid
// receipt; other failures propagate.
json::Map recordTerminalPayment(Products& p, const platform::Context& ctx, const TerminalPayment& t);

// Files one terminal incident with the error collector ("error-report");
// a failure is only logged.
void reportTerminal(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& code,
                    const std::string& message, const std::optional<json::Value>& details);

}  // namespace catalog

namespace terminal {
struct LanEnv;
}
namespace catalog {
// The system parts of the free-address scan (tests install fixtures).
void setLanEnv(std::function<terminal::LanEnv()> f);

// One pass of the terminal wake: a TCP connection opened and closed to
// each active terminal of the default branch's stored "terminals.list".
// dial(ip, port) defaults to a 3 s attempt.
void terminalWakeTick(Products& p, const platform::Context& ctx,
                      const std::function<void(const std::string& ip, int port)>& dial = nullptr);
}  // namespace catalog

namespace platform {
class Clock;
}
namespace catalog {
// The wake loop: its first pass 20 s after the start, then every 60 s,
// until done.
void terminalWakeLoop(Products& p, const platform::Context& done, platform::Clock& clock);
}  // namespace catalog
