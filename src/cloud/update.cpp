// The core's side of the outside update agent: whether updates are
// possible, on and configured; switching them on (the agent set up with
// the cloud's address and an agent key the cloud issues, then its scheduled
// task) and off; starting an update now as a process of its own with its
// progress record; and the two open routes of the update window and the
// progress. The agent is a script installed with the program; on a system
// without it the status says so and the commands are refused.
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog/cloud/ax.h"
#include "catalog/cloudbackup/restoredelta.h"
#include "catalog/cloudbackup/updateagent.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "cloud/backup.h"
#include "cloud/native.h"
#include "cloud/update.h"
#include "json/writejs.h"
#include "mysqldb/ids.h"
#include "platform/files.h"
#include "platform/log.h"

namespace cloud {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kTask = "ZENK-POS-AutoUpdate";
constexpr const char* kNoScript = "Файлы обновлений доступны только в установленной программе";

const json::Value& at(const json::Value& v, std::string_view k) { return v[k]; }

// The script's presence at this path is the only test of whether updates are supported; status,
// enable and updateNow all check it first.
std::string scriptPath(CloudNative& a) {
  return (fs::path(a.cfg().InstallPath) / "scripts" / "store-agent-native.ps1").string();
}
// Three files live here: store-agent.json, whose presence means "configured"; agent.log, tailed
// for the status; and update-progress.json, written by writeProgress and read by the progress
// route.
fs::path dataFile(CloudNative& a, const char* name) { return fs::path(a.cfg().DataDir) / name; }

// The error_code overload makes a path that cannot be checked count as absent rather than throw.
bool fileThere(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Both sides are lowered with jsLower, so the match ignores case. For example, stderr "ERROR:
// Access is denied." contains "access is denied" and returns true. Callers use it to sort tool
// error text in Russian or English into kinds.
bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  const std::string low = catalog::jsLower(text);
  for (const char* w : words)
    if (low.find(catalog::jsLower(w)) != std::string::npos) return true;
  return false;
}

// Returns "" when the file cannot be opened, and the progress route then treats the empty text as
// no record.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the script in -Setup mode with the cloud URL and key, with a 120 s limit; enable and
// updateNow both call it before anything else touches the agent.
catalog::RunResult setup(CloudNative& a, const platform::Context& ctx, const std::string& url, const std::string& key) {
  // The agent reads its key on its own command line.
  return catalog::run(ctx, milliseconds(120000), "powershell.exe",
                      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", scriptPath(a), "-Setup", "-Url", url, "-Key",
                       key});
}

}  // namespace

// The four fields are worked out on their own. enabled only means schtasks found a task named
// kTask, so it can be true while supported is false. reason is null whenever the script exists.
// log holds the last 12 lines of agent.log.
json::Value autoUpdateStatus(CloudNative& a, const platform::Context& ctx) {
  const bool supported = fileThere(scriptPath(a));
  const bool enabled = catalog::run(ctx, milliseconds(20000), "schtasks.exe", {"/Query", "/TN", kTask}).ok;
  json::Array log;
  for (auto& l : tailAgentLog(a, 12)) log.emplace_back(std::move(l));
  return json::Map{{"supported", supported},
                   {"reason", supported ? json::Value() : json::Value(kNoScript)},
                   {"enabled", enabled},
                   {"configured", fileThere(dataFile(a, "store-agent.json"))},
                   {"log", std::move(log)}};
}

// Reads the whole log and keeps its last n lines; a missing or unopenable log gives an empty list.
std::vector<std::string> tailAgentLog(CloudNative& a, size_t n) {
  std::ifstream in(dataFile(a, "agent.log"), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return catalog::tailLines(ss.str(), n);
}

std::pair<catalog::CloudCfg, std::string> selfAgentKey(CloudNative& a, const platform::Context& ctx,
                                                       const std::string& branch) {
  // Needs the branch to be cloud-configured; otherwise the request fails with 500 before any
  // network call.
  catalog::CloudCfg c = a.config(ctx, branch).first;
  if (!c.configured) throw catalog::HttpError(500, "Сначала подключите магазин к облаку");
  net::Headers h;
  h.set("Content-Type", "application/json");
  h.set("x-store-key", c.storeKey);
  catalog::FetchResult r;
  try {
    // POST with no body and a 15 s limit, authenticated by the store key header. Any exception
    // from the fetch is turned into a 500 carrying its own message.
    r = catalog::fetchJSON(ctx, "POST", c.url + "/api/agent/self-agent-key", h, nullptr, milliseconds(15000));
  } catch (const std::exception& e) {
    throw catalog::HttpError(500, e.what());
  }
  const std::string key = catalog::jsOrEmpty(at(at(r.obj, "data"), "agentKey"));
  // Both a 2xx status and a non-empty data.agentKey are needed. A 200 without a key still fails,
  // using the cloud's "message" when it is truthy, otherwise the fixed text.
  if (r.status >= 200 && r.status <= 299 && !key.empty()) return {c, key};
  const json::Value& msg = at(r.obj, "message");
  throw catalog::HttpError(500, catalog::truthy(msg) ? catalog::valueText(msg) : "Облако не выдало ключ обновлений");
}

// Steps run in order: script check, key from the cloud, -Setup, then -InstallTask. The task is
// only installed once setup has succeeded, so a failed setup leaves no new task behind. On success
// it returns a fresh status rather than its own summary.
json::Value autoUpdateEnable(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  if (!fileThere(scriptPath(a))) throw catalog::HttpError(500, kNoScript);
  auto [c, key] = selfAgentKey(a, ctx, branch);
  catalog::RunResult s = setup(a, ctx, c.url, key);
  if (!s.ok) throw catalog::HttpError(500, "Не удалось сохранить настройку обновлений: " + catalog::jsSlice(s.err, 200));
  catalog::RunResult t = catalog::run(ctx, milliseconds(120000), "powershell.exe",
                                      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", scriptPath(a), "-InstallTask"});
  if (t.ok) {
    platform::logLine("[ОБНОВЛЕНИЯ] автообновления включены (проверка каждые 15 минут)");
    return autoUpdateStatus(a, ctx);
  }
  // Access denial is answered with 400 and guidance about running the installed program. Every
  // other task failure is a 500 with the first 200 characters of stderr.
  if (containsAny(t.err, {"отказано в доступе", "access is denied", "denied"}))
    throw catalog::HttpError(400,
                             "Включить обновления может только программа, установленная в магазине: ей нужны права на "
                             "этом компьютере. Если программа сейчас запущена вручную — закройте её и запустите "
                             "установленную версию, тогда переключатель заработает.");
  throw catalog::HttpError(500, "Не удалось создать задание обновлений: " + catalog::jsSlice(t.err, 200));
}

json::Value autoUpdateDisable(CloudNative& a, const platform::Context& ctx) {
  // /F deletes without asking. A failure whose stderr or stdout says the task was not found
  // (Russian or English wording) is accepted, so disabling twice still succeeds and returns the
  // status.
  catalog::RunResult r = catalog::run(ctx, milliseconds(20000), "schtasks.exe", {"/Delete", "/TN", kTask, "/F"});
  if (!r.ok && !containsAny(r.err + " " + r.out,
                            {"не найден", "не найдено", "не удается найти", "не удаётся найти", "не удалось найти",
                             "не существует", "cannot find", "does not exist", "the system cannot find"}))
    throw catalog::HttpError(500, "Не удалось снять задание: " + catalog::jsSlice(r.err, 200));
  platform::logLine("[ОБНОВЛЕНИЯ] автообновления выключены");
  return autoUpdateStatus(a, ctx);
}

// Returns without writing or logging whenever makeDirs yields a truthy result. Each call replaces
// the whole file, so only the latest stage survives. runId and the current time come first, then
// the patch keys in their order.
void writeProgress(CloudNative& a, const std::string& runId, const json::Object& patch) {
  if (platform::makeDirs(a.cfg().DataDir, 0755)) return;
  json::Object rec{{"runId", runId}, {"at", mysqldb::JSTime(a.now())}};
  for (const auto& kv : patch) rec.append(kv.K, kv.V);
  std::string text;
  json::writeJSJSON(text, json::Value(std::move(rec)));
  const std::string path = dataFile(a, "update-progress.json").string();
  if (auto ec = platform::writeFile(path, text, 0644))
    platform::logf("[ОБНОВЛЕНИЕ] не удалось записать прогресс: {}", ec.message());
}

// The agent key and setup are refreshed on every manual update.
json::Value updateNow(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  const std::string script = scriptPath(a);
  if (!fileThere(script)) throw catalog::HttpError(500, "Обновление доступно только в установленной программе");
  const bool configured = fileThere(dataFile(a, "store-agent.json"));
  std::string refreshErr;
  try {
    auto [c, key] = selfAgentKey(a, ctx, branch);
    catalog::RunResult s = setup(a, ctx, c.url, key);
    if (!s.ok) refreshErr = "Не удалось сохранить настройку обновлений: " + catalog::jsSlice(s.err, 200);
  } catch (const std::exception& e) {
    refreshErr = e.what();
  }
  // A failed refresh is only fatal when no store-agent.json existed before the attempt. Otherwise
  // it is logged and the saved configuration is used.
  if (!refreshErr.empty()) {
    if (!configured) throw catalog::HttpError(500, refreshErr);
    platform::logf("[ОБНОВЛЕНИЕ] ключ агента не обновился ({}) — использую сохранённый", refreshErr);
  }
  // The run id tags the progress record and is handed to the script as -RunId.
  const std::string runId = catalog::newRunID(a.now());
  // This record is written before the launch, so the progress route has something to show at once.
  writeProgress(a, runId,
                json::Object{{"stage", "prepare"}, {"percent", 1}, {"message", "запуск обновления"}, {"state", "running"}});
  std::string line = "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" + script + "\" -Force -RunId \"" +
                     runId + "\"";
  std::string quoted;
  // The command line goes inside a PowerShell single-quoted string, so each ' is doubled. For
  // example, a path containing O'Neil becomes O''Neil.
  for (char ch : line) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  // Win32_Process Create starts the update as a separate process, so run returns once Create has
  // answered rather than waiting for the update. A non-zero ReturnValue is thrown so run reports
  // failure; on success the "pid=N" output is what gets logged.
  const std::string command =
      "$r=Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine='" + quoted + "'};" +
      " if($r.ReturnValue -ne 0){ throw \"не удалось запустить процесс обновления (код $($r.ReturnValue))\" };" +
      " Write-Output \"pid=$($r.ProcessId)\"";
  catalog::RunResult r = catalog::run(ctx, milliseconds(120000), "powershell.exe",
                                      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command});
  if (r.ok) {
    platform::logf("[ОБНОВЛЕНИЕ] запущено вручную (процесс {}, метка {})", catalog::jsTrim(r.out), runId);
    return json::Map{{"started", true}, {"via", "process"}, {"runId", runId}};
  }
  // The record is marked failed, with up to 300 characters of the error, before throwing, so the
  // progress route shows the failure too.
  writeProgress(a, runId,
                json::Object{{"stage", "prepare"},
                             {"percent", 1},
                             {"state", "failed"},
                             {"message", "не удалось запустить обновление: " + catalog::jsSlice(r.err, 300)}});
  // Both launch failures answer 400; only the wording differs for a denial.
  if (containsAny(r.err, {"отказано в доступе", "access is denied", "denied", "unauthorizedaccess"}))
    throw catalog::HttpError(400,
                             "Недостаточно прав, чтобы запустить обновление. В установленной программе кнопка работает "
                             "сразу (программа запущена как служба Windows).");
  throw catalog::HttpError(400, "Не удалось запустить обновление: " + catalog::jsSlice(r.err, 200));
}

json::Value canInstallUpdate(CloudNative& a, const platform::Context& ctx) {
  // Built-in defaults are read first and settings rows then override them. Because the rows are
  // ordered by id, a later duplicate key wins.
  std::map<std::string, json::Value> vals;
  try {
    for (const auto& [k, raw] : catalog::defaults(a.products(), ctx))
      if (k == "update.only_in_window" || k == "update.window_from" || k == "update.window_to")
        vals[k] = json::tryParse(raw).value_or(json::Value());
  } catch (const std::exception&) {
    // no built-in defaults
  }
  // A NULL value becomes JSON null; any other text goes to jsonField as raw JSON.
  for (const auto& row : a.products().db().query(ctx,
                                                 "SELECT `key`, value FROM settings WHERE `key` IN "
                                                 "('update.only_in_window', 'update.window_from', 'update.window_to') "
                                                 "ORDER BY id"))
    vals[row[0].asText()] = catalog::jsonField(row[1].isNull() ? json::Value() : json::Value::raw(row[1].asText()));
  // Missing keys print as "undefined" and nulls as "null" inside the window text. With neither
  // bound set, the window reads "undefined–undefined".
  auto text = [&](const char* k) -> std::string {
    auto it = vals.find(k);
    if (it == vals.end()) return "undefined";
    if (it->second.isNull()) return "null";
    return catalog::valueText(it->second);
  };
  const std::string window = text("update.window_from") + "\u2013" + text("update.window_to");
  auto get = [&](const char* k) {
    auto it = vals.find(k);
    return it == vals.end() ? json::Value() : it->second;
  };
  const auto from = catalog::toMinutes(get("update.window_from")), to = catalog::toMinutes(get("update.window_to"));
  const auto now = a.now();
  // Only open sales created in the last 30 minutes defer the update; older open sales do not block
  // it.
  auto row = a.products().db().queryRow(ctx, "SELECT COUNT(*) FROM sales WHERE status = 'open' AND created_at >= ?",
                                        now - std::chrono::minutes(30));
  const int64_t open = row && row->size() ? (*row)[0].asInt() : 0;
  if (open > 0)
    return json::Map{{"allowed", false},
                     {"reason", "на кассе идёт продажа (открытых чеков: " + std::to_string(open) +
                                    ") — обновление отложено"},
                     {"window", window}};
  const json::Value only = get("update.only_in_window");
  // Only an explicit boolean false turns the window check off; absent, null or any other value
  // keeps it on. The check is also skipped unless both bounds parse and differ.
  if (!(only.isBool() && !only.asBool()) && from && to && *from != *to) {
    const time_t tt = std::chrono::system_clock::to_time_t(now);
    struct tm lt {};
    localtime_r(&tt, &lt);
    const int m = lt.tm_hour * 60 + lt.tm_min;
    // When from is after to, the window wraps past midnight. With from=1320 (22:00) and to=360
    // (06:00), m=1380 is inside and m=600 is outside. The end is exclusive in both cases.
    const bool inside = *from < *to ? (m >= *from && m < *to) : (m >= *from || m < *to);
    if (!inside)
      return json::Map{{"allowed", false},
                       {"reason", "сейчас рабочее время, обновления ставятся в " + window},
                       {"window", window}};
  }
  return json::Map{{"allowed", true}, {"reason", "можно обновляться"}, {"window", window}};
}

// Always answers 200 with success true. A failed check answers allowed true with the error as
// reason, so an error never holds an update back.
void UpdateStatus(CloudNative& a, net::ResponseWriter& w, net::Request& r) {
  json::Value ans;
  try {
    ans = canInstallUpdate(a, r.ctx);
    ans["success"] = true;
  } catch (const std::exception& e) {
    ans = json::Map{{"success", true}, {"allowed", true}, {"reason", std::string("проверка не удалась: ") + e.what()}};
  }
  catalog::writeJSON(w, 200, ans);
}

void UpdateProgress(CloudNative& a, net::ResponseWriter& w, net::Request&) {
  std::string text = readText(dataFile(a, "update-progress.json"));
  // A leading UTF-8 byte-order mark is stripped before parsing.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  json::ParseOptions po;
  po.objects = json::Objects::Ordered;
  auto v = json::tryParse(text, po);
  json::Value progress;
  // The progress is null when the file is missing, unparsable or not an object, when it has no
  // parsable "at", or when the record is an hour old or more.
  if (v && v->isAnyObject()) {
    auto t = catalog::jsDate(at(*v, "at"));
    if (t && a.now() - *t < std::chrono::hours(1)) progress = *v;
  }
  catalog::writeJSON(w, 200, json::Map{{"success", true}, {"progress", progress}});
}

void installUpdate(CloudNative& a) {
  // The slots hold only a weak reference, so they do not keep the agent alive; once it is gone
  // each call fails with 503.
  std::weak_ptr<CloudNative> self = a.weak_from_this();
  auto agent = [self] {
    auto ag = self.lock();
    if (!ag) throw catalog::HttpError(503, "облачный агент остановлен");
    return ag;
  };
  a.slots().opAutoUpdateStatus = [agent](const platform::Context& ctx, const std::string&, const json::Value&) {
    return autoUpdateStatus(*agent(), ctx);
  };
  a.slots().opAutoUpdateSet = [agent](const platform::Context& ctx, const std::string& branch, const json::Value& b) {
    // Only an exact boolean true in "on" enables; a missing key, a string or any other value
    // disables.
    return b["on"] == json::Value(true) ? autoUpdateEnable(*agent(), ctx, branch) : autoUpdateDisable(*agent(), ctx);
  };
  a.slots().opUpdateNow = [agent](const platform::Context& ctx, const std::string& branch, const json::Value&) {
    return updateNow(*agent(), ctx, branch);
  };
}

net::Handler updateStatusHandler(std::shared_ptr<CloudNative> a) {
  // Unlike the slots, these handlers capture a shared pointer and keep the agent alive as long as
  // the route exists.
  return [a](net::ResponseWriter& w, net::Request& r) { UpdateStatus(*a, w, r); };
}

net::Handler updateProgressHandler(std::shared_ptr<CloudNative> a) {
  return [a](net::ResponseWriter& w, net::Request& r) { UpdateProgress(*a, w, r); };
}

}  // namespace cloud
