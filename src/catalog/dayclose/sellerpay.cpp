/*
 * Builds each seller's pay for one closed local day and delivers it by WhatsApp. sellerPayDay
 * combines the payroll rows for the day's span with that day's shift crew and each person's phone.
 * sellerPayText renders one such row as a message, and sellerPaySend sends the rows in a
 * background task. The crew list affects the rows only when the branch setting payroll.split_equal
 * is true.
 */
#include "catalog/dayclose/sellerpay.h"

#include <fmt/format.h>

#include <memory>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/settings.h"
#include "catalog/core/wasender.h"
#include "catalog/dayclose/daytexts.h"
#include "catalog/reports/reportrange.h"
#include "catalog/shifts/salesdigest.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The pay rows of the branch for a span, everybody (the payroll engine's).
json::Array dayPayRows(Products&, const platform::Context&, const std::string&, std::chrono::system_clock::time_point,
                       std::chrono::system_clock::time_point) {
  throw std::runtime_error("расчёт зарплаты ещё не подключён");
}

// Any value that is not a text becomes the empty string.
std::string textOr(const json::Value& v) { return v.isString() ? v.asString() : std::string(); }

}  // namespace

json::Array sellerPayDay(Products& p, const platform::Context& ctx, const std::string& branch,
                         const std::string& day) {
  const auto from = localDayStart(day);
  // The span covers the whole local day and ends one millisecond before the next midnight.
  const auto to = from + std::chrono::hours(24) - std::chrono::milliseconds(1);
  const json::Array pay = dayPayRows(p, ctx, branch, from, to);
  const auto crew = p.db().query(ctx,
                                 "SELECT DISTINCT sc.user_id, u.name FROM shift_crew sc JOIN users u ON u.id = "
                                 "sc.user_id WHERE sc.branch_id = ? AND sc.joined_at >= ? AND sc.joined_at <= ? "
                                 "ORDER BY u.name",
                                 branch, from, to);
  bool split = false;
  // A failing, missing or non-boolean setting leaves split off.
  try {
    auto v = settingAny(p, ctx, branch, "payroll.split_equal");
    split = v && v->isBool() && v->asBool();
  } catch (const std::exception&) {
  }
  json::Array out;
  for (const auto& row : pay) {
    // Rows with zero working days, zero sales and zero salary are dropped.
    if (num(row["workingDays"]) == 0 && num(row["totalSales"]) == 0 && num(row["totalSalary"]) == 0) continue;
    const std::string uid = textOr(row["userId"]);
    json::Array with;
    // With split on, with lists every other crew member's name, a null name as an empty text, but
    // only when this person is on that day's crew; otherwise with stays empty.
    if (split) {
      bool onCrew = false;
      json::Array others;
      for (const auto& c : crew) {
        if (c[0].asText() == uid)
          onCrew = true;
        else
          others.push_back(c[1].isNull() ? std::string() : c[1].asText());
      }
      if (onCrew) with = std::move(others);
    }
    std::string phone;
    // A missing user, a null phone or a failing lookup leaves the phone empty, and sellerPaySend
    // then skips that row.
    try {
      if (auto r = p.db().queryRow(ctx, "SELECT phone FROM users WHERE id = ?", uid); r && !(*r)[0].isNull())
        phone = (*r)[0].asText();
    } catch (const std::exception&) {
    }
    out.push_back(json::Map{{"userId", uid},
                            {"name", row["name"]},
                            {"phone", phone},
                            {"total", row["totalSalary"]},
                            {"wageShifts", row["wageShifts"]},
                            {"wagePercent", row["wagePercent"]},
                            {"wageVarad", row["wageVarad"]},
                            {"cashPenalty", row["cashPenalty"]},
                            {"totalSales", row["totalSales"]},
                            {"with", std::move(with)}});
  }
  return out;
}

std::string sellerPayText(const json::Value& row, const std::string& day, const std::string& store) {
  std::string shown = day;
  // A day that readYMD accepts is shown as day.month.year with zero padding; any other text is
  // shown as given.
  if (auto d = readYMD(day)) shown = fmt::format("{:02}.{:02}.{:04}", d->day, d->month, d->year);
  std::string text = textOr(row["name"]) + ", ваша зарплата за " + shown + " — *" + tenge(num(row["total"])) + "*\n";
  std::string parts;
  // Each nonzero part is appended with its label, and parts are joined by a middle dot.
  auto part = [&](const char* label, const char* key) {
    const double v = num(row[key]);
    if (v == 0) return;
    if (!parts.empty()) parts += " · ";
    parts += label + tenge(v);
  };
  part("выход ", "wageShifts");
  part("% с продаж ", "wagePercent");
  part("Varad ", "wageVarad");
  part("недостача −", "cashPenalty");
  if (!parts.empty()) text += parts + "\n";
  const json::Value& with = row["with"];
  if (with.isArray() && with.size() > 0) {
    // The crew sentence is added only when every entry of with is a text.
    bool texts = true;
    std::string names;
    for (const auto& n : with.asArray()) {
      if (!n.isString()) texts = false;
      else names += (names.empty() ? "" : ", ") + n.asString();
    }
    if (texts)
      text += "Сегодня вы работали вместе с: " + names + " — продажи делились поровну. Ваша доля продаж — " +
              tenge(num(row["totalSales"])) + ".\n";
  }
  if (!store.empty()) text += store;
  // When no store name follows, jsTrim removes the trailing newline.
  return jsTrim(text);
}

void sellerPaySend(Products& p, json::Array rows, const std::string& branch, const std::string& day) {
  if (!p.WA) return;
  // The rows move into a shared immutable list, so the background task owns them after this call
  // returns; Products is captured by pointer.
  auto list = std::make_shared<const json::Array>(std::move(rows));
  Products* pp = &p;
  runInBackground(*p.Handler, [pp, list, branch, day](const platform::Context& done) {
    try {
      // The whole batch of sends shares one two-minute deadline.
      const platform::Context ctx = done.withTimeout(std::chrono::minutes(2));
      std::shared_ptr<WaSender> wa = pp->WA();
      // When no sender is available at run time, the task ends without logging.
      if (!wa) return;
      std::string store;
      try {
        // A failing store lookup only leaves the message without the store line.
        if (auto r = pp->db().queryRow(ctx, "SELECT name FROM branches WHERE id = ?", branch); r && !(*r)[0].isNull())
          store = (*r)[0].asText();
      } catch (const std::exception&) {
      }
      for (const auto& row : *list) {
        const json::Value& phone = row["phone"];
        if (!phone.isString() || phone.asString().empty()) continue;
        try {
          wa->SendToPhone(ctx, phone.asString(), sellerPayText(row, day, store));
        } catch (const std::exception& e) {
          platform::logf("[WHATSAPP] зарплата продавцу {}: {}", textOr(row["name"]), e.what());
        }
      }
    } catch (const std::exception& e) {
      platform::logf("[WHATSAPP] зарплата продавцам: {}", e.what());
    }
  });
}

}  // namespace catalog
