/*
 * Test helpers that run a fresh store behind a served gateway. PrintShop writes settings,
 * branches, products and sales straight into the store's database with SQL. It then sends requests
 * through s->call with the owner's or cashier's token, and flags and audits read results back.
 * Setting values are raw JSON, so strings go through q first. grayPng builds small PNG images with
 * zlib alone.
 */
#pragma once
// A fresh store behind the real gateway for the printing tests: settings,
// products and sales written straight into the store, requests over HTTP.
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog_auth/harness.h"
#include "json/json.h"
#include "mysqldb/ids.h"

namespace printtest {

using authtest::Answer;

// The answer of a request the native code handed to the older server (here
// the offline back end, which refuses it as unsupported).
inline bool handedOver(const Answer& a) { return a.status == 400 && a.v["code"] == json::Value("core_unsupported"); }

// JSON-encodes a string for store, which takes raw JSON: q("b") is the three characters "b" with
// its quotes.
inline std::string q(const std::string& s) { return json::marshal(json::Value(s)); }

// One sale_items row for sale(): empty kit strings and a zero kitUnitQty are stored as NULL.
struct Line {
  std::string product;  // product id
  int qty = 1;
  double price = 0, total = 0;
  std::string status = "active", kitGroup = "", kitName = "";
  int kitUnitQty = 0;
};

class PrintShop {
 public:
  // st is declared before s, so the store exists when the gateway is built on it. owner and
  // cashier are access tokens for the store's users.
  PrintShop() {
    s = std::make_unique<authtest::Served>(st);
    owner = s->access(st.owner);
    cashier = s->access(st.cashier);
  }
  // Writes one setting of a branch, st.branch by default, and raw must be JSON text. An insert
  // that collides on a unique key replaces only the value, so storing again overwrites.
  void store(const std::string& key, const std::string& raw, const std::string& branch = "") {
    st.db.exec(platform::Context::background(),
               "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, "
               "UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE value = VALUES(value)",
               mysqldb::NewID(), branch.empty() ? st.branch : branch, key, sqlitedb::RawJson{raw});
  }
  // A second branch of the store.
  std::string branch(const std::string& name) {
    const std::string id = mysqldb::NewID();
    st.db.exec(platform::Context::background(),
               "INSERT INTO branches (id, name, updated_at) VALUES (?, ?, UTC_TIMESTAMP(3))", id, name);
    return id;
  }
  Answer drawer(const json::Value& body, const std::string& token) {
    return s->call("POST", "/api/print/drawer", json::marshal(body), token);
  }
  Answer post(const std::string& path, const json::Value& body, const std::string& token) {
    return s->call("POST", path, json::marshal(body), token);
  }
  // An empty barcode or size goes in as NULL; the product lands in st.branch unless a branch is
  // given.
  std::string product(const std::string& name, double price, const std::string& barcode = "",
                      const std::string& size = "", const std::string& branch = "") {
    const std::string id = mysqldb::NewID();
    st.db.exec(platform::Context::background(),
               "INSERT INTO products (id, branch_id, name, price_out, barcode, size, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
               id, branch.empty() ? st.branch : branch, name, price,
               barcode.empty() ? sqlitedb::Arg() : sqlitedb::Arg(barcode),
               size.empty() ? sqlitedb::Arg() : sqlitedb::Arg(size));
    return id;
  }
  // A completed sale of the cashier; payments as (type, amount).
  std::string sale(const std::string& receiptNo, const std::vector<Line>& lines,
                   const std::vector<std::pair<std::string, double>>& pays, double totalNet,
                   const std::string& extra = "") {
    auto ctx = platform::Context::background();
    // All sales of one PrintShop share one cashier shift, opened at the first sale.
    if (shift.empty()) {
      shift = mysqldb::NewID();
      st.db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id) VALUES (?, ?, ?)", shift, st.branch,
                 st.cashier.id);
    }
    const std::string id = mysqldb::NewID();
    st.db.exec(ctx,
               "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, total_net, completed_at) "
               "VALUES (?, ?, ?, ?, ?, 'completed', ?, '2026-03-05 09:07:09.000')",
               id, st.branch, shift, st.cashier.id, receiptNo, totalNet);
    // extra is a raw SET clause, such as "is_receipt_printed = 1", appended as it stands.
    if (!extra.empty()) st.db.exec(ctx, "UPDATE sales SET " + extra + " WHERE id = ?", id);
    int n = 0;
    for (const auto& l : lines) {
      // Item ids are the sale id with a three-digit counter: id-000, id-001.
      char lid[32];
      std::snprintf(lid, sizeof lid, "%s-%03d", id.c_str(), n++);
      st.db.exec(ctx,
                 "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, total, "
                 "status, kit_group_id, kit_name, kit_unit_qty) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 std::string(lid), id, l.product, l.qty, l.price, l.price, l.total, l.status,
                 l.kitGroup.empty() ? sqlitedb::Arg() : sqlitedb::Arg(l.kitGroup),
                 l.kitName.empty() ? sqlitedb::Arg() : sqlitedb::Arg(l.kitName),
                 l.kitUnitQty ? sqlitedb::Arg(l.kitUnitQty) : sqlitedb::Arg());
    }
    n = 0;
    for (const auto& [type, amount] : pays) {
      char pid[32];
      // Payment ids follow the same scheme: id-p00, id-p01.
      std::snprintf(pid, sizeof pid, "%s-p%02d", id.c_str(), n++);
      st.db.exec(ctx, "INSERT INTO sale_payments (id, sale_id, payment_type, amount) VALUES (?, ?, ?, ?)",
                 std::string(pid), id, type, amount);
    }
    return id;
  }
  // The sale's printed flags: "receipt,copy" as 0/1.
  std::string flags(const std::string& sale) {
    auto r = st.db.queryRow(platform::Context::background(),
                            "SELECT is_receipt_printed, is_copy_printed FROM sales WHERE id = ?", sale);
    // For example, "1,0" for a printed receipt and no copy; "none" when the sale is missing.
    return r ? std::to_string((*r)[0].asInt()) + "," + std::to_string((*r)[1].asInt()) : "none";
  }
  // The details of the audit rows of an action, oldest first.
  std::vector<json::Value> audits(const std::string& action) {
    std::vector<json::Value> out;
    // Ordering by created_at gives oldest first, and each details text is parsed as JSON.
    auto rows = st.db.query(platform::Context::background(),
                            "SELECT details FROM audit_logs WHERE action = ? ORDER BY created_at", action);
    for (const auto& r : rows) out.push_back(json::parse(r[0].asText()));
    return out;
  }
  authtest::Store st;
  std::unique_ptr<authtest::Served> s;
  std::string owner, cashier, shift;
};

// An 8-bit gray PNG (filter 0 on every row), written with zlib alone.
inline std::string grayPng(int w, int h, const std::function<int(int, int)>& level) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (i * 8)) & 0xFF);
  };
  // A chunk is its data length, then type and data, then the CRC-32 of type and data; both numbers
  // are big-endian.
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string td = std::string(type, 4) + data;
    out += td;
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size())));
  };
  // Each row is filter byte 0 followed by w level bytes; a level keeps only its low 8 bits.
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) raw += static_cast<char>(level(x, y));
  }
  // compressBound sizes the buffer for the worst case, and z is cut to the length compress wrote.
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(len);
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(w));
  be32(ihdr, static_cast<uint32_t>(h));
  // Bit depth 8 and colour type 0 (gray), then compression, filter and interlace methods all 0.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  // The eight-byte PNG signature, followed by IHDR, one IDAT and an empty IEND.
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}


}  // namespace printtest
