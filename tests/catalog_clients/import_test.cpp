// The client import over real HTTP with workbooks saved by LibreOffice
// (fixtures/make.sh): phones as numbers and as text, duplicates, a formula,
// a header-only file, and a failure mid-file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "catalog/clients/clientimport.h"
#include "catalog_clients/clientshop.h"
#include "net/client.h"

namespace clienttest {
namespace {

std::string fixture(const std::string& name) {
  // The file is read in binary so the workbook bytes reach the parser unchanged.
  std::ifstream f(std::string(ZK_SOURCE_DIR) + "/tests/catalog_clients/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The boundary ImpB must match the one named in upload's Content-Type header and in the
// multipartFileName check.
std::string multipart(const std::string& file, const std::string& name) {
  return "--ImpB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n" + file +
         "\r\n--ImpB--\r\n";
}

// POSTs the workbook as the one "file" part, with its own Content-Type.
Answer upload(ClientShop& sh, const std::string& name, const std::string& query = "", const std::string& token = "") {
  // A separate client with a 30-second timeout sends the raw multipart body, because
  // ClientShop::post always marshals JSON.
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  net::HttpClient c(o);
  net::ClientRequest r;
  r.method = "POST";
  r.url = sh.s->base + "/api/clients/import" + query;
  r.headers.set("Content-Type", "multipart/form-data; boundary=ImpB");
  r.headers.set("Authorization", "Bearer " + (token.empty() ? sh.owner : token));
  r.body = multipart(fixture(name), name);
  auto resp = c.send(r);
  Answer a;
  a.status = resp.status;
  a.body = resp.body;
  a.headers = resp.headers;
  // A body that is not JSON leaves a.v empty; only status, body and headers are set.
  if (auto v = json::tryParse(resp.body)) a.v = std::move(*v);
  return a;
}

TEST(ClientImport, ParsesPhonesDuplicatesAndProblems) {
  auto f = catalog::parseClientsFile(fixture("clients.xlsx"));
  ASSERT_TRUE(f.readable);
  ASSERT_EQ(f.clients.size(), 2u);
  EXPECT_EQ(f.clients[0].phone, "77011234567");  // a number in the sheet
  EXPECT_EQ(f.clients[0].name, "Айгуль");
  EXPECT_EQ(f.clients[0].total, 1000.5);
  EXPECT_EQ(f.clients[1].phone, "77021112233");
  EXPECT_EQ(f.clients[1].name, "Борис");
  // Sheet rows 2 and 4 share a phone and are folded into one merged entry.
  ASSERT_EQ(f.merged.size(), 1u);
  EXPECT_EQ(f.merged[0].rows[0], 2);
  EXPECT_EQ(f.merged[0].rows[1], 4);
  EXPECT_EQ(f.merged[0].totalBefore, 1000.5);
  ASSERT_EQ(f.problems.size(), 2u);
  // A nine-digit number is refused as not looking like a phone. The second problem is a row with
  // no phone at all.
  EXPECT_EQ(f.problems[0].phone, "701123456");
  EXPECT_EQ(f.problems[0].reason, "номер не похож на телефон");
  EXPECT_EQ(f.problems[1].phone, "");
  // A workbook holding a formula is reported as unreadable rather than parsed.
  EXPECT_FALSE(catalog::parseClientsFile(fixture("formula.xlsx")).readable);
  EXPECT_EQ(catalog::multipartFileName(multipart("x", "база.xlsx"), "multipart/form-data; boundary=ImpB"), "база.xlsx");
  EXPECT_EQ(catalog::multipartFileName("junk", "text/plain"), "");
}

TEST(ClientImport, PreviewThenWrite) {
  ClientShop sh;
  // Two loyalty tiers are set: from 0 the discount is 5%, from 1000 it is 10%.
  sh.tier(0, 5);
  sh.tier(1000, 10);
  Answer pre = upload(sh, "clients.xlsx", "?preview=true");
  ASSERT_EQ(pre.status, 200) << pre.body;
  EXPECT_EQ(pre.v["message"].asString(), "В файле 2 клиентов: новых 2, обновится 0");
  EXPECT_EQ(pre.v["data"]["summary"]["суммаНакоплений"].asDouble(), 1500);
  EXPECT_EQ(pre.v["data"]["summary"]["пропущено"].asInt(), 2);
  EXPECT_EQ(pre.v["data"]["examples"].size(), 2u);
  // A preview writes nothing to the store.
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM clients WHERE phone = ?", "77011234567"), 0);

  const std::string partner = sh.card("77021112233", "Партнёр с тем же номером", true);
  // This card exists with total 5 and a manual 50% discount. After the import it takes the file's
  // 1000.5, the 10% tier discount and the file's name.
  const std::string old = sh.card("77011234567", "Старое имя", false, 5, true);
  sh.st.db.exec(bg(), "UPDATE clients SET discount_percent = 50 WHERE id = ?", old);
  // "preview=1" does not trigger a preview, so this upload writes. Only "true" was treated as a
  // preview above.
  Answer w = upload(sh, "clients.xlsx", "?preview=1");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.v["message"].asString(), "Загружено: новых 1, обновлено 1, объединено дублей 1");
  EXPECT_EQ(w.v["data"]["создано"].asInt(), 1);
  EXPECT_EQ(w.v["data"]["обновлено"].asInt(), 1);
  EXPECT_EQ(sh.value("SELECT total_spent FROM clients WHERE id = ?", old).asDouble(), 1000.5);
  EXPECT_EQ(sh.value("SELECT discount_percent FROM clients WHERE id = ?", old).asDouble(), 10);
  EXPECT_EQ(sh.value("SELECT name FROM clients WHERE id = ?", old).asText(), "Айгуль");
  EXPECT_EQ(sh.value("SELECT name FROM clients WHERE id = ?", partner).asText(), "Партнёр с тем же номером");
  // The partner card with Борис's phone stays as it is. The import adds a separate non-partner
  // card, which gets the 5% tier.
  EXPECT_EQ(sh.value("SELECT discount_percent FROM clients WHERE phone = ? AND is_partner = 0", "77021112233").asDouble(), 5);
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "clients.import"), 1);
}

TEST(ClientImport, RefusalsAndAFailureMidFile) {
  ClientShop sh;
  Answer header = upload(sh, "header.xlsx");
  EXPECT_EQ(header.status, 400);
  EXPECT_EQ(header.v["message"].asString(), "В файле не нашлось ни одного клиента");
  Answer formula = upload(sh, "formula.xlsx");
  EXPECT_EQ(formula.status, 400);
  EXPECT_EQ(formula.v["message"].asString().rfind("Файл не прочитался.", 0), 0u) << formula.body;
  // A good upload writes one clients.import audit entry. Its two cards are then deleted so the
  // next upload would create them again.
  EXPECT_EQ(upload(sh, "clients.xlsx").status, 200);
  sh.st.db.exec(bg(), "DELETE FROM clients WHERE phone IN ('77011234567', '77021112233')");
  // The second card of the file cannot be written: the first stays unwritten too.
  sh.st.db.exec(bg(),
                "CREATE TRIGGER import_boom BEFORE INSERT ON clients WHEN NEW.phone = '77021112233' BEGIN SELECT "
                "RAISE(ABORT, 'boom'); END");
  Answer failed = upload(sh, "clients.xlsx");
  // The trigger aborts the second insert, and the first card is not kept either. The audit count
  // stays at 1 from the earlier upload.
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM clients WHERE phone = ?", "77011234567"), 0);
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "clients.import"), 1);
  // The cashier may not import.
  EXPECT_EQ(upload(sh, "clients.xlsx", "", sh.cashier).status, 403);
}

}  // namespace
}  // namespace clienttest
