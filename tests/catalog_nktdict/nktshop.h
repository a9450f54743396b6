#pragma once
// The national-dictionary tests' shop: the reference-data tests' store and
// gateway, with a small national dictionary in `nkt_dict_items` and the
// installation's data files in its install folder.
#include <filesystem>
#include <fstream>
#include <string>

#include "catalog_refdata/shop.h"
#include "mysqldb/ids.h"

namespace nkttest {

using refdatatest::bg;

// One dictionary row: dict, code, name, Kazakh name ("" = NULL), has_child,
// retired.
struct Item {
  const char* dict;
  const char* code;
  const char* name;
  const char* kk = "";
  bool hasChild = false;
  bool retired = false;
};

// OKTRU codes of one to four segments (one leaf retired), TNVED codes of
// three chapters (one retired), two countries with Kazakh names.
inline const Item kFixture[] = {
    {"oktru", "100", "Одежда и обувь", "Киім", true},
    {"oktru", "100-200", "Обувь", "", true},
    {"oktru", "100-200-300", "Обувь мужская", "", true},
    {"oktru", "100-200-300-400", "Ботинки мужские кожаные", "", false},
    {"oktru", "100-200-300-401", "Туфли мужские", "", true},
    {"oktru", "100-200-301", "Обувь детская", "", true},
    {"oktru", "100-200-301-400", "Сандалии детские", "", false, true},
    {"oktru", "120", "Посуда", "Ыдыс", true},
    {"oktru", "120-130", "Кастрюли стальные", ""},
    {"oktru", "500", "Игрушки", "Ойыншықтар", true},
    {"oktru", "500-600", "", ""},
    {"oktru", "500-600-700", "Игрушки мягкие", "", true},
    {"oktru", "500-600-700-800", "Игрушки мягкие плюшевые", ""},
    {"tnved", "6403999000", "Обувь прочая с верхом из кожи", ""},
    {"tnved", "6403991000", "Обувь прочая с верхом из кожи натуральной", ""},
    {"tnved", "6403910000", "Обувь, закрывающая щиколотку", ""},
    {"tnved", "6403510000", "Обувь старого образца", "", false, true},
    {"tnved", "6404110000", "Обувь спортивная", ""},
    {"tnved", "9503001000", "Трехколесные велосипеды", ""},
    {"tnved", "9503007000", "Игрушки плюшевые мягкие набивные", ""},
    {"tnved", "9503009900", "Игрушки мягкие прочие", ""},
    {"tnved", "8501100000", "", ""},
    {"tnved", "8501200000", "", ""},
    {"country", "398", "Казахстан", "Қазақстан"},
    {"country", "643", "Россия", "Ресей"},
};

inline void putItem(sqlitedb::DB& db, const Item& it) {
  db.exec(bg(),
          "INSERT INTO nkt_dict_items (id, dict, code, name, name_kk, has_child, retired_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
          mysqldb::NewID(), it.dict, it.code, it.name, *it.kk ? sqlitedb::Arg(it.kk) : sqlitedb::Arg(), it.hasChild,
          it.retired ? sqlitedb::Arg("2024-01-01 00:00:00.000") : sqlitedb::Arg());
}

class Shop : public refdatatest::Shop {
 public:
  explicit Shop(bool seeded = true) {
    if (seeded)
      for (const auto& it : kFixture) putItem(st.db, it);
  }
  // Writes a file of the installation (path below the install folder).
  void file(const std::string& rel, const std::string& text) {
    std::filesystem::path f = std::filesystem::path(st.install) / rel;
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << text;
  }
  void dictFile(const std::string& type, const std::string& text) { file("server/src/data/nkt/" + type + ".json", text); }
  // The data of a GET as JSON text (marshalled: sorted keys).
  std::string data(const std::string& path) {
    auto a = get(path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return json::marshal(a.v["data"]);
  }
  // Codes of the data list.
  std::string codes(const std::string& path) { return codes_in(path, ""); }
  // Codes of a list in the data (member "" : the data itself).
  std::string codes_in(const std::string& path, const std::string& member) {
    auto a = get(path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    const json::Value& list = member.empty() ? a.v["data"] : a.v["data"][member];
    std::string out;
    for (const auto& it : list.asArray()) out += (out.empty() ? "" : ",") + it["code"].asString();
    return out;
  }
  // Whether the request went to the fallback (the offline back end): a body
  // handed over is refused as unsupported, a read finds no such record.
  static bool handedOver(const authtest::Answer& a) {
    return a.v["code"] == json::Value("core_unsupported") ||
           (a.status == 404 && a.v["message"] == json::Value("Запись не найдена"));
  }
};

}  // namespace nkttest
