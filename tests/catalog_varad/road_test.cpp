// A marketplace order from the pull to the sale and its return, over HTTP on
// the real offline gateway with the fake cloud and the marketplace behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "catalog_varad/vshop.h"
#include "fakes/binary.h"

namespace {

using vartest::kA;
using vartest::kB;
using vartest::line;
using vartest::Shop;
using vartest::bg;

// Writes the PDF to a temp dir and runs pdftotext on it. It returns the text, or "" when the
// command exits non-zero.
std::string pdfText(const std::string& pdf) {
  const std::string dir = fakes::tempDir("varad-pdf");
  const std::string in = dir + "/w.pdf", out = dir + "/w.txt";
  std::ofstream(in, std::ios::binary) << pdf;
  const std::string cmd = "pdftotext " + in + " " + out + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream f(out);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Walks one order through pull, accept, assemble, waybill, issue with a code, and return, checking
// stock, pushes and queued rows at each step.
TEST(VaradRoad, PulledOrderIsAcceptedPackedIssuedSoldAndReturned) {
  Shop s;
  // The fake marketplace knows order A-100 and its buyer code, 4321, which the second issue call
  // sends.
  s.varad.order("A-100", "4321");
  json::Value payload = json::Map{
      {"items", json::Array{line("SKU-A", 3, 1000, "Продукты питания"), line("SKU-B", 1, 500, "Продукты питания")}},
      {"attributes", json::Map{{"paymentMode", "PAY_WITH_CREDIT"}}}};
  // Queues an APPROVED_BY_BANK record totalling 3500 for the next pull.
  s.varad.claim({fakes::FakeVarad::record("r1", "A-100", "APPROVED_BY_BANK", json::marshal(payload), "VARAD_DELIVERY",
                                          3500)});
  // The pull stores the order and reserves it: kA drops from 5 to 2 for 3 units and kB from 4 to
  // 3. It writes one stock move per line.
  EXPECT_EQ(json::marshal(s.pull()), R"({"fresh":1,"pulled":1})");
  EXPECT_EQ(s.col("local_status", "A-100"), "reserved");
  EXPECT_EQ(s.qty(kA), 2);
  EXPECT_EQ(s.qty(kB), 3);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE reason = 'varad' AND doc_id = ?", "A-100"), 2);

  // Accepting pushes ACCEPTED_BY_MERCHANT and stores the same marketplace status locally.
  auto a = s.act("A-100", "accept");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Заказ принят — Varad уведомлён");
  EXPECT_EQ(a.v["data"]["totalPrice"].asString(), "3500");
  EXPECT_EQ(s.varad.status("A-100"), "ACCEPTED_BY_MERCHANT");
  EXPECT_EQ(s.col("varad_status", "A-100"), "ACCEPTED_BY_MERCHANT");

  // 2.5 places are sent as numberOfSpace 3 in the second push for this order, after the accept.
  a = s.act("A-100", "assemble", R"({"places":2.5})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Заказ отмечен собранным — Varad уведомлён");
  auto pushes = s.varad.pushes("A-100");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(json::marshal(pushes[1]), R"({"numberOfSpace":3,"status":"ASSEMBLE"})");
  EXPECT_EQ(s.col("local_status", "A-100"), "assembled");
  EXPECT_TRUE(s.payload("A-100")["assemblePushed"].asBool());

  // The waybill is fetched through the cloud, which gets the store key header, and is served
  // inline as the fake's exact PDF bytes.
  auto wb = s.call("GET", "/api/integrations/varad/orders/" + s.idOf("A-100") + "/waybill", s.owner);
  ASSERT_EQ(wb.status, 200) << wb.body;
  EXPECT_EQ(wb.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(wb.headers.get("Content-Disposition"), "inline; filename=\"varad-waybill-A-100.pdf\"");
  EXPECT_EQ(wb.body, fakes::FakeVarad::waybillPdf("A-100"));
  EXPECT_NE(pdfText(wb.body).find("A-100"), std::string::npos);
  auto waybillReq = s.cloud.requests("GET /api/store/varad/orders/A-100/waybill");
  ASSERT_EQ(waybillReq.size(), 1u);
  EXPECT_EQ(waybillReq[0].headers.get("x-store-key"), vartest::kStoreKey);

  // Issuing without a code only asks the marketplace to send the code to the buyer. Issuing with
  // the code completes the sale.
  a = s.act("A-100", "issue");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"codeSent":true})");
  EXPECT_EQ(a.message(), "Код отправлен покупателю в приложение Varad");
  a = s.act("A-100", "issue", R"({"securityCode":"4321"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string saleId = a.v["data"]["saleId"].asString();
  const std::string no = a.v["data"]["receiptNo"].asString();
  ASSERT_FALSE(saleId.empty()) << a.body;
  EXPECT_TRUE(a.v["data"]["completed"].asBool());
  EXPECT_EQ(a.message(), "Заказ выдан — чек " + no + " создан и уйдёт в ОФД");
  // The receipt number starts with "A-".
  EXPECT_EQ(no.substr(0, 2), "A-");
  EXPECT_EQ(s.col("local_status", "A-100"), "completed");
  EXPECT_EQ(s.col("sale_id", "A-100"), saleId);
  // The whole 3500 is paid by a single varad_qr payment whose method name carries the payment
  // mode.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ? AND payment_type = 'varad_qr' AND "
                    "method_code = 'varad_shop' AND method_name = 'Varad Магазин (PAY_WITH_CREDIT)' AND amount = 3500",
                    saleId),
            1);
  // 3 held units: 2 from the batch at 100, 1 at price_in 130.
  EXPECT_DOUBLE_EQ(s.value("SELECT cost_in FROM sale_items WHERE sale_id = ? AND product_id = 'pvarada'", saleId).asDouble(),
                   110);
  // The batch at 100 is used up by the 2 units taken from it.
  EXPECT_EQ(s.count("SELECT qty_remaining FROM product_batches WHERE id = ?", "bva1"), 0);
  EXPECT_EQ(s.qty(kA), 2);  // the sale takes no stock a second time
  // Exactly one fiscal outbox row is queued for the sale.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'webkassa_fiscalize' AND queue_type = 'fiscal' "
                    "AND record_id = ?",
                    saleId),
            1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'varad_order.issue' AND entity_id = ?",
                    s.idOf("A-100")),
            1);
  // The fiscal worker has fiscalised the receipt meanwhile.
  s.st.db.exec(bg(), "UPDATE sales SET is_fiscalized = 1, webkassa_check_no = 'W-1' WHERE id = ?", saleId);

  // The buyer sends it back; the parcel arrives.
  s.varad.claim({fakes::FakeVarad::record("r2", "A-100", "VARAD_DELIVERY_RETURN_REQUESTED", json::marshal(payload))});
  // The return request from the pull only marks the order as awaiting the parcel; nothing is
  // returned yet.
  s.pull();
  EXPECT_TRUE(s.payload("A-100")["returnAwaiting"].asBool());
  // When the parcel arrives, ARRIVED_BACKWARD is pushed and a return with two items is created.
  // Stock comes back: kA to 5, kB to 4.
  a = s.act("A-100", "return-arrived");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Товар принят: возврат оформлен, чек возврата уйдёт в ОФД");
  EXPECT_EQ(s.varad.status("A-100"), "ARRIVED_BACKWARD");
  EXPECT_EQ(s.col("local_status", "A-100"), "returned");
  const std::string ret = s.payload("A-100")["returnId"].asString();
  ASSERT_FALSE(ret.empty());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM return_items WHERE return_id = ?", ret), 2);
  EXPECT_EQ(s.qty(kA), 5);
  EXPECT_EQ(s.qty(kB), 4);
  EXPECT_EQ(s.value("SELECT status FROM sales WHERE id = ?", saleId).asText(), "returned");
  // Because the sale was fiscalised, a fiscal return and a cloud row for the return are both
  // queued.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'webkassa_return' AND record_id = ?", ret), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'cloud' AND table_name = 'return' AND "
                    "record_id = ?",
                    ret),
            1);
  // Each returned line is restocked as a batch tied to the return, dated at the epoch.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_batches WHERE arrival_id = ? AND received_at = '1970-01-01 "
                    "00:00:00.000'",
                    ret),
            2);
}

}  // namespace
