// Generates the store of the product-read benchmark (bench/products.sh):
// the first data of a new store, then N products of the seeded branch with
// barcodes, a GTIN on every third, an extra barcode on every tenth, a
// national code on every fifth, one or two purchase batches each, kits,
// models with four sizes each, and a year of sales (300 a day, two lines
// each, a card payment, a return of one line in a hundred).
//
//   products_gen <store file> [products] [kits] → prints "<owner id> <branch id>"
//     (100 kits unless given)
//   products_gen --token <secret> <owner id> <branch id> → prints an access token
//   products_gen --open-shift <file>                     → opens a shift (offline batches)
//   products_gen --free-codes <store file> <n> → short codes of products n and
//     later moved out of the five-digit range (bench/card.sh)
//   products_gen --drop-index <store file> <index> → the store as an older
//     program version left it (for before/after runs)
//   products_gen --till-day <store file> <sales> → the year's sales topped up
//     to <sales> (same shape, spread over the same year) and an open shift
//     with 10 till sessions holding 30 open receipts of two lines each
//     (bench/tills.sh)
//   products_gen --time-sql <store file> <sql> [args…] → the statement's plan
//     and the best of five runs (the store's own functions and collation)
//
// Own barcodes are "487" + the product number in 10 digits, extra barcodes
// "200" + the same, so a load script can draw codes that exist.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "catalog/auth/jwt.h"
#include "platform/context.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace {

const char* const kNouns[] = {"молоко", "кефир", "сок",    "чай",     "кофе",   "хлеб",   "сыр",
                              "масло",  "йогурт", "печенье", "шоколад", "вода",   "рис",    "гречка",
                              "мука",   "сахар",  "соль",   "макароны", "колбаса", "конфеты"};
const char* const kAdjectives[] = {"свежий",  "домашний", "отборный", "лёгкий",  "классический",
                                   "детский", "фермерский", "ароматный", "нежный", "тёмный"};
const char* const kBrands[] = {"Фуд", "Дала", "Алтын", "Береке", "Арай", "Шыраq", "Нур", "Сэт"};
const char* const kSizes[] = {"38", "40", "42", "44"};

std::string num10(long long n) { return fmt::format("{:010d}", n); }

std::string dbTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--token") {
    catalog::jwtClaims c;
    c.Sub = argv[3];
    c.BranchID = argv[4];
    c.Role = "owner";
    std::printf("%s\n", catalog::jwtSign(argv[2], std::chrono::hours(12), c).c_str());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--open-shift") {
    // An open shift for the offline batch benchmark (the generated year's
    // shift is closed).
    auto db = sqlitedb::Open(argv[2]);
    auto ctx = platform::Context::background();
    db.exec(ctx,
            "INSERT OR IGNORE INTO shifts (id, branch_id, user_id, status) SELECT 'cshiftopen', branch_id, user_id, "
            "'open' FROM shifts WHERE id = 'cshiftbench'");
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--drop-index") {
    auto db = sqlitedb::openWithSchema(argv[2], "");
    db.exec(platform::Context::background(), "DROP INDEX IF EXISTS \"" + std::string(argv[3]) + "\"");
    db.close();
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--free-codes") {
    // Products from the given number on get a short code outside the
    // five-digit range new cards draw from (a store grown from an older
    // program's codes), so that creations can find a free code.
    auto db = sqlitedb::Open(argv[2]);
    db.exec(platform::Context::background(),
            "UPDATE products SET short_code = 'x' || short_code WHERE CAST(short_code AS INTEGER) >= ?",
            10000 + std::atoll(argv[3]));
    db.close();
    return 0;
  }
  if (argc >= 4 && std::string(argv[1]) == "--time-sql") {
    auto db = sqlitedb::Open(argv[2]);
    const auto ctx = platform::Context::background();
    std::vector<sqlitedb::Arg> args;
    for (int i = 4; i < argc; ++i) args.emplace_back(std::string(argv[i]));
    for (const auto& row : db.queryv(ctx, std::string("EXPLAIN QUERY PLAN ") + argv[3], args))
      std::printf("  %s\n", row.values().at(3).asText().c_str());
    double best = 1e9;
    size_t rows = 0;
    for (int run = 0; run < 5; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      rows = db.queryv(ctx, argv[3], args).size();
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("  %zu rows, best %.1f ms\n", rows, best);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--till-day") {
    auto db = sqlitedb::Open(argv[2]);
    const auto ctx = platform::Context::background();
    const long long want = std::atoll(argv[3]);
    const std::string branch = db.queryRow(ctx, "SELECT branch_id FROM shifts WHERE id = 'cshiftbench'")->values().at(0).asText();
    const std::string owner = db.queryRow(ctx, "SELECT user_id FROM shifts WHERE id = 'cshiftbench'")->values().at(0).asText();
    const long long have = db.queryRow(ctx, "SELECT COUNT(*) FROM sales")->values().at(0).asInt();
    const long long products = db.queryRow(ctx, "SELECT COUNT(*) FROM products")->values().at(0).asInt();
    const auto now = std::chrono::system_clock::now();
    const auto yearAgo = now - std::chrono::hours(24 * 365);
    std::mt19937_64 rnd(7);
    auto tx = db.begin(ctx);
    auto sale = [&](const std::string& id, const std::string& shift, const std::string& status, const std::string& at,
                    const std::string& session) {
      double total = 0;
      for (int k = 0; k < 2; ++k) {
        const double price = 100 + static_cast<double>(rnd() % 5000);
        total += price;
        if (k == 0)
          tx.exec(ctx,
                  "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, total_net, created_at, "
                  "completed_at, pos_session_id) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
                  id, branch, shift, owner, id, status, at, status == "open" ? sqlitedb::Arg() : sqlitedb::Arg(at),
                  session.empty() ? sqlitedb::Arg() : sqlitedb::Arg(session));
        tx.exec(ctx,
                "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, total, cost_in, "
                "created_at) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?)",
                id + "i" + std::to_string(k), id, fmt::format("cg{:022d}", static_cast<long long>(rnd() % products)),
                price, price, price, price / 1.3, at);
      }
      tx.exec(ctx, "UPDATE sales SET total_net = ? WHERE id = ?", total, id);
      if (status != "open")
        tx.exec(ctx,
                "INSERT INTO sale_payments (id, sale_id, payment_type, commission_amount, amount) VALUES (?, ?, "
                "'card', ?, ?)",
                "cpay" + id, id, total * 0.01, total);
    };
    const long long more = want > have ? want - have : 0;
    for (long long i = 0; i < more; ++i)
      sale(fmt::format("ctop{:08d}", i), "cshiftbench", "completed",
           dbTime(yearAgo + std::chrono::seconds(i * (365LL * 86400 / std::max(1LL, more)) + 37)), "");
    tx.exec(ctx, "INSERT OR IGNORE INTO shifts (id, branch_id, user_id, status) VALUES ('cshifttill', ?, ?, 'open')",
            branch, owner);
    for (int t = 0; t < 10; ++t) {
      const std::string session = fmt::format("ctill{:02d}", t);
      tx.exec(ctx,
              "INSERT OR IGNORE INTO pos_sessions (id, shift_id, user_id, label, device_id) VALUES (?, 'cshifttill', ?, ?, "
              "?)",
              session, owner, fmt::format("Касса {}", t + 1), fmt::format("device-{}", t));
      for (int k = 0; k < 3; ++k)
        sale(fmt::format("copen{:02d}{}", t, k), "cshifttill", "open", dbTime(now - std::chrono::minutes(30 - t * 3 - k)),
             session);
    }
    tx.commit();
    db.close();
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--exec") {
    // One statement of a benchmark's own set-up, with the store's collation.
    auto db = sqlitedb::Open(argv[2]);
    db.exec(platform::Context::background(), argv[3]);
    db.close();
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: products_gen <store file> [products] [kits]\n");
    return 2;
  }
  const long long n = argc > 2 ? std::atoll(argv[2]) : 100000;
  const long long kits = argc > 3 ? std::atoll(argv[3]) : 100;
  const auto ctx = platform::Context::background();
  auto db = sqlitedb::Open(argv[1]);
  sqlitedb::Seed(ctx, db, 4);
  const std::string branch = db.queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1")->values().at(0).asText();
  const std::string owner =
      db.queryRow(ctx, "SELECT id FROM users WHERE role = 'owner' LIMIT 1")->values().at(0).asText();
  if (db.queryRow(ctx, "SELECT COUNT(*) FROM products")->values().at(0).asInt() > 0) {
    std::printf("%s %s\n", owner.c_str(), branch.c_str());
    return 0;
  }

  std::mt19937_64 rnd(42);
  auto pick = [&](auto& arr) -> const char* { return arr[rnd() % (sizeof(arr) / sizeof(arr[0]))]; };
  const auto now = std::chrono::system_clock::now();
  const auto yearAgo = now - std::chrono::hours(24 * 365);
  const std::string ts = dbTime(now);

  auto tx = db.begin(ctx);
  for (int i = 0; i < 50; ++i)
    tx.exec(ctx, "INSERT INTO categories (id, branch_id, name) VALUES (?, ?, ?)", fmt::format("ccat{:06d}", i), branch,
            fmt::format("Категория {}", i));
  for (int i = 0; i < 20; ++i)
    tx.exec(ctx, "INSERT INTO distributors (id, branch_id, name, updated_at) VALUES (?, ?, ?, ?)",
            fmt::format("cdist{:06d}", i), branch, fmt::format("Поставщик {}", i), ts);

  // Models: one in fifty products is a variant, four sizes to a model.
  const long long variants = n / 50 / 4 * 4;
  for (long long m = 0; m < variants / 4; ++m)
    tx.exec(ctx,
            "INSERT INTO product_models (id, branch_id, name, barcode, brand, short_code, axes, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            fmt::format("cmod{:08d}", m), branch, fmt::format("Модель {} {}", pick(kBrands), m),
            "290" + num10(m), pick(kBrands), fmt::format("M{:07d}", m), sqlitedb::RawJson{R"(["size"])"}, ts);

  for (long long i = 0; i < n; ++i) {
    const std::string id = fmt::format("cg{:022d}", i);
    const auto created = yearAgo + std::chrono::seconds(i * (365LL * 86400 / n));
    const double priceIn = 100 + static_cast<double>(rnd() % 9000);
    const double priceOut = priceIn * 1.3;
    const bool isVariant = i < variants;
    tx.exec(ctx,
            "INSERT INTO products (id, branch_id, category_id, supplier_id, barcode, gtin, ntin, xtin, name, brand, "
            "size, short_code, price_in, price_out, qty, qty_min, model_id, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, branch, fmt::format("ccat{:06d}", i % 50), fmt::format("cdist{:06d}", i % 20), "487" + num10(i),
            i % 3 == 0 ? sqlitedb::Arg("0487" + num10(i)) : sqlitedb::Arg(),
            i % 5 == 0 ? sqlitedb::Arg("02" + fmt::format("{:011d}", i)) : sqlitedb::Arg(),
            i % 50 == 7 ? sqlitedb::Arg("XT" + num10(i)) : sqlitedb::Arg(),
            fmt::format("{} {} {}", pick(kNouns), pick(kAdjectives), i), pick(kBrands),
            isVariant ? sqlitedb::Arg(kSizes[i % 4]) : sqlitedb::Arg(), std::to_string(10000 + i), priceIn, priceOut,
            static_cast<long long>(rnd() % 40) - 5, static_cast<long long>(rnd() % 4),
            isVariant ? sqlitedb::Arg(fmt::format("cmod{:08d}", i / 4)) : sqlitedb::Arg(), dbTime(created), ts);
    if (i % 10 == 0)
      tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode) VALUES (?, ?, ?)",
              fmt::format("cpb{:022d}", i), id, "200" + num10(i));
    for (int b = 0; b < 1 + static_cast<int>(i % 2); ++b)
      tx.exec(ctx,
              "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, "
              "received_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
              fmt::format("cbt{:022d}{}", i, b), branch, id, 20, static_cast<long long>(rnd() % 20), priceIn,
              dbTime(created));
  }
  // Kits of two components each, after the variants.
  for (long long k = 0; k < kits && variants + k * 3 + 2 < n; ++k) {
    const long long kit = variants + k * 3;
    tx.exec(ctx, "UPDATE products SET is_kit = 1 WHERE id = ?", fmt::format("cg{:022d}", kit));
    for (int c = 1; c <= 2; ++c)
      tx.exec(ctx, "INSERT INTO product_kit_items (id, kit_id, product_id, qty) VALUES (?, ?, ?, ?)",
              fmt::format("ck{:08d}{}", k, c), fmt::format("cg{:022d}", kit), fmt::format("cg{:022d}", kit + c), c);
  }
  tx.commit();

  // A year of sales.
  auto sx = db.begin(ctx);
  sx.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('cshiftbench', ?, ?, 'closed')", branch,
          owner);
  long long line = 0;
  for (int day = 0; day < 365; ++day) {
    for (int s = 0; s < 300; ++s) {
      const std::string sale = fmt::format("csale{:08d}", day * 300 + s);
      const std::string at = dbTime(yearAgo + std::chrono::hours(24 * day) + std::chrono::seconds(s * 100));
      double total = 0;
      std::string items[2];
      for (int k = 0; k < 2; ++k) {
        const long long prod = static_cast<long long>(rnd() % n);
        const double price = 100 + static_cast<double>(rnd() % 5000);
        total += price;
        items[k] = fmt::format("csi{:010d}", line++);
        if (k == 0)
          sx.exec(ctx,
                  "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, total_net, created_at, "
                  "completed_at) VALUES (?, ?, 'cshiftbench', ?, ?, 'completed', 0, ?, ?)",
                  sale, branch, owner, sale, at, at);
        sx.exec(ctx,
                "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, total, "
                "cost_in, created_at) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?)",
                items[k], sale, fmt::format("cg{:022d}", prod), price, price, price, price / 1.3, at);
      }
      sx.exec(ctx, "UPDATE sales SET total_net = ? WHERE id = ?", total, sale);
      sx.exec(ctx,
              "INSERT INTO sale_payments (id, sale_id, payment_type, commission_amount, amount) VALUES (?, ?, 'card', "
              "?, ?)",
              "cpay" + sale, sale, total * 0.01, total);
      if (s % 100 == 0) {
        const std::string ret = "cret" + sale;
        sx.exec(ctx,
                "INSERT INTO returns (id, sale_id, branch_id, user_id, total_return, created_at) VALUES (?, ?, ?, ?, "
                "0, ?)",
                ret, sale, branch, owner, at);
        sx.exec(ctx,
                "INSERT INTO return_items (id, return_id, sale_item_id, product_id, qty, price, total) SELECT ?, ?, "
                "id, product_id, 1, total, total FROM sale_items WHERE id = ?",
                "cri" + sale, ret, items[0]);
      }
    }
  }
  sx.commit();
  std::printf("%s %s\n", owner.c_str(), branch.c_str());
  return 0;
}
