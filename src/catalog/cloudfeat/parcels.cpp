// Parcel addresses in the cloud's address book, the clients made from them,
// the parcel link of the shop page and the post offices of a city.
#include "catalog/cloudfeat/parcels.h"

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/cloud/exchange.h"
#include "catalog/cloudfeat/feat.h"
#include "catalog/cloudfeat/pick.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/product/productlist.h"
#include "catalog/product/productsearch.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/client.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Fallback message for any cloud failure that brings no message of its own; postLinkFor and
// agentFail fall back to it.
constexpr std::string_view kDown = "Облако недоступно";
// Answer text when the parcel points request cannot be built or gets no answer, and when a failed
// answer has no message.
constexpr std::string_view kNoPost = "Казпочта не ответила — впишите индекс сами";
// A cached parcel link is reused for 600 s (10 minutes) after it was stored, measured on the
// steady clock.
constexpr auto kLinkFresh = std::chrono::seconds(600);
// Bound on the whole exchange with the shop page's points endpoint.
constexpr auto kPointsLimit = std::chrono::seconds(15);
// Largest answer body the points exchange reads.
constexpr size_t kPointsCap = 5242880;  // 5 MiB

// One cached result of the bio call: the parcel-form link, the profile address and the time it was
// stored, which is compared with kLinkFresh.
struct PostLink {
  std::string link, instagram;
  std::chrono::steady_clock::time_point at;
};

// Keyed by branch and cloud address, so a store moved to another cloud
// asks the new one at once.
std::mutex postLinkMu;
// Guarded by postLinkMu. Only results with a non-empty link are stored, and entries are only
// overwritten, never erased.
std::map<std::string, PostLink> postLinkCache;

// Rebuilds the text from the pieces jsWords returns, with exactly one space between neighbours and
// none at either end.
std::string joinedWords(std::string_view s) {
  std::string out;
  for (const auto& w : jsWords(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Only s is lower-cased, so p must already be lower case. A string shorter than the prefix never
// matches.
bool prefixNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

}  // namespace

std::string instagramURL(std::string_view raw) {
  std::string h = jsTrim(raw);
  std::string_view s = h;
  if (!s.empty() && s.front() == '@') s.remove_prefix(1);
  // Only the first scheme that matches is handled. After it the loop stops whether or not the
  // instagram host follows.
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!prefixNoCase(s, scheme)) continue;
    std::string_view rest = s.substr(scheme.size());
    if (prefixNoCase(rest, "www.")) rest.remove_prefix(4);
    // 14 is the length of "instagram.com/". An address on any other host keeps its scheme and is
    // rejected below.
    if (prefixNoCase(rest, "instagram.com/")) s = rest.substr(14);
    break;
  }
  // With none of '/', '?' or '#' present, find_first_of gives npos and the whole string is kept.
  s = s.substr(0, s.find_first_of("/?#"));
  // A handle must be 1 to 30 characters long, made only of letters, digits, '.' and '_'.
  if (s.empty() || s.size() > 30) return "";
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_')) return "";
  return "https://instagram.com/" + std::string(s);
}

// Three passes. The first collects valid phones in address order. The second finds which of them
// are already retail clients with one query and inserts the rest. The third fills missing names of
// the clients that were found.
void addPostClients(Products& p, const platform::Context& ctx, const std::string& branch, const json::Array& addresses) {
  std::vector<std::string> phones;
  std::map<std::string, std::string> names;  // phone → name ("" for none)
  for (const auto& a : addresses) {
    if (!a.isAnyObject()) continue;
    const json::Value* ph = a.get("phone");
    std::string phone = normalizePhone(ph ? jsAnyString(*ph) : std::string());
    // The names map doubles as the duplicate check. For two addresses with "77011234567", the
    // second is skipped along with its name.
    if (phone.size() != 11 || phone[0] != '7' || names.count(phone)) continue;
    const json::Value* nm = a.get("name");
    // A missing or null name is kept as "". Other names have their whitespace collapsed and are
    // cut to 120 characters.
    std::string name = nm && !nm->isNull() ? jsSlice(joinedWords(jsAnyString(*nm)), 120) : std::string();
    phones.push_back(phone);
    names[phone] = name;
  }
  // Without this return the query below would get an empty IN list.
  if (phones.empty()) return;
  // The branch comes first and then the phones in the same order as the placeholders. marks must
  // yield one placeholder per phone.
  std::vector<sqlitedb::Arg> args{sqlitedb::Arg(branch)};
  for (const auto& ph : phones) args.emplace_back(ph);
  auto rows = p.db().queryv(ctx,
                            "SELECT id, phone, name FROM clients WHERE branch_id = ? AND is_partner = 0 AND phone IN (" +
                                marks(phones.size()) + ")",
                            args);
  // Partner clients are excluded by the query, so a partner's phone is treated as new below.
  std::set<std::string> known;
  for (const auto& row : rows) known.insert(row["phone"].asText());
  std::vector<std::string> fresh;
  for (const auto& ph : phones)
    if (!known.count(ph)) fresh.push_back(ph);
  if (!fresh.empty()) {
    // The discount of the tier with the lowest amount_from. Without any tier, new clients get 0.
    auto tier = p.db().query(ctx,
                             "SELECT discount_percent FROM loyalty_tiers WHERE branch_id = ? ORDER BY amount_from ASC "
                             "LIMIT 1",
                             branch);
    std::string discount = decimalArg(tier.empty() ? 0.0 : tier[0][0].asDouble());
    // INSERT IGNORE makes MySQL skip a row that collides on a unique key instead of failing the
    // statement. Each insert is a separate statement, so earlier ones stay if a later one throws.
    for (const auto& ph : fresh)
      p.db().exec(ctx,
                  "INSERT IGNORE INTO clients (id, branch_id, phone, name, discount_percent, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                  mysqldb::NewID(), branch, ph, nullable(names[ph]), discount);
  }
  // A stored name is never replaced. Only a null or empty one is filled, and only when the address
  // carried a name.
  for (const auto& row : rows) {
    const std::string& name = names[row["phone"].asText()];
    if (!row["name"].isNull() && !row["name"].asText().empty()) continue;
    if (name.empty()) continue;
    p.db().exec(ctx, "UPDATE clients SET name = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", name,
                row["id"].asText());
  }
}

// Searches the cloud's address book with q trimmed and cut to 40 characters. It then starts a
// background warm-up, turns the returned addresses into clients and answers the cloud's list.
void cloudPostAddresses(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  // A query string expressQuery cannot read is thrown to the caller as ErrUnsupported.
  if (!q) throw ErrUnsupported();
  json::Value sent = json::Map{{"q", jsSlice(jsTrim(qv(*q, "q")), 40)}};
  AgentResp a;
  try {
    a = agentCloudCall(p, r.ctx, u.BranchID, "POST", "/api/agent/post-addresses", &sent);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  // The 404 test comes before the general range test so that this case gets its own message.
  if (a.status == 404) return bad(w, 502, "Облако пока не принимает адреса Казпочты — ждёт обновления");
  // A status below 1 means no answer and one above 399 a refusal. Both become 502.
  if (a.status < 1 || a.status > 399) return agentFail(w, 502, a, kDown);
  json::Value data = agentData(a);
  json::Array rows = data.isArray() ? data.asArray() : json::Array{};
  // The postal session is warmed for the parcel screens that follow; the
  // outcome does not matter.
  legacy::Client* lg = p.Handler->legacy;
  runInBackground(*p.Handler, [lg](const platform::Context& done) {
    try {
      // Bounded to 5 seconds. Any exception is swallowed because the result is not used.
      lg->BridgePost(done.withTimeout(std::chrono::seconds(5)), "kazpost-warm", json::Map{});
    } catch (const std::exception&) {
    }
  });
  // A database failure here is only logged. The search answer still goes out.
  try {
    addPostClients(p, r.ctx, u.BranchID, rows);
  } catch (const std::exception& e) {
    platform::logf("[KAZPOST] клиенты из адресов не записаны: {}", e.what());
  }
  // When the data is a list, the cloud's own answer text is written as received rather than the
  // parsed rows. Anything else becomes [].
  ok(w, 200, data.isArray() ? json::Value::raw(a.data) : json::Value(json::Array{}));
}

namespace {

// The agent call of the address writes; every failure is answered here.
std::optional<AgentResp> postAddressCall(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& method,
                                         const std::string& path, const User& u, const json::Value* body) {
  AgentResp a;
  try {
    a = agentCloudCall(p, r.ctx, u.BranchID, method, path, body);
  } catch (const std::exception& e) {
    cloudFail(p, w, r, e);
    return std::nullopt;
  }
  // A 404 with a truthy message is the cloud's own not-found and falls through to the status
  // mapping. A bare 404 means the cloud does not know the route.
  if (a.status == 404 && !(a.msgSet && truthy(a.msg))) {
    bad(w, 502, "Облако пока не умеет сохранять и править адреса с кассы — ждёт обновления");
    return std::nullopt;
  }
  if (a.status >= 1 && a.status <= 399) return a;
  // 400 and 404 keep their status. Every other failure, including no answer (0), becomes 502.
  agentFail(w, a.status == 400 || a.status == 404 ? a.status : 502, a, kDown);
  return std::nullopt;
}

// Whitelist for the create and save bodies. Every other member is dropped by pickKeys before the
// body is forwarded.
const std::vector<std::string> kAddressKeys = {"name", "phone", "address", "comment"};

}  // namespace

// A body readBody cannot take goes to the legacy server. Unlike the save path, no client is
// recorded from the created address.
void cloudPostAddressCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  json::Value sent = pickKeys(b.obj, kAddressKeys);
  auto a = postAddressCall(p, w, r, "POST", "/api/agent/post-addresses/new", u, &sent);
  if (a) cloudOK(w, a->data, "Адрес сохранён в списке");
}

// The path id is URL-encoded, so a '/' in it cannot change the cloud path. After a successful
// save, the returned address is passed to addPostClients as a one-element list.
void cloudPostAddressSave(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  json::Value sent = pickKeys(b.obj, kAddressKeys);
  auto a = postAddressCall(p, w, r, "PUT", "/api/agent/post-addresses/" + jsEncodeURIComponent(r.pathValue("id")), u,
                           &sent);
  if (!a) return;
  try {
    // If the cloud returns something other than an object, addPostClients skips it and nothing is
    // written.
    addPostClients(p, r.ctx, u.BranchID, json::Array{agentData(*a)});
  } catch (const std::exception& e) {
    platform::logf("[KAZPOST] клиент из адреса не записан: {}", e.what());
  }
  cloudOK(w, a->data, "Адрес сохранён");
}

// Sends no body. On success the answer has no data and only the message.
void cloudPostAddressRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto a = postAddressCall(p, w, r, "DELETE", "/api/agent/post-addresses/" + jsEncodeURIComponent(r.pathValue("id")),
                           u, nullptr);
  if (a) ok(w, 200, nullptr, "Адрес удалён");
}

json::Map postLinkFor(Products& p, const platform::Context& ctx, const std::string& branch) {
  // The address is read first: the cache is per branch and cloud address.
  std::string key = branch + "\n" + cloudConfig(p, ctx, branch).url;
  {
    // The lock covers only the lookup, not the cloud call. Two concurrent misses both ask the
    // cloud, and the later store wins.
    std::lock_guard l(postLinkMu);
    auto it = postLinkCache.find(key);
    // Example: an entry stored at t is served up to t+599 s. From t+600 s on, the cloud is asked
    // again.
    if (it != postLinkCache.end() && std::chrono::steady_clock::now() - it->second.at < kLinkFresh)
      return json::Map{{"link", it->second.link}, {"instagram", it->second.instagram}};
  }
  AgentResp a = agentCloudCall(p, ctx, branch, "GET", "/api/agent/bio", nullptr);
  if (a.status < 1 || a.status > 399) {
    // A failed answer is returned without being cached, so the next call retries.
    json::Value msg = a.msgSet && truthy(a.msg) ? a.msg : json::Value(std::string(kDown));
    return json::Map{{"link", ""}, {"error", msg}};
  }
  json::Value data = agentData(a);
  const json::Value& slug = data["slug"];
  // Example: the slug "my shop" gives cloudURL + "/s/my%20shop/post". A falsy slug gives no link.
  std::string link = truthy(slug) ? pageAddress(a.cloudURL, slug) + "/post" : std::string();
  const json::Value& bio = data["bio"];
  std::string handle = bio.isAnyObject() && truthy(bio["instagram"]) ? jsAnyString(bio["instagram"]) : std::string();
  std::string instagram = instagramURL(handle);
  // Only a non-empty link is cached, so a page without a slug asks the cloud on every call.
  if (!link.empty()) {
    std::lock_guard l(postLinkMu);
    postLinkCache[key] = PostLink{link, instagram, std::chrono::steady_clock::now()};
  }
  return json::Map{{"link", link}, {"instagram", instagram}};
}

// Only an exception leads to cloudFail. A cloud refusal still answers 200 with the map's "error"
// member.
void cloudPostLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Map link;
  try {
    link = postLinkFor(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  ok(w, 200, std::move(link));
}

// Uses the cached parcel link as the base and asks the shop page's /points endpoint directly.
// Every failure is answered with 502.
void cloudPostPoints(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) throw ErrUnsupported();
  json::Map link;
  try {
    link = postLinkFor(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  std::string base = link["link"].asString();
  // With no link, the message comes from postLinkFor's "error". A page without a slug has no error
  // and gets kDown.
  if (base.empty()) {
    const json::Value* err = link.get("error");
    return writeJSON(w, 502, json::Map{{"success", false},
                                       {"message", err && truthy(*err) ? *err : json::Value(std::string(kDown))}});
  }
  net::ClientRequest req;
  req.method = "GET";
  // The city is cut to 60 characters and URL-encoded, for example base + "/points?city=Almaty".
  req.url = whatwgURL(base + "/points?city=" + jsEncodeURIComponent(jsSlice(qv(*q, "city"), 60)));
  req.ctx = r.ctx.withTimeout(kPointsLimit);
  // A URL without "://" cannot be requested, so the attempt is dropped before any network call.
  if (req.url.find("://") == std::string::npos) return bad(w, 502, kNoPost);
  cloudnet::Exchanged x = cloudnet::exchange(cloudHttp(), req, kPointsCap);
  if (!x.answered) return bad(w, 502, kNoPost);
  json::Value got = json::Map{};
  // The body is parsed only when the exchange reported no error. A body that is not a JSON object
  // leaves the empty map in got.
  if (!x.error)
    if (auto v = json::tryParse(x.body); v && v->isMap()) got = std::move(*v);
  if (x.status >= 200 && x.status <= 299) {
    const json::Value& d = got["data"];
    // On 2xx, data.points when it is truthy, otherwise [].
    json::Value points = d.isAnyObject() && truthy(d["points"]) ? d["points"] : json::Value(json::Array{});
    return ok(w, 200, std::move(points));
  }
  const json::Value& msg = got["message"];
  // On a non-2xx status, the page's own message when truthy, otherwise kNoPost.
  writeJSON(w, 502, json::Map{{"success", false}, {"message", truthy(msg) ? msg : json::Value(std::string(kNoPost))}});
}

}  // namespace catalog
