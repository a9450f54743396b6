/*
 * Scripts two fake terminal servers. FakeHalyk routes every "POST /" to reply(), which picks the
 * answer by the body's "task" field: a queued one-off reply first, then the standing reply, then a
 * generic unknown-task error. FakeVarad answers every path through its fallback script. Its token
 * counter, one-shot 401 counts and status sequence live under mu_, which the setters share with
 * the server's handler thread.
 */
#include "fakes/fake_terminal.h"

#include <atomic>
#include <filesystem>

#include "net/certs.h"

namespace fakes {

namespace {
// Each call writes a new certificate and key pair. The process id and a counter shared across
// threads keep names apart between parallel test processes and repeated instances, as in
// "fake-term-512-3.crt". An empty dir means the system temp directory.
std::pair<std::string, std::string> newCert(const std::string& dir) {
  static std::atomic<int> n{0};
  std::string base = (dir.empty() ? std::filesystem::temp_directory_path().string() : dir) + "/fake-term-" +
                     std::to_string(::getpid()) + "-" + std::to_string(++n);
  nettest::makeCertificate(base + ".crt", base + ".key");
  return {base + ".crt", base + ".key"};
}
}  // namespace

FakeHalyk::FakeHalyk(bool tls, const std::string& certDir) {
  if (tls) {
    auto [c, k] = newCert(certDir);
    srv_ = std::make_unique<FakeServer>(c, k);
  } else {
    srv_ = std::make_unique<FakeServer>();
  }
  // Standing defaults, so a test that scripts nothing still gets a successful answer for these
  // four tasks; answer() and silence() overwrite them.
  standing_["echo"] = Reply::json(200, R"({"result":0,"terminalId":"777001","msg":"OK"})");
  standing_["preResp"] = Reply::json(200, R"({"result":0,"tagRRN":"100000000001","amount":"10,00","dateTime":"d0"})");
  standing_["settle"] = Reply::json(200, R"({"result":0,"receiptInfo":"Z-отчёт","terminalId":"777001"})");
  standing_["refund"] = Reply::json(200, R"({"result":0,"tagRRN":"REF1"})");
  // Only "POST /" is scripted here; any other method or path gets the server's default reply.
  srv_->on("POST /", [this](const Recorded& r) { return reply(r); });
}

void FakeHalyk::answer(const std::string& task, const std::string& json) {
  std::lock_guard l(mu_);
  standing_[task] = Reply::json(200, json);
}

void FakeHalyk::once(const std::string& task, Reply r) {
  std::lock_guard l(mu_);
  once_[task].push_back(std::move(r));
}

// The silence is stored as the standing reply, so every later request for the task is held and
// dropped, not just the next one.
void FakeHalyk::silence(const std::string& task, std::chrono::milliseconds hold) {
  Reply r = Reply::dropped();
  r.delay = hold;
  std::lock_guard l(mu_);
  standing_[task] = r;
}

Reply FakeHalyk::reply(const Recorded& r) {
  auto v = json::tryParse(r.body);
  // A body that is not an object with a string "task" gives the empty task. That falls through to
  // the unknown-task reply unless something is scripted under "".
  std::string task = v && v->isAnyObject() && v->get("task") && v->get("task")->isString() ? v->get("task")->asString() : "";
  std::lock_guard l(mu_);
  // One-off replies are used first in, first out. An emptied queue keeps its map entry but is
  // skipped.
  if (auto it = once_.find(task); it != once_.end() && !it->second.empty()) {
    Reply out = it->second.front();
    it->second.pop_front();
    return out;
  }
  if (auto it = standing_.find(task); it != standing_.end()) return it->second;
  return Reply::json(200, R"({"result":-1,"msg":"unknown task"})");
}

std::vector<json::Value> FakeHalyk::bodies() const {
  std::vector<json::Value> out;
  json::ParseOptions o;
  o.objects = json::Objects::Ordered;
  for (const auto& r : srv_->requests("POST /"))
    if (auto v = json::tryParse(r.body, o)) out.push_back(*v);
  return out;
}

std::vector<json::Value> FakeHalyk::bodies(const std::string& task) const {
  std::vector<json::Value> out;
  for (auto& b : bodies())
    if (b.get("task") && b.get("task")->isString() && b.get("task")->asString() == task) out.push_back(b);
  return out;
}

FakeVarad::FakeVarad(const std::string& host, bool tls, const std::string& certDir) : host_(host) {
  FakeServer::At at;
  at.addr = host + ":8080";
  // std::tie assigns both paths from the pair. Without tls both stay empty, so the server listens
  // on plain HTTP.
  if (tls) std::tie(at.certPemPath, at.keyPemPath) = newCert(certDir);
  srv_ = std::make_unique<FakeServer>(at);
  srv_->otherwise([this](const Recorded& r) { return reply(r); });
}

void FakeVarad::expiry(const std::string& e) {
  std::lock_guard l(mu_);
  expiry_ = e;
}
void FakeVarad::unauthorizedOnce(const std::string& path) {
  std::lock_guard l(mu_);
  unauthorized_[path]++;
}
void FakeVarad::statuses(std::vector<std::string> s) {
  std::lock_guard l(mu_);
  statuses_ = std::move(s);
  statusAt_ = 0;
}
void FakeVarad::actualize(const std::string& d) {
  std::lock_guard l(mu_);
  actualize_ = d;
}
void FakeVarad::payment(const std::string& j) {
  std::lock_guard l(mu_);
  payment_ = j;
}
void FakeVarad::deviceInfo(const std::string& d) {
  std::lock_guard l(mu_);
  deviceInfo_ = d;
}

std::vector<Recorded> FakeVarad::requests(const std::string& path) const { return srv_->requests("GET " + path); }

Reply FakeVarad::reply(const Recorded& r) {
  std::lock_guard l(mu_);
  // Counts are keyed by path without its query, and each 401 takes one off the count. Two
  // unauthorizedOnce() calls therefore give two 401s. This check runs before any other routing,
  // unknown paths included.
  if (auto it = unauthorized_.find(r.path); it != unauthorized_.end() && it->second > 0) {
    it->second--;
    return Reply::json(401, R"({"statusCode":401,"errorText":"Unauthorized"})");
  }
  auto ok = [](const std::string& data) { return Reply::json(200, R"({"statusCode":0,"data":)" + data + "}"); };
  if (r.path == "/v2/register" || r.path == "/v2/revoke") {
    ++issued_;
    // Register and revoke share one counter: the first call gives "tok1"/"ref1", the next
    // "tok2"/"ref2".
    std::string t = "tok" + std::to_string(issued_);
    // With no expiry set, the expirationDate field is left out entirely.
    std::string exp = expiry_.empty() ? "" : R"(,"expirationDate":")" + expiry_ + "\"";
    return ok(R"({"accessToken":")" + t + R"(","refreshToken":"ref)" + std::to_string(issued_) + "\"" + exp + "}");
  }
  if (r.path == "/v2/deviceinfo") return ok(deviceInfo_);
  // These two paths return payment_ as it stands, without the "data" envelope the other paths add.
  if (r.path == "/v2/payment" || r.path == "/v2/refund") return Reply::json(200, payment_);
  if (r.path == "/v2/status") {
    if (statuses_.empty()) return ok(R"({"status":"wait"})");
    // The index is clamped to the last entry: with ["a","b"], successive calls give a, b, b, b.
    std::string d = statuses_[std::min(statusAt_, statuses_.size() - 1)];
    ++statusAt_;
    return ok(d);
  }
  if (r.path == "/v2/actualize") return ok(actualize_);
  return Reply::json(404, R"({"statusCode":404,"errorText":"not found"})");
}

}  // namespace fakes
