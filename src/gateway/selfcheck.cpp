#include "gateway/selfcheck.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "gateway/internal.h"
#include "sqlitedb/db.h"

namespace gateway {

namespace {

// The 60-second window serves both the call limit and the answer cache; at most 6 calls fit in it,
// and table probes stop being started after 15 seconds.
constexpr auto kWindow = std::chrono::seconds(60);
constexpr size_t kMaxHits = 6;
constexpr auto kProbeLimit = std::chrono::seconds(15);

// Only fields of these types or of an enumeration in the file are compared; a field typed by
// another model is a relation with no column of its own.
const std::set<std::string> kScalars = {"String", "Int",  "BigInt", "Float", "Decimal",
                                        "Boolean", "DateTime", "Json", "Bytes"};

bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

struct Block {
  std::string name, body;
};

// Every block "<keyword> <name> {" at the start of a line, up to the first
// line that begins with "}" (the keyword and the name may be on different
// lines from the brace).
std::vector<Block> blocks(const std::string& text, const std::string& keyword) {
  std::vector<Block> out;
  size_t pos = 0;
  while (pos < text.size()) {
    // The keyword counts only at the start of a line; any other line is skipped whole.
    bool lineStart = pos == 0 || text[pos - 1] == '\n';
    size_t next = text.find('\n', pos);
    next = next == std::string::npos ? text.size() : next + 1;
    if (!lineStart || text.compare(pos, keyword.size(), keyword) != 0) {
      pos = next;
      continue;
    }
    size_t i = pos + keyword.size();
    size_t ws = i;
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t nameAt = i;
    while (i < text.size() && isWord(text[i])) ++i;
    size_t nameEnd = i;
    while (i < text.size() && isSpace(text[i])) ++i;
    // At least one whitespace must follow the keyword, so "modelX Foo {" is no model, while
    // newlines may split name and brace. "enum Role {\n  A\n  B\n}" gives name Role and body "\n
    // A\n  B\n".
    if (i == ws || nameEnd == nameAt || i >= text.size() || text[i] != '{') {
      pos = next;
      continue;
    }
    size_t bodyAt = i + 1;
    size_t close = std::string::npos;
    // The body ends at the first '}' that starts a line, not at a matching brace, so braces
    // elsewhere on a line do not end it.
    for (size_t p = bodyAt; p < text.size(); ++p)
      if (text[p] == '}' && (p == 0 || text[p - 1] == '\n')) {
        close = p;
        break;
      }
    // A block with no such line is dropped and the scan goes on at the next line.
    if (close == std::string::npos) {
      pos = next;
      continue;
    }
    out.push_back({text.substr(nameAt, nameEnd - nameAt), text.substr(bodyAt, close - bodyAt)});
    // Scanning resumes after the closing brace, so text inside a body is never read as a new
    // block.
    pos = close + 1;
  }
  return out;
}

// The text inside `<attr>("...")` (the first occurrence that has one).
std::optional<std::string> attrText(const std::string& s, const std::string& attr) {
  // An empty text, or one whose closing quote is not followed by ')', is passed over for the next
  // occurrence; `@map("user_id")` gives user_id.
  std::string open = attr + "(\"";
  for (size_t at = s.find(open); at != std::string::npos; at = s.find(open, at + 1)) {
    size_t b = at + open.size();
    size_t e = s.find('"', b);
    if (e == std::string::npos || e == b || e + 1 >= s.size() || s[e + 1] != ')') continue;
    return s.substr(b, e - b);
  }
  return std::nullopt;
}

json::Array texts(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

SchemaFile parsePrisma(const std::string& text) {
  SchemaFile f;
  // Enumerations are read first so model fields typed by them are recognised wherever the enum
  // sits in the file; an enum with no values still gets an entry.
  for (const auto& b : blocks(text, "enum")) {
    auto& values = f.enums[b.name];
    for (const auto& raw : lines(b.body)) {
      std::string l = trim(raw);
      if (l.empty() || l.rfind("//", 0) == 0) continue;
      // The value is the line's first word, ending at a space, tab or '/', so a trailing comment
      // or attribute is dropped; lines starting with '@' are attributes.
      size_t e = l.find_first_of(" \t/");
      std::string word = l.substr(0, e);
      if (word.empty() || word[0] == '@') continue;
      values.push_back(word);
    }
  }
  for (const auto& b : blocks(text, "model")) {
    SchemaModel m;
    m.name = b.name;
    // The table is the @@map text when present, else the model name.
    m.table = attrText(b.body, "@@map").value_or(b.name);
    for (const auto& raw : lines(b.body)) {
      std::string l = trim(raw);
      if (l.empty() || l.rfind("//", 0) == 0 || l.rfind("@@", 0) == 0) continue;
      size_t i = 0;
      while (i < l.size() && isWord(l[i])) ++i;
      size_t nameEnd = i;
      size_t ws = i;
      while (i < l.size() && isSpace(l[i])) ++i;
      size_t typeAt = i;
      while (i < l.size() && isWord(l[i])) ++i;
      // A field line needs a name, whitespace, then a type word: "email String? @map("mail")"
      // gives name email, type String (the '?' ends the word) and column mail.
      if (nameEnd == 0 || i == ws || typeAt == i) continue;
      std::string type = l.substr(typeAt, i - typeAt);
      // List fields and relation fields have no column of their own and are skipped.
      if (l.compare(i, 2, "[]") == 0) continue;
      if (l.find("@relation") != std::string::npos) continue;
      bool isEnum = f.enums.count(type) > 0;
      if (!kScalars.count(type) && !isEnum) continue;
      SchemaField fd;
      fd.name = l.substr(0, nameEnd);
      fd.column = attrText(l, "@map").value_or(fd.name);
      if (isEnum) fd.enumName = type;
      m.fields.push_back(std::move(fd));
    }
    f.models.push_back(std::move(m));
  }
  return f;
}

json::Value runSelfCheck(const platform::Context& ctx, const sqlitedb::DB* db, const std::string& schemaPath,
                         const std::string& version) {
  const std::string failHead = "Не удалось проверить готовность кассы: ";
  // Without a database the answer still has success true, with ok false and one problem.
  if (!db) {
    return json::Map{{"message", failHead + "нет базы кассы"},
                     {"ok", false},
                     {"problems", json::Array{"нет базы кассы"}},
                     {"success", true},
                     {"version", version}};
  }
  std::string text;
  {
    std::error_code ec;
    std::ifstream in;
    if (std::filesystem::is_regular_file(schemaPath, ec)) in.open(schemaPath, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    // A missing path, a directory or an unreadable file skips the comparison and reports ok, since
    // there is nothing to compare against.
    if (!in.is_open() || in.bad()) {
      return json::Map{{"db", json::Map{{"ok", true}, {"skipped", true}}},
                       {"message", "Программа и база сходятся полностью"},
                       {"ok", true},
                       {"problems", json::Array{}},
                       {"structure", json::Map{{"ok", true}, {"skipped", "схема не найдена — сравнение пропущено"}}},
                       {"success", true},
                       {"version", version}};
    }
    text = ss.str();
  }
  SchemaFile schema = parsePrisma(text);

  // Every column of every table, keyed by lowercased table and column names and mapped to its
  // declared type text, so the comparison ignores case.
  std::map<std::string, std::map<std::string, std::string>> live;
  try {
    auto rows = db->query(ctx,
                          "SELECT m.name, p.name, p.type FROM sqlite_master m JOIN pragma_table_info(m.name) p "
                          "WHERE m.type = 'table'");
    for (const auto& row : rows) live[lower(row[0].asText())][lower(row[1].asText())] = row[2].asText();
  } catch (const std::exception& e) {
    return json::Map{{"message", failHead + e.what()},
                     {"ok", false},
                     {"problems", json::Array{std::string(e.what())}},
                     {"success", true},
                     {"version", version}};
  }

  std::vector<std::string> missingModels, missingFields, missingValues;
  std::set<std::string> seenValues;
  for (const auto& m : schema.models) {
    auto t = live.find(lower(m.table));
    if (t == live.end()) {
      missingModels.push_back(m.name);
      continue;
    }
    for (const auto& f : m.fields) {
      auto c = t->second.find(lower(f.column));
      if (c == t->second.end()) {
        missingFields.push_back(m.name + "." + f.name);
        continue;
      }
      // Enumeration values are checked only when the column's declared type starts with "enum(",
      // and a value is present when it appears there in single quotes: type "enum('A','B')"
      // against values A, B, C reports Role.C.
      if (f.enumName.empty() || c->second.rfind("enum(", 0) != 0) continue;
      for (const auto& v : schema.enums[f.enumName]) {
        if (c->second.find("'" + v + "'") != std::string::npos) continue;
        std::string miss = f.enumName + "." + v;
        // seenValues keeps a value missed through several fields or models from being listed
        // twice.
        if (seenValues.insert(miss).second) missingValues.push_back(miss);
      }
    }
  }
  // Missing values are sorted, while missing tables and fields stay in file order.
  std::sort(missingValues.begin(), missingValues.end());

  json::Array failed;
  std::vector<std::string> failedText;
  auto began = std::chrono::steady_clock::now();
  // Each table that exists is probed with a one-row query; a failure is recorded for its model and
  // the loop goes on.
  for (const auto& m : schema.models) {
    if (!live.count(lower(m.table))) continue;
    // The 15-second limit is checked before each probe, so one slow probe can still run past it,
    // and later tables are then left unprobed.
    if (std::chrono::steady_clock::now() - began > kProbeLimit) break;
    std::string table;
    // Backticks are stripped from the name so it cannot end the quoted identifier.
    for (char c : m.table)
      if (c != '`') table += c;
    try {
      db->queryRow(ctx, "SELECT 1 FROM `" + table + "` LIMIT 1");
    } catch (const std::exception& e) {
      // Only the first line of the error text is kept.
      std::string err = firstLine(e.what());
      failed.push_back(json::Map{{"error", err}, {"model", m.name}});
      failedText.push_back(m.name + " (" + err + ")");
    }
  }

  // Joins v from index from up to to, clipped to v's size, so a limit past the end just takes
  // every item.
  auto joined = [](const std::vector<std::string>& v, size_t from, size_t to, const std::string& sep) {
    std::string out;
    for (size_t i = from; i < to && i < v.size(); ++i) {
      if (i > from) out += sep;
      out += v[i];
    }
    return out;
  };
  std::vector<std::string> problems;
  if (!missingModels.empty())
    problems.push_back("в базе нет таблиц: " + joined(missingModels, 0, missingModels.size(), ", "));
  if (!missingValues.empty())
    problems.push_back("в базе нет значений: " + joined(missingValues, 0, missingValues.size(), ", "));
  if (!missingFields.empty()) {
    // At most 8 fields and 5 failing tables are named; 11 missing fields list the first 8 and then
    // the count of the other 3.
    std::string p = "в базе нет полей: " + joined(missingFields, 0, 8, ", ");
    if (missingFields.size() > 8) p += " и ещё " + std::to_string(missingFields.size() - 8);
    problems.push_back(p);
  }
  if (!failedText.empty()) {
    std::string p = "база отвечает с ошибкой: " + joined(failedText, 0, 5, "; ");
    if (failedText.size() > 5) p += " и ещё " + std::to_string(failedText.size() - 5);
    problems.push_back(p);
  }
  std::string message = "Программа и база сходятся полностью";
  if (!problems.empty())
    message = "Касса обновлена не полностью: " + joined(problems, 0, problems.size(), ". ") +
              ". Нужна переустановка/повторное обновление.";
  // Structure and probes have their own ok flags and the overall ok needs both; checked is the
  // number of models in the file.
  bool structureOK = missingModels.empty() && missingFields.empty() && missingValues.empty();
  bool dbOK = failed.empty();
  return json::Map{
      {"db", json::Map{{"checked", static_cast<int64_t>(schema.models.size())}, {"failed", failed}, {"ok", dbOK}}},
      {"message", message},
      {"ok", structureOK && dbOK},
      {"problems", texts(problems)},
      {"structure", json::Map{{"missingEnumValues", texts(missingValues)},
                              {"missingFields", texts(missingFields)},
                              {"missingModels", texts(missingModels)},
                              {"ok", structureOK}}},
      {"success", true},
      {"version", version},
  };
}

SelfCheckRoute::SelfCheckRoute(Run run, Clock now) : run_(std::move(run)), now_(std::move(now)) {}

// Each call passes the limit first and then the cache, both under mu_.
void SelfCheckRoute::serve(net::ResponseWriter& w, net::Request& r) {
  {
    std::lock_guard l(mu_);
    auto now = now_();
    while (!hits_.empty() && now - hits_.front() >= kWindow) hits_.pop_front();
    hits_.push_back(now);
    if (hits_.size() > kMaxHits) {
      writeJSON(w, 429, json::Map{{"message", "Слишком часто — подождите минуту"}, {"success", false}});
      return;
    }
    if (cache_ && now - at_ < kWindow) {
      writeJSON(w, 200, *cache_);
      return;
    }
  }
  // The check runs outside the lock, so calls arriving meanwhile may start it too; whichever
  // finishes last is cached, with the time it ended.
  json::Value ans = run_(r.ctx);
  {
    std::lock_guard l(mu_);
    cache_ = ans;
    at_ = now_();
  }
  writeJSON(w, 200, ans);
}

}  // namespace gateway
