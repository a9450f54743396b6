#pragma once
// "GET /api/self-check": whether the program and its database fit together
// after an installation or update. The legacy server's data model file
// ("schema.prisma") is compared with the live database and every table is
// probed with a small query.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace sqlitedb {
class DB;
}

namespace gateway {

struct SchemaField {
  std::string name, column, enumName;  // enumName: empty unless an enumeration
};
struct SchemaModel {
  std::string name, table;
  std::vector<SchemaField> fields;
};
struct SchemaFile {
  std::vector<SchemaModel> models;
  std::map<std::string, std::vector<std::string>> enums;  // values in file order
};

// Reads the models (their tables and scalar or enumeration fields) and the
// enumerations of a data model text; everything else is ignored.
SchemaFile parsePrisma(const std::string& text);

// The check itself: never throws; every verdict is an answer with
// "success" true. `db` may be null; `schemaPath` is the data model file.
json::Value runSelfCheck(const platform::Context& ctx, const sqlitedb::DB* db, const std::string& schemaPath,
                         const std::string& version);

// The route's call limit (six runs in any 60 seconds, refused calls count)
// and its one-minute answer cache.
class SelfCheckRoute {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Run = std::function<json::Value(const platform::Context&)>;
  explicit SelfCheckRoute(Run run, Clock now = std::chrono::steady_clock::now);
  void serve(net::ResponseWriter& w, net::Request& r);

 private:
  Run run_;
  Clock now_;
  std::mutex mu_;
  std::deque<std::chrono::steady_clock::time_point> hits_;
  std::optional<json::Value> cache_;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace gateway
