// The client import: parse, preview, write.
#include "catalog/clients/clientimport.h"

#include <cmath>
#include <fmt/format.h>
#include <map>

#include "catalog/clients/clients.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/xlsxread.h"
#include "catalog/import/importfile.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

// A cell as the reader hands it to the importers: absent, a boolean, a
// number, or a text (dates as their text).
json::Value cellValue(const xcell& c) {
  // The number format decides whether a numeric cell is a date, so the same serial number reaches
  // the importer either as a number or as date text; any kind other than 'n', 's' or 'b' becomes
  // null.
  switch (c.kind) {
    case 'n':
      if (isDateFmt(c.fmt)) return excelSerialDate(c.num);
      return c.num;
    case 's':
      return std::string(c.str);
    case 'b':
      return c.b;
    default:
      return json::Value();
  }
}

// ECMAScript String() of a cell value; absent gives "".
std::string cellText(const json::Value& v) {
  if (v.isNull()) return "";
  // Numbers go through jsNumStr rather than a C++ conversion, so a phone typed as the number
  // 77012345678 becomes the text "77012345678" with no decimal part; when jsStr gives nullopt the
  // text is "".
  if (v.isNumber()) return jsNumStr(v.asDouble());
  return jsStr(v).value_or("");
}

}  // namespace

ClientsFile parseClientsFile(std::string_view bytes) {
  ClientsFile f;
  xsheet sheet;
  // A file that readXlsx cannot read yields an empty result with readable false, which the handler
  // reports as an unreadable file.
  try {
    sheet = readXlsx(bytes);
  } catch (const std::exception&) {
    return f;
  }
  // Maps each normalised phone to its index in f.clients, so later rows with the same phone fold
  // into the first occurrence.
  std::map<std::string, size_t> seen;
  // Row 1 is the header, so reading starts at row 2 and runs through rowCount inclusive.
  for (int64_t r = 2; r <= sheet.rowCount; ++r) {
    const xcell& a = sheet.cell(r, 1);
    const xcell& b = sheet.cell(r, 2);
    const xcell& c = sheet.cell(r, 3);
    const xcell& d = sheet.cell(r, 4);
    // One formula anywhere in A–D discards everything read so far: a fresh ClientsFile with
    // readable false is returned, even when earlier rows were valid. Column C is read only for
    // this check.
    if (a.formula || b.formula || c.formula || d.formula) return ClientsFile{};
    const json::Value av = cellValue(a), bv = cellValue(b), dv = cellValue(d);
    const std::string name = jsTrim(cellText(bv));
    double total = 0;
    if (!dv.isNull()) {
      // Column D: a number is taken as is, a boolean counts as 1 or 0, and a text goes through
      // jsNumberString; a non-finite result such as NaN from "abc" gives 0.
      double x = dv.isNumber() ? dv.asDouble() : dv.isBool() ? (dv.asBool() ? 1 : 0) : jsNumberString(dv.asString());
      total = std::isfinite(x) ? x : 0;
    }
    // A row with an empty A and a blank name is skipped silently. A row with a name but no phone
    // goes on and is recorded as a problem, because "" never normalises to 11 digits.
    if (av.isNull() && name.empty()) continue;
    const std::string phone = normalizePhone(cellText(av));
    // Only exactly 11 ASCII digits after normalizePhone count as a phone; the problem keeps the
    // raw cell text, not the normalised one.
    bool digits = phone.size() == 11;
    for (char ch : phone) digits = digits && ch >= '0' && ch <= '9';
    if (!digits) {
      f.problems.push_back(importProblem{r, cellText(av), "номер не похож на телефон"});
      continue;
    }
    // A repeated phone adds its total to the first card. Example: row 2 with 1000 and row 5 with
    // 500 give a merged entry with rows {2,5}, totalBefore 1000 and added 500, and the client's
    // total becomes 1500. A third row makes another entry with rows {2,r} and totalBefore 1500.
    auto it = seen.find(phone);
    if (it != seen.end()) {
      importClient& first = f.clients[it->second];
      importMerged m;
      m.phone = phone;
      m.name = first.name.empty() ? name : first.name;
      m.rows[0] = first.row;
      m.rows[1] = r;
      m.totalBefore = first.total;
      m.added = total;
      f.merged.push_back(m);
      first.total += total;
      // The first non-empty name wins; a later name is used only when every earlier row for this
      // phone had none.
      if (first.name.empty()) first.name = name;
      continue;
    }
    seen[phone] = f.clients.size();
    f.clients.push_back(importClient{r, phone, name, total});
  }
  // Set even when no client was found; the handler checks the empty list separately.
  f.readable = true;
  return f;
}

std::string multipartFileName(std::string_view body, std::string_view contentType) {
  // The boundary parameter of the content type.
  std::string lower;
  // ASCII lowercasing is byte for byte, so offsets found in `lower` are valid in contentType. The
  // boundary value is cut from the original so that its case is kept; 9 is the length of
  // "boundary=".
  for (char c : contentType) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("boundary=");
  if (at == std::string::npos) return "";
  std::string boundary(contentType.substr(at + 9));
  if (const size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return "";
  const std::string delim = "--" + boundary;
  // Walks the parts from delimiter to delimiter; a delimiter followed by "--" is the closing one
  // and ends the search.
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    size_t head = pos + delim.size();
    if (body.substr(head, 2) == "--") break;
    // A part's headers end at the first blank line. A part without one stops the walk, because no
    // later part can be located reliably.
    const size_t end = body.find("\r\n\r\n", head);
    if (end == std::string_view::npos) break;
    const std::string_view headers = body.substr(head, end - head);
    // The Content-Disposition line of this part.
    size_t line = 0;
    while (line < headers.size()) {
      size_t eol = headers.find("\r\n", line);
      if (eol == std::string_view::npos) eol = headers.size();
      std::string_view h = headers.substr(line, eol - line);
      std::string hl;
      // Matching uses the lowercased copy, but values are cut from h, so the filename keeps its
      // case; the positions agree because the lowering is per byte.
      for (char c : h) hl += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (hl.rfind("content-disposition:", 0) == 0) {
        auto param = [&](const std::string& key) -> std::string {
          size_t k = 0;
          while ((k = hl.find(key + "=", k)) != std::string::npos) {
            // A key counts only at the start of the line or after a space or ';'. When looking for
            // "name" in `form-data; name="file"; filename="a.xlsx"`, the "name=" inside
            // "filename=" is preceded by 'e' and skipped.
            if (k > 0 && hl[k - 1] != ' ' && hl[k - 1] != ';') {
              k += key.size();
              continue;
            }
            size_t v = k + key.size() + 1;
            // A quoted value runs to the next quote, or to the end of the line when the quote is
            // never closed. An unquoted value runs to ';' and is trimmed.
            if (v < h.size() && h[v] == '"') {
              const size_t close = h.find('"', v + 1);
              return std::string(h.substr(v + 1, close == std::string_view::npos ? std::string_view::npos : close - v - 1));
            }
            const size_t stop = h.find(';', v);
            return jsTrim(std::string(h.substr(v, stop == std::string_view::npos ? std::string_view::npos : stop - v)));
          }
          return "";
        };
        // Only a part named exactly "file" counts; an empty filename lets the search continue
        // through the remaining lines and parts.
        if (param("name") == "file") {
          std::string fn = param("filename");
          if (!fn.empty()) return fn;
        }
      }
      // Skips the CRLF. When eol was set to the size of the headers, line passes their end and the
      // loop stops.
      line = eol + 2;
    }
    // Searching again from the end of the headers skips over the part's body to the next
    // delimiter.
    pos = body.find(delim, end);
  }
  return "";
}

}  // namespace catalog

namespace catalog {

namespace {

// The accumulated sum uses the totals after duplicates are merged and is rounded with jsRound;
// "пропущено" counts every problem, not only the 50 that are listed.
json::Map summaryOf(const ClientsFile& f, int64_t fresh, int64_t update) {
  double sum = 0;
  for (const auto& c : f.clients) sum += c.total;
  return json::Map{{"вФайле", static_cast<int64_t>(f.clients.size())},
                   {"новых", fresh},
                   {"обновится", update},
                   {"объединеноДублей", static_cast<int64_t>(f.merged.size())},
                   {"пропущено", static_cast<int64_t>(f.problems.size())},
                   {"суммаНакоплений", jsRound(sum)}};
}

void importEndpoint(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { clientImport(p, w, r, u); }

}  // namespace

bool OwnsClientImport(const net::Request& r) {
  return r.method == "POST" && oneSlash(r.path) == "/api/clients/import";
}

void routeClientImport(Products& p) {
  // Both spellings, with and without a trailing slash, reach the same handler under
  // "settings.edit".
  p.mux->handle("POST /api/clients/import", auth(p, "settings.edit", importEndpoint));
  p.mux->handle("POST /api/clients/import/{$}", auth(p, "settings.edit", importEndpoint));
}

void clientImport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto up = importFileOr(p, w, r);
  if (!up) return;
  // The file name is taken from the raw multipart body and is used only in the audit record.
  const std::string fileName = multipartFileName(up->raw, r.headers.get("Content-Type"));
  const ClientsFile f = parseClientsFile(up->content);
  if (!f.readable)
    return bad(w, 400,
               "Файл не прочитался. Нужен Excel в формате .xlsx: откройте файл в Excel и сохраните как «Книга Excel "
               "(*.xlsx)». Файл — до 6 МБ, без формул в первых четырёх колонках.");
  if (f.clients.empty()) return bad(w, 400, "В файле не нашлось ни одного клиента");
  const std::string& br = u.BranchID;
  try {
    // For each phone that already has a card: the card's id and its current name, null when the
    // column is NULL.
    struct Card {
      std::string id;
      json::Value name;
    };
    std::map<std::string, Card> cards;
    // Phones are looked up 1000 at a time to bound the number of placeholders; 2500 clients give
    // batches of 1000, 1000 and 500. Only non-partner cards of the branch match, and try_emplace
    // keeps the first row the database returns for a phone.
    for (size_t at = 0; at < f.clients.size(); at += 1000) {
      const size_t n = std::min<size_t>(1000, f.clients.size() - at);
      sqlitedb::Args args{br};
      for (size_t i = at; i < at + n; ++i) args.push_back(f.clients[i].phone);
      for (const auto& row : p.db().queryv(r.ctx,
                                           "SELECT id, phone, name, total_spent FROM clients WHERE branch_id = ? AND "
                                           "is_partner = 0 AND phone IN (" + marks(n) + ")",
                                           args))
        cards.try_emplace(row[1].asText(),
                          Card{row[0].asText(), row[2].isNull() ? json::Value() : json::Value(row[2].asText())});
    }
    int64_t update = 0;
    for (const auto& c : f.clients) update += cards.count(c.phone) ? 1 : 0;
    const int64_t fresh = static_cast<int64_t>(f.clients.size()) - update;
    json::Array merged, problems;
    for (const auto& m : f.merged)
      merged.push_back(json::Map{{"phone", m.phone},
                                 {"name", m.name},
                                 {"rows", json::Array{m.rows[0], m.rows[1]}},
                                 {"totalBefore", m.totalBefore},
                                 {"added", m.added}});
    // The answer lists at most 50 problems, while the summary counts all of them.
    for (size_t i = 0; i < f.problems.size() && i < 50; ++i)
      problems.push_back(
          json::Map{{"row", f.problems[i].row}, {"phone", f.problems[i].phone}, {"reason", f.problems[i].reason}});
    json::Map summary = summaryOf(f, fresh, update);
    // A preview answers with the summary, every merged entry, up to 50 problems and the first 5
    // clients, and writes nothing.
    if (r.query("preview") == "true") {
      json::Array examples;
      for (size_t i = 0; i < f.clients.size() && i < 5; ++i)
        examples.push_back(json::Map{{"phone", f.clients[i].phone}, {"name", f.clients[i].name}, {"total", f.clients[i].total}});
      return ok(w, 200,
                json::Map{{"summary", std::move(summary)},
                          {"merged", std::move(merged)},
                          {"problems", std::move(problems)},
                          {"examples", std::move(examples)}},
                fmt::format("В файле {} клиентов: новых {}, обновится {}", f.clients.size(), fresh, update));
    }
    const auto tiers = loyaltyTiers(p, r.ctx, p.db(), br);
    // Tiers come in ascending amount_from order, so the last tier reached gives the discount, and
    // a total below every tier gives 0. With tiers 0→0, 50000→5 and 200000→10, a total of 120000
    // gives 5.
    auto discountOf = [&](double total) {
      double d = 0;
      for (const auto& t : tiers)
        if (t.from <= total) d = t.discount;
      return d;
    };
    // The whole file is one transaction: a failure writes nothing.
    int64_t created = 0, updated = 0;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      for (const auto& c : f.clients) {
        auto it = cards.find(c.phone);
        if (it != cards.end()) {
          // The total from the file replaces total_spent rather than adding to it, and the
          // discount is recomputed from it. An empty name in the file keeps the card's existing
          // name.
          tx.exec(r.ctx,
                  "UPDATE clients SET name = ?, total_spent = ?, discount_percent = ?, updated_at = UTC_TIMESTAMP(3) "
                  "WHERE id = ?",
                  c.name.empty() ? (it->second.name.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(it->second.name.asString()))
                                 : sqlitedb::Arg(c.name),
                  decimalArg(c.total), decimalArg(discountOf(c.total)), it->second.id);
          ++updated;
        } else {
          tx.exec(r.ctx,
                  "INSERT INTO clients (id, branch_id, phone, name, total_spent, discount_percent, is_wholesale, "
                  "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, 1, UTC_TIMESTAMP(3), "
                  "UTC_TIMESTAMP(3))",
                  mysqldb::NewID(), br, c.phone, nullable(c.name), decimalArg(c.total), decimalArg(discountOf(c.total)));
          ++created;
        }
      }
    });
    // Runs only after inTx returned, so the audit records counts that were committed.
    audit(p, r.ctx, "clients.import", "", "", u,
          json::Value(json::Map{{"file", fileName},
                                {"created", created},
                                {"updated", updated},
                                {"merged", static_cast<int64_t>(f.merged.size())},
                                {"skipped", static_cast<int64_t>(f.problems.size())}}));
    std::string msg = fmt::format("Загружено: новых {}, обновлено {}", created, updated);
    if (!f.merged.empty()) msg += fmt::format(", объединено дублей {}", f.merged.size());
    json::Map data = std::move(summary);
    data.set("создано", created);
    data.set("обновлено", updated);
    data.set("merged", std::move(merged));
    data.set("problems", std::move(problems));
    ok(w, 200, std::move(data), msg);
    // The room is notified after the answer is written, and only on the write path.
    clientsChanged(p, br);
  } catch (const std::exception& e) {
    // Any failure in the lookups, the transaction or the audit ends here.
    failErr(p, w, e);
  }
}

}  // namespace catalog
