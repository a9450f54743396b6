// Helpers of the receipt print benchmark (bench/receipt.sh):
//
//   receipt_gen --sale <store file> <branch id> <user id> <printer address>
//     → a completed sale of 50 lines of the store's first products, the
//       branch's receipt printer switched on at the address and set to the
//       own layout; prints the sale id
//   receipt_gen --sink <port> → a network printer on 127.0.0.1:<port> that
//     takes every job to its end and closes (runs until killed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/context.h"
#include "sqlitedb/db.h"

namespace {

int sink(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    std::perror("sink");
    return 1;
  }
  for (;;) {
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      char buf[65536];
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--sink") return sink(std::atoi(argv[2]));
  if (argc != 6 || std::string(argv[1]) != "--sale") {
    std::fprintf(stderr, "usage: receipt_gen --sale <store> <branch> <user> <printer> | --sink <port>\n");
    return 2;
  }
  const std::string branch = argv[3], user = argv[4], printer = argv[5];
  sqlitedb::DB db = sqlitedb::Open(argv[2]);
  auto ctx = platform::Context::background();
  const std::string shift = "bench-receipt-shift", sale = "bench-receipt-sale";
  db.exec(ctx, "INSERT OR IGNORE INTO shifts (id, branch_id, user_id) VALUES (?, ?, ?)", shift, branch, user);
  db.exec(ctx, "DELETE FROM sale_items WHERE sale_id = ?", sale);
  db.exec(ctx, "DELETE FROM sale_payments WHERE sale_id = ?", sale);
  db.exec(ctx, "DELETE FROM sales WHERE id = ?", sale);
  db.exec(ctx,
          "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, total_net, cash_given, "
          "webkassa_check_no, completed_at) VALUES (?, ?, ?, ?, 'BENCH-0001', 'completed', 0, 100000, "
          "'FN-BENCH-0001', UTC_TIMESTAMP(3))",
          sale, branch, shift, user);
  auto rows = db.query(ctx, "SELECT id, price_out FROM products WHERE branch_id = ? ORDER BY id LIMIT 50", branch);
  double total = 0;
  int n = 0;
  for (const auto& r : rows) {
    const double price = r[1].isNull() ? 100 : r[1].asDouble();
    const int qty = 1 + n % 3;
    db.exec(ctx,
            "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, total) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            fmt::format("bench-receipt-item-{:03d}", n), sale, r[0].asText(), qty, price, price, price * qty);
    total += price * qty;
    ++n;
  }
  db.exec(ctx, "UPDATE sales SET total_net = ? WHERE id = ?", total, sale);
  db.exec(ctx, "INSERT INTO sale_payments (id, sale_id, payment_type, amount) VALUES (?, ?, 'cash', ?)",
          "bench-receipt-pay", sale, total);
  auto setting = [&](const char* key, const std::string& raw) {
    db.exec(ctx,
            "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3)) "
            "ON DUPLICATE KEY UPDATE value = VALUES(value)",
            fmt::format("bench-receipt-{}", key), branch, key, sqlitedb::RawJson{raw});
  };
  setting("receipt.printer_enabled", "true");
  setting("receipt.printer_interface", "\"" + printer + "\"");
  setting("receipt.source", "\"own\"");
  std::printf("%s\n", sale.c_str());
  return 0;
}
