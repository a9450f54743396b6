// The tasks after an accepted heartbeat: the local HTTPS certificate
// renewal, the report of a failed update run, and the upload of collected
// errors. None changes the heartbeat's result; each ends quietly.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "platform/log.h"

namespace cloud {

namespace {

// The time limit for each call to the cloud made here.
constexpr auto kFollowUpCall = std::chrono::seconds(15);
// At most this many error rows go in one upload. The rest wait for later heartbeats.
constexpr size_t kErrorBatch = 50;

// Compares by serialized text. A value that fails to marshal counts as different, so the
// certificate is fetched again.
bool sameJSON(const json::Value& a, const json::Value& b) {
  try {
    return json::marshal(a) == json::marshal(b);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void CloudNative::applyLocalCert(const platform::Context& ctx, const catalog::CloudCfg& c, const json::Value& certV) {
  // Nothing happens when the heartbeat offers no certificate version or when either hook is unset.
  if (!catalog::truthy(certV) || !cfg_.CertInfo || !cfg_.CertApply) return;
  try {
    json::Value info = cfg_.CertInfo();
    const json::Value* have = info.isAnyObject() ? info.get("version") : nullptr;
    // A missing installed version compares as null, so any offered version causes a fetch.
    if (sameJSON(have ? *have : json::Value(), certV)) return;
    net::Headers h;
    h.set("x-store-key", c.storeKey);
    catalog::FetchResult r;
    try {
      r = catalog::fetchJSON(ctx, "GET", c.url + "/api/agent/local-cert", h, nullptr, kFollowUpCall);
    } catch (const std::exception& e) {
      platform::logf("[CLOUD] сертификат локального HTTPS не обновился: {}", e.what());
      return;
    }
    // A non-2xx answer, or one whose success is false, ends the task without a log line.
    if (r.status < 200 || r.status > 299 || !catalog::truthy(r.obj["success"])) return;
    const json::Value& d = r.obj["data"];
    // Both the certificate and the key must be non-empty strings. The version and notAfter values
    // go to CertApply as they came, and a zone that is not a string passes as empty.
    if (!d.isAnyObject() || !d["cert"].isString() || d["cert"].asString().empty() || !d["key"].isString() ||
        d["key"].asString().empty())
      return;
    try {
      cfg_.CertApply(d["cert"].asString(), d["key"].asString(), d["version"],
                     d["zone"].isString() ? d["zone"].asString() : std::string(), d["notAfter"]);
    } catch (const std::exception& e) {
      platform::logf("[CLOUD] сертификат локального HTTPS не обновился: {}", e.what());
    }
  } catch (const std::exception& e) {
    platform::logf("[CLOUD] сертификат локального HTTPS не обновился: {}", e.what());
  }
}

void CloudNative::reportUpdateFailure(const platform::Context& ctx) {
  std::ifstream in(std::filesystem::path(cfg_.DataDir) / "update-progress.json", std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Strips a UTF-8 byte order mark, which would otherwise make the JSON parse fail.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  auto v = json::tryParse(text);
  if (!v || !v->isAnyObject()) return;
  const json::Value& f = *v;
  if (!(f["state"] == json::Value("failed"))) return;
  // A run is identified by runId, otherwise by at, otherwise by startedAt.
  std::string run = catalog::jsOrEmpty(catalog::truthy(f["runId"]) ? f["runId"]
                                       : catalog::truthy(f["at"])  ? f["at"]
                                                                   : f["startedAt"]);
  {
    std::lock_guard l(mu_);
    // A run that was already reported is skipped, so each identified failed run is recorded once
    // per process. A run with no identifier is recorded again on every heartbeat, and its row's
    // count grows.
    if (!run.empty() && run == lastFailedRun_) return;
    lastFailedRun_ = run;
  }
  // The reason is the message, otherwise the stage, otherwise a fixed text.
  std::string why = catalog::truthy(f["message"]) ? catalog::jsAnyString(f["message"])
                    : catalog::truthy(f["stage"]) ? catalog::jsAnyString(f["stage"])
                                                  : std::string("без описания");
  json::Object context;
  context.append("stage", catalog::truthy(f["stage"]) ? f["stage"] : json::Value());
  // percent is read with get, so a present 0 is kept. stage and version go through truthy and turn
  // into null when they are 0 or "".
  const json::Value* pct = f.get("percent");
  context.append("percent", pct ? *pct : json::Value());
  context.append("runId", run.empty() ? json::Value() : json::Value(run));
  context.append("version", catalog::truthy(f["version"])         ? f["version"]
                            : catalog::truthy(f["targetVersion"]) ? f["targetVersion"]
                                                                  : json::Value());
  ErrRecord rec;
  rec.source = "agent";
  rec.route = "update";
  rec.code = "update.failed";
  rec.message = "Обновление не установилось: " + why;
  rec.context = json::Value(std::move(context));
  recordError(ctx, rec);
}

void CloudNative::sendErrors(const platform::Context& ctx, const catalog::CloudCfg& c) {
  std::vector<json::Object> rows;
  try {
    // Takes the oldest unsent rows first, by last_at and then id, so a row updated recently waits
    // behind older ones. A failed read ends the upload quietly.
    rows = catalog::prismaFind(ctx, p_->db(), "ErrorLog", "sent_at IS NULL",
                               "ORDER BY last_at ASC, id ASC LIMIT " + std::to_string(kErrorBatch), true, {});
  } catch (const std::exception&) {
    return;
  }
  if (rows.empty()) return;
  json::Array items;
  std::vector<sqlitedb::Arg> ids;
  for (const auto& r : rows) {
    json::Object o;
    // A member missing from a row is sent as null, so every item carries the same members.
    auto put = [&](const char* k) {
      const json::Value* v = r.get(k);
      o.append(k, v ? *v : json::Value());
    };
    for (const char* k : {"fingerprint", "source", "code", "message", "stack", "route", "method", "status",
                          "appVersion", "count", "firstAt", "lastAt"})
      put(k);
    const json::Value* ctxv = r.get("context");
    o.append("context", ctxv && catalog::truthy(*ctxv) ? *ctxv : json::Value());
    items.push_back(std::move(o));
    const json::Value* id = r.get("id");
    // An id that is not a string is kept as an empty string, which matches no row, so the indexes
    // still line up with the items.
    ids.emplace_back(id && id->isString() ? id->asString() : std::string());
  }
  json::Value body = json::Map{{"errors", std::move(items)}};
  net::Headers h;
  h.set("Content-Type", "application/json");
  h.set("x-store-key", c.storeKey);
  catalog::FetchResult r;
  try {
    r = catalog::fetchJSON(ctx, "POST", c.url + "/api/agent/errors", h, &body, kFollowUpCall);
  } catch (const std::exception&) {
    return;
  }
  // Only a 2xx answer marks the rows sent. Any other answer leaves them for the next heartbeat.
  if (r.status < 200 || r.status > 299) return;
  std::string sql = "UPDATE error_logs SET sent_at = UTC_TIMESTAMP(3) WHERE id IN (";
  // One placeholder per row: 3 rows give "IN (?,?,?)". rows is not empty at this point, so the
  // list is never "()".
  for (size_t i = 0; i < ids.size(); i++) sql += i ? ",?" : "?";
  sql += ")";
  try {
    p_->db().execv(ctx, sql, ids);
  } catch (const std::exception&) {
    // they go again with a later heartbeat
  }
}

}  // namespace cloud
