// Create, edit and hide one client card. Each duplicate check runs with
// the write it guards in one immediate transaction, so two requests for one
// phone cannot both write.
#include "catalog/clients/clientedit.h"

#include <cmath>
#include <fmt/format.h>

#include "catalog/clients/clientgroups.h"
#include "catalog/clients/clients.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/product/columnsfit.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// Refusal texts shared by the create and update handlers, so the same wrong input gets the same
// wording whichever path rejects it.
constexpr const char* kPhoneBad = "Телефон должен быть казахстанским: 10 цифр после +7";
constexpr const char* kDiscountBad = "Скидка — число от 0 до 100";
constexpr const char* kTypeBad = "Тип клиента — слово до 40 знаков";

// Reads the card back through the same query handle after a write, so the reply carries stored
// values rather than the request's. A missing row here throws a runtime_error whose text is `what`
// followed by the not-found words, which is why every caller's `what` ends in ": ".
json::Value reread(const platform::Context& ctx, const dbtx& q, const std::string& id, const std::string& branch,
                   const char* what) {
  auto row = clientRow(ctx, q, id, branch);
  if (!row) throw std::runtime_error(std::string(what) + "запись не найдена");
  return serializeClient(*row);
}

// Parses the body. Anything unparsable or not an object goes to toLegacy, which then owns the
// response, so handed becomes true and the caller must return at once and ignore the returned
// value.
json::Value readObject(Products& p, net::ResponseWriter& w, net::Request& r, bool& handed) {
  Body b = readBody(r);
  handed = false;
  if (!b.ok || !b.obj.isAnyObject()) {
    toLegacy(p, w, r, b.raw);
    handed = true;
  }
  return b.obj;
}

}  // namespace

// Reads the optional partner fields without touching the database. For bin only digit characters
// count: "1234-5678 9012" yields 12 digits and is accepted, "123" is refused, and a value with no
// digits at all leaves bin null with no error. The address is looked at only while no bin error is
// set.
PartnerArgs partnerArgs(const json::Value& body) {
  PartnerArgs a;
  if (const json::Value* v = body.get("bin")) {
    std::string digits;
    for (char c : str(*v))
      if (c >= '0' && c <= '9') digits += c;
    if (digits.size() == 12)
      a.bin = digits;
    else if (!digits.empty())
      a.error = "БИН или ИИН — 12 цифр";
  }
  if (a.error.empty())
    if (const json::Value* v = body.get("address")) {
      std::string t = jsTrim(str(*v));
      // codePoints counts characters, not bytes, so 255 Cyrillic letters pass and 256 are refused;
      // an address that trims to empty stays null.
      if (codePoints(t) >= 256)
        a.error = "Адрес — не длиннее 255 знаков";
      else if (!t.empty())
        a.address = t;
    }
  return a;
}

// Creates a customer card in the signed-in user's branch, or hands partner bodies to
// partnerCreate. The duplicate lookup by phone and the write it guards share one transaction.
void clientCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  bool handed = false;
  json::Value body = readObject(p, w, r, handed);
  if (handed) return;
  const json::Value* isPartner = body.get("isPartner");
  // Only a JSON true sends the request to partnerCreate; the string "true" or the number 1 creates
  // an ordinary customer card.
  if (isPartner && isPartner->isBool() && isPartner->asBool()) return partnerCreate(p, w, r, body, u);
  auto phoneArg = clientPhoneArg(body["phone"]);
  // A phone value that clientPhoneArg cannot use is answered as unsupported input, not as a 400.
  if (!phoneArg) throw ErrUnsupported();
  const json::Value& nameV = body["name"];
  // A truthy name must be a string; a falsy name counts as no name, so a new card gets NULL and a
  // revived card keeps its old name.
  if (truthy(nameV) && !nameV.isString()) throw ErrUnsupported();
  const bool hasName = truthy(nameV);
  const std::string phone = normalizePhone(*phoneArg);
  if (!truthy(body["phone"])) return bad(w, 400, "Укажите телефон");
  // The normalized phone must be exactly 11 characters; partnerCreate and clientUpdate apply the
  // same test.
  if (phone.size() != 11) return bad(w, 400, kPhoneBad);
  // The name is checked against the clients column limits before any transaction opens.
  if (hasName && !columnsFit(p, r.ctx, "clients", {"name"}, {nameV})) throw ErrUnsupported();
  const std::string& br = u.BranchID;
  try {
    struct Out {
      int status;
      std::string message;
      json::Value data;
    };
    Out out = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> Out {
      // Looks only at non-partner cards of this branch, hidden ones included; when several share
      // the phone, the oldest by created_at and then id is taken.
      auto found = one(r.ctx, tx,
                       "SELECT * FROM clients WHERE branch_id = ? AND is_partner = 0 AND phone = ? ORDER BY created_at, "
                       "id LIMIT 1",
                       br, phone);
      if (found) {
        const std::string id = textOf(*found, "id");
        // An active duplicate is not an error: the existing card comes back with 200 and nothing
        // is written.
        if ((*found)["isActive"].asBool()) return Out{200, "Клиент уже существует", serializeClient(*found)};
        // A hidden duplicate is revived in place, keeping its id and sales history; a supplied
        // name overwrites the stored one.
        if (hasName)
          tx.exec(r.ctx, "UPDATE clients SET is_active = 1, name = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                  nameV.asString(), id);
        else
          tx.exec(r.ctx, "UPDATE clients SET is_active = 1, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", id);
        json::Value card = reread(r.ctx, tx, id, br, "клиент не перечитан: ");
        // Rounds the reread total with jsRound for the message; if jsNumToString yields nothing,
        // "0" is shown.
        const std::string spent = jsNumToString(jsRound(card["totalSpent"].asDouble())).value_or("0");
        return Out{200, "Клиент восстановлен, накоплено " + spent + " ₸", std::move(card)};
      }
      // A new card starts with the first loyalty tier's discount, or 0 when the branch has no
      // tiers.
      const auto tiers = loyaltyTiers(p, r.ctx, tx, br);
      std::string type = "retail";
      if (const json::Value* t = body.get("clientType")) {
        auto ct = clientTypeArg(*t);
        // The type check runs inside the transaction, so a bad clientType aborts before the insert
        // and failErr turns the HttpError into the 400.
        if (!ct) throw HttpError(400, kTypeBad);
        type = *ct;
      }
      const std::string id = mysqldb::NewID();
      tx.exec(r.ctx,
              "INSERT INTO clients (id, branch_id, phone, name, discount_percent, client_type, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
              id, br, phone, hasName ? sqlitedb::Arg(nameV.asString()) : sqlitedb::Arg(),
              decimalArg(tiers.empty() ? 0.0 : tiers.front().discount), type);
      return Out{201, "Клиент создан", reread(r.ctx, tx, id, br, "клиент не перечитан: ")};
    });
    // Runs only after inTx has returned, so listeners hear of committed changes; any exception
    // skips it.
    clientsChanged(p, br);
    ok(w, out.status, std::move(out.data), out.message);
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

// Creates a wholesale partner card of type 'shop' from a body clientCreate has already parsed.
// Name, phone, bin, address and discount are all checked before the database is touched.
void partnerCreate(Products& p, net::ResponseWriter& w, net::Request& r, const json::Value& body, const User& u) {
  const std::string name = jsTrim(str(body["name"]));
  const size_t nameLen = codePoints(name);
  // The trimmed name must be 2 to 191 code points.
  if (nameLen < 2 || nameLen > 191) return bad(w, 400, "Укажите название партнёра (ИП, ТОО или магазин)");
  const std::string phone = normalizePhone(str(body["phone"]));
  if (phone.size() != 11) return bad(w, 400, kPhoneBad);
  PartnerArgs pa = partnerArgs(body);
  if (!pa.error.empty()) return bad(w, 400, pa.error);
  double discount = 0;
  if (const json::Value* d = body.get("discountPercent")) {
    auto n = jsNumber(*d);
    // A NaN discount is refused here, while clientUpdate stores NaN as 0; 0 and 100 are both
    // allowed.
    if (!n || std::isnan(*n) || *n < 0 || *n > 100) return bad(w, 400, kDiscountBad);
    discount = *n;
  }
  const std::string& br = u.BranchID;
  try {
    // Seeds the branch's first groups when it has none; the seeding takes
    // its own transaction, so it runs before the duplicate check's.
    const json::Value defGroup = defaultGroup(p, r.ctx, br);
    struct Out {
      int status;
      std::string message;
      json::Value data;
    };
    Out out = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> Out {
      const bool hasBin = pa.bin.isString();
      // A duplicate is any partner card of the branch, hidden or not, with the same phone or, when
      // a bin was given, the same bin; with no bin the `? AND bin = ?` term is false and only the
      // phone decides.
      auto found = one(r.ctx, tx,
                       "SELECT * FROM clients WHERE branch_id = ? AND is_partner = 1 AND (phone = ? OR (? AND bin = ?)) "
                       "ORDER BY created_at, id LIMIT 1",
                       br, phone, hasBin, hasBin ? pa.bin.asString() : std::string());
      if (found) {
        const std::string stored = textOf(*found, "name");
        // An active duplicate is refused with 409, naming the stored card so the user can find it.
        if ((*found)["isActive"].asBool())
          throw HttpError(409, "Похоже, этот партнёр уже есть: «" + stored + "»");
        const std::string id = textOf(*found, "id");
        // A hidden duplicate is reactivated as stored: the name, discount, bin and group of this
        // request are not applied.
        tx.exec(r.ctx, "UPDATE clients SET is_active = 1, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", id);
        return Out{200, "Партнёр «" + stored + "» был убран из списка — вернули его с прежней историей",
                   reread(r.ctx, tx, id, br, "партнёр не перечитан: ")};
      }
      // Starts from the default group read before the transaction; it may be null, and the card is
      // then inserted with no group.
      json::Value group = defGroup;
      const json::Value& wanted = body["groupId"];
      if (wanted.isString() && !wanted.asString().empty()) {
        // Choosing a group needs settings.edit; the check runs only when a non-empty groupId is
        // sent.
        if (!u.Can({"settings.edit"}))
          throw HttpError(403,
                          "Группу партнёра выбирает сотрудник с правом «Настройки» — новый партнёр попадёт в группу "
                          "для новых");
        // The chosen group must belong to the user's branch.
        if (!tx.queryRow(r.ctx, "SELECT id FROM client_groups WHERE id = ? AND branch_id = ?", wanted.asString(), br))
          throw HttpError(400, "Группа не найдена");
        group = wanted;
      }
      const std::string id = mysqldb::NewID();
      tx.exec(r.ctx,
              "INSERT INTO clients (id, branch_id, phone, name, discount_percent, is_wholesale, client_type, "
              "is_partner, bin, address, group_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, 'shop', 1, ?, ?, ?, "
              "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
              id, br, phone, name, decimalArg(discount), hasBin ? sqlitedb::Arg(pa.bin.asString()) : sqlitedb::Arg(),
              pa.address.isString() ? sqlitedb::Arg(pa.address.asString()) : sqlitedb::Arg(),
              group.isString() ? sqlitedb::Arg(group.asString()) : sqlitedb::Arg());
      json::Value card = reread(r.ctx, tx, id, br, "партнёр не перечитан: ");
      // The audit row is written inside the transaction, so it commits or rolls back together with
      // the insert.
      auditIn(r.ctx, tx, "clients.partner_create", "client", id, u, json::Value(json::Map{{"name", name}}));
      return Out{201, "Партнёр добавлен", std::move(card)};
    });
    clientsChanged(p, br);
    ok(w, out.status, std::move(out.data), out.message);
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

// Changes only the fields present in the body. Every check, the phone clash test and the write run
// in one transaction, and the card is reread at the end.
void clientUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  bool handed = false;
  json::Value body = readObject(p, w, r, handed);
  if (handed) return;
  const std::string& br = u.BranchID;
  const std::string id = r.pathValue("id");
  try {
    json::Value card = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> json::Value {
      auto row = clientRow(r.ctx, tx, id, br);
      if (!row) throw HttpError(404, "Клиент не найден");
      const bool partner = (*row)["isPartner"].asBool();
      std::vector<std::string> cols;
      std::vector<json::Value> vals;
      // Collects column names and values in parallel vectors; every name passed in is a literal of
      // this function, so the SQL built below holds no request text.
      auto assign = [&](const char* col, json::Value v) {
        cols.push_back(col);
        vals.push_back(std::move(v));
      };
      if (const json::Value* v = body.get("name")) {
        if (!v->isNull() && !v->isString()) throw ErrUnsupported();
        assign("name", *v);
      }
      // A null phone is normalized as empty text, so it must still come out 11 characters.
      if (const json::Value* v = body.get("phone")) {
        std::string text;
        if (!v->isNull()) {
          auto s = jsStr(*v);
          if (!s) throw ErrUnsupported();
          text = *s;
        }
        const std::string phone = normalizePhone(text);
        if (phone.size() != 11) throw HttpError(400, kPhoneBad);
        // The clash test covers cards of the same kind, partner or not, in this branch other than
        // this one, and ignores is_active, so a hidden card's phone blocks too.
        auto other = tx.queryRow(r.ctx,
                                 "SELECT name FROM clients WHERE branch_id = ? AND id <> ? AND is_partner = ? AND "
                                 "phone = ? LIMIT 1",
                                 br, id, partner, phone);
        if (other) throw HttpError(409, "Этот номер уже у другой карточки: «" + (*other)[0].asText() + "»");
        assign("phone", phone);
      }
      if (const json::Value* v = body.get("discountPercent")) {
        auto n = jsNumber(*v);
        // Infinity is unsupported input; NaN is stored as 0.
        if (!n || std::isinf(*n)) throw ErrUnsupported();
        double d = std::isnan(*n) ? 0 : *n;
        // A discount outside 0–100 would give negative or inflated prices at
        // the till.
        if (d < 0 || d > 100) throw HttpError(400, kDiscountBad);
        assign("discount_percent", decimalArg(d));
      }
      // Any truthy isWholesale stores true.
      if (const json::Value* v = body.get("isWholesale")) assign("is_wholesale", truthy(*v));
      if (const json::Value* v = body.get("clientType")) {
        auto ct = clientTypeArg(*v);
        if (!ct) throw HttpError(400, kTypeBad);
        assign("client_type", *ct);
      }
      // bin and address apply only to partner cards; on other cards those keys are ignored without
      // an error.
      if (partner) {
        PartnerArgs pa = partnerArgs(body);
        if (!pa.error.empty()) throw HttpError(400, pa.error);
        // Presence of the key decides, so a bin of "" or "abc" yields null and clears the stored
        // bin.
        if (body.get("bin")) assign("bin", pa.bin);
        if (body.get("address")) assign("address", pa.address);
      }
      // All collected values are checked against the column limits at once, even when the list is
      // empty.
      if (!columnsFit(p, r.ctx, "clients", cols, vals)) throw ErrUnsupported();
      // With no fields in the body nothing is written and the unchanged card is returned.
      if (!cols.empty()) {
        std::string sets;
        sqlitedb::Args args;
        // Each value binds as NULL, a boolean or its string form; a body with name and phone gives
        // "name = ?, phone = ?, " before updated_at.
        for (size_t i = 0; i < cols.size(); ++i) {
          sets += cols[i] + " = ?, ";
          const json::Value& v = vals[i];
          if (v.isNull())
            args.push_back(sqlitedb::Arg());
          else if (v.isBool())
            args.push_back(v.asBool());
          else
            args.push_back(v.asString());
        }
        args.push_back(id);
        tx.execv(r.ctx, "UPDATE clients SET " + sets + "updated_at = UTC_TIMESTAMP(3) WHERE id = ?", args);
      }
      return reread(r.ctx, tx, id, br, "клиент не перечитан: ");
    });
    clientsChanged(p, br);
    ok(w, 200, std::move(card), "Клиент обновлён");
  } catch (const ErrUnsupported&) {
    throw;
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

// Hides a client card by setting is_active to 0 once no sale is open, leaving the card and its
// sales in place.
void clientRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string& br = u.BranchID;
  const std::string id = r.pathValue("id");
  try {
    struct Out {
      std::string message;
      int64_t sales = 0;
    };
    Out out = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> Out {
      auto row = clientRow(r.ctx, tx, id, br);
      if (!row) throw HttpError(404, "Клиент не найден");
      std::vector<std::string> debts, layaways;
      // Open sales are those in 'debt' or 'layaway' status, split into two lists of receipt
      // numbers in creation order.
      for (const auto& s : tx.query(r.ctx,
                                    "SELECT status, receipt_no FROM sales WHERE client_id = ? AND status IN ('debt', "
                                    "'layaway') ORDER BY created_at, id",
                                    id))
        (s[0].asText() == "debt" ? debts : layaways).push_back(s[1].asText());
      if (!debts.empty() || !layaways.empty()) {
        auto joined = [](const std::vector<std::string>& v) {
          std::string s;
          for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
          return s;
        };
        std::string reason;
        // With debts A1, A2 and layaway B7 the reason lists "2 (A1, A2)" and then "1 (B7)", and
        // the whole hide is refused with 409.
        if (!debts.empty()) reason = fmt::format("непогашенных долгов: {} ({})", debts.size(), joined(debts));
        if (!layaways.empty())
          reason += (reason.empty() ? "" : ", ") + fmt::format("отложек: {} ({})", layaways.size(), joined(layaways));
        throw HttpError(409, "Клиента нельзя убрать — у него " + reason + ". Сначала закройте их.");
      }
      // Counts every sale of the client, closed ones included, for the audit and the message.
      const int64_t n = tx.queryRow(r.ctx, "SELECT COUNT(*) FROM sales WHERE client_id = ?", id)->operator[](0).asInt();
      tx.exec(r.ctx, "UPDATE clients SET is_active = 0, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", id);
      // The audit snapshot comes from the row read before the update.
      json::Map details{{"phone", (*row)["phone"]},
                        {"name", (*row)["name"]},
                        {"totalSpent", num((*row)["totalSpent"])},
                        {"sales", n}};
      auditIn(r.ctx, tx, "client.hide", "client", id, u, json::Value(std::move(details)));
      return Out{n == 0 ? std::string("Клиент убран из списка")
                        : fmt::format("Клиент убран из списка, его {} чек(ов) остались в истории", n),
                 n};
    });
    clientsChanged(p, br);
    // The reply carries the id and the number of sales that stay in history.
    ok(w, 200, json::Map{{"id", id}, {"sales", out.sales}}, out.message);
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

}  // namespace catalog
