/*
 * Keeps the process's short-lived sign-in state in memory: staff PINs with per-caller and per-PIN
 * miss counts, one-time phone codes, revoked token ids (optionally mirrored to a file) and fixed-
 * and sliding-window request counters. Each class guards its own maps with its own mutex, and its
 * public methods take that lock before touching them. Revoked is the one with two locks: a shared
 * mutex over the id map and its insertion order, and a second mutex over two flags that keep only
 * one file writer running. Revoke changes the map first and writes the file only after releasing
 * the map lock.
 */
#include "authstate/authstate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/log.h"

namespace authstate {

namespace {

// A PIN becomes stale only when strictly older than this, so one exactly 300 s old still passes
// Consume and Peek.
constexpr auto kPinLife = std::chrono::seconds(300);
constexpr auto kMissWindow = std::chrono::seconds(300);
// One count serves both rules: five misses block a caller key, and a PIN's fifth miss erases it.
constexpr int kMissesThatBlock = 5;
// Above this many miss records, every record whose window has passed is dropped.
constexpr size_t kMissPruneAt = 500;
constexpr int kPinDraws = 50;
constexpr auto kCodeLife = std::chrono::seconds(600);
constexpr size_t kDeviceChars = 64;
constexpr auto kDefaultRevocation = std::chrono::hours(8);
constexpr size_t kRevokedPruneAt = 5000;
constexpr size_t kLimiterPruneAt = 5000;
const char kAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

void randomBytes(unsigned char* p, int n) {
  // Failure ends the process, so callers never get unfilled bytes.
  if (RAND_bytes(p, n) != 1) platform::fatalf("authstate: случайный источник недоступен");
}

// The text's first `n` code points; invalid bytes count as one each and are
// replaced by U+FFFD when the text is cut.
std::string firstChars(const std::string& s, size_t n) {
  // One entry per position: a valid sequence gets its length, and a stray byte gets 0 and counts
  // as one position.
  std::vector<std::pair<size_t, size_t>> cps;  // (offset, length; 0 = invalid byte)
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c < 0xE0) {
      len = cont(1) ? 2 : 0;
    } else if (c >= 0xE0 && c < 0xF0) {
      // E0 needs a second byte of A0 or more, which rejects overlong forms; ED needs 9F or less,
      // which rejects surrogates.
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      len = i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) >= lo &&
                    static_cast<unsigned char>(s[i + 1]) <= hi && cont(2)
                ? 3
                : 0;
    } else if (c >= 0xF0 && c < 0xF5) {
      // F0 needs 90 or more (no overlong form), and F4 needs 8F or less, which keeps the code
      // point at or below U+10FFFF.
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      len = i + 3 < s.size() && static_cast<unsigned char>(s[i + 1]) >= lo &&
                    static_cast<unsigned char>(s[i + 1]) <= hi && cont(2) && cont(3)
                ? 4
                : 0;
    }
    cps.emplace_back(i, len);
    // An invalid byte moves on by one, so "\xC3A" counts as two positions: the lone lead byte and
    // 'A'.
    i += len ? len : 1;
  }
  // A text short enough is returned untouched, invalid bytes included; U+FFFD replaces them only
  // when the text is cut.
  if (cps.size() <= n) return s;
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    auto [off, len] = cps[k];
    if (len == 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s, off, len);
  }
  return out;
}

std::string upperASCII(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string trimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  // Only ASCII white space is trimmed.
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

Time systemNow() { return std::chrono::system_clock::now(); }

std::string HashOf(const std::string& code) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(code.data(), code.size(), md, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // SHA-256 gives n = 32 bytes, so the text has 64 digits.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

int64_t randInt(int64_t min, int64_t max) {
  // An empty or reversed range gives min without drawing.
  if (max <= min) return min;
  uint64_t span = static_cast<uint64_t>(max - min);
  // Rejection sampling: draws above the largest multiple of span are redrawn.
  uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  for (;;) {
    uint64_t v;
    randomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (v < limit) return min + static_cast<int64_t>(v % span);
  }
}

std::string newCode() {
  unsigned char b[8];
  randomBytes(b, sizeof b);
  std::string out(8, ' ');
  for (int i = 0; i < 8; ++i) out[i] = kAlphabet[b[i] & 31];
  return out;
}

// ------------------------------------------------------------------ Pins

void Pins::sweep(Time now) {
  std::erase_if(store_, [&](const auto& kv) { return now - kv.second.created > kPinLife; });
}

bool Pins::blocked(const std::string& key, Time now) {
  auto it = misses_.find(key);
  if (it == misses_.end()) return false;
  // A record whose window has passed is erased, and its key is free again.
  if (now - it->second.first > kMissWindow) {
    misses_.erase(it);
    return false;
  }
  return it->second.count >= kMissesThatBlock;
}

void Pins::noteMiss(const std::string& key, Time now) {
  auto it = misses_.find(key);
  // A miss after the window starts a fresh record (count 1, window from now), not one added to the
  // old count.
  if (it != misses_.end() && now - it->second.first <= kMissWindow) {
    it->second.count++;
  } else {
    misses_[key] = missRec{1, now};
  }
  if (misses_.size() > kMissPruneAt)
    std::erase_if(misses_, [&](const auto& kv) { return now - kv.second.first > kMissWindow; });
}

// The miss key of a caller in a branch; the branch id alone without a caller.
static std::string missKey(const std::string& branchID, const std::string& actorID) {
  // The separator lets Generate find every caller key of a branch by its "branch\x1f" prefix.
  return actorID.empty() ? branchID : branchID + '\x1f' + actorID;
}

json::Value Pins::Generate(const std::string& userID, const std::string& branchID, const std::string& role) {
  std::lock_guard l(mu_);
  Time now = now_();
  sweep(now);
  // One live PIN per user: issuing a new one drops the old.
  std::erase_if(store_, [&](const auto& kv) { return kv.second.userID == userID; });
  // A new PIN lifts the blocks of the branch and of its callers.
  const std::string callers = branchID + '\x1f';
  std::erase_if(misses_, [&](const auto& kv) {
    return kv.first == branchID || kv.first.compare(0, callers.size(), callers) == 0;
  });
  std::string pin;
  for (int i = 0; i < kPinDraws; ++i) {
    // Draws from [1000, 10000), so a PIN always has four digits.
    std::string p = std::to_string(randInt(1000, 10000));
    if (!store_.count(p)) {
      pin = p;
      break;
    }
  }
  if (pin.empty()) {
    // Nearly every PIN is alive: walk from a random place to the next free
    // one. Every PIN in the store is live (swept above), so none is taken.
    int64_t start = randInt(0, 9000);
    for (int64_t k = 0; k < 9000 && pin.empty(); ++k) {
      std::string p = std::to_string(1000 + (start + k) % 9000);
      if (!store_.count(p)) pin = p;
    }
    // Only when all 9000 PINs are live.
    if (pin.empty()) throw PinsExhausted();
  }
  store_[pin] = pinRec{userID, branchID, role, now};
  platform::logf("PIN issued for user {} (role {})", userID, role);
  return json::Map{{"pin", pin}, {"expiresInSeconds", 300}};
}

void Pins::missAgainst(const std::string& branchID, const std::string& namedPin) {
  for (auto it = store_.begin(); it != store_.end();) {
    // The increment runs only for a matching PIN (short-circuit), so PINs of other branches,
    // except the named one, are untouched.
    if ((it->second.branchID == branchID || it->first == namedPin) && ++it->second.misses >= kMissesThatBlock)
      it = store_.erase(it);
    else
      ++it;
  }
}

json::Value Pins::Consume(const std::string& pin, const std::string& branchID, const std::string& actorID) {
  std::lock_guard l(mu_);
  Time now = now_();
  const std::string key = missKey(branchID, actorID);
  auto refuse = [](const char* reason) { return json::Value(json::Map{{"valid", false}, {"reason", reason}}); };
  // A blocked caller is refused before the lookup, so its guesses neither count further nor wear
  // down any PIN.
  if (blocked(key, now))
    return refuse("Слишком много неверных PIN — попробуйте через 5 минут или попросите менеджера выдать новый");
  auto miss = [&](const std::string& named) {
    noteMiss(key, now);
    missAgainst(branchID, named);
  };
  auto it = store_.find(pin);
  if (it == store_.end()) {
    miss("");
    return refuse("PIN не найден или истёк");
  }
  if (it->second.branchID != branchID) {
    // A wrong-branch try counts against this branch's PINs and against the named PIN in its own
    // branch.
    miss(pin);
    return refuse("PIN другого филиала");
  }
  // A stale PIN is erased and the try still counts as a miss.
  if (now - it->second.created > kPinLife) {
    store_.erase(it);
    miss("");
    return refuse("PIN истёк");
  }
  json::Value ok = json::Map{{"valid", true}, {"userId", it->second.userID}, {"role", it->second.role}};
  store_.erase(it);
  // Success clears this caller's miss record only; other callers of the branch stay counted.
  misses_.erase(key);
  return ok;
}

bool Pins::Peek(const std::string& pin, const std::string& branchID) {
  std::lock_guard l(mu_);
  auto it = store_.find(pin);
  // Does not sweep, so a stale PIN can remain stored but is reported absent.
  return it != store_.end() && it->second.branchID == branchID && now_() - it->second.created <= kPinLife;
}

// ----------------------------------------------------------------- Codes

json::Value Codes::Issue(const std::string& userID, const std::string& branchID, std::optional<json::Value> payload) {
  std::lock_guard l(mu_);
  Time now = now_();
  // One code per user, and stale codes are cleared on every issue.
  std::erase_if(store_, [&](const auto& kv) {
    return kv.second.userID == userID || now - kv.second.created > kCodeLife;
  });
  std::string code;
  // Redrawn until it differs from every stored code.
  do {
    code = newCode();
  } while (store_.count(code));
  store_[code] = codeRec{userID, branchID, now, std::move(payload)};
  platform::logf("[МОБ] выдан код входа для приёмки (пользователь {})", userID);
  return json::Map{{"code", code}, {"hash", HashOf(code)}, {"expiresInSeconds", 600}};
}

json::Value Codes::Consume(const std::string& code, const std::string& device) {
  std::lock_guard l(mu_);
  Time now = now_();
  // So " abcd2345 " finds the code "ABCD2345".
  std::string key = upperASCII(trimSpace(code));
  auto it = store_.find(key);
  if (it == store_.end())
    return json::Map{{"ok", false}, {"reason", "Код не найден или уже использован"}};
  // The record is taken out before the age check, so a stale code is used up too and a second try
  // reads "not found".
  codeRec rec = std::move(it->second);
  store_.erase(it);
  if (now - rec.created > kCodeLife) return json::Map{{"ok", false}, {"reason", "Код истёк — откройте QR заново"}};
  std::string label = firstChars(device, kDeviceChars);
  platform::logf("[МОБ] код входа использован (пользователь {}, устройство {})", rec.userID,
                 label.empty() ? std::string("без метки") : platform::clientText(label));
  return json::Map{{"ok", true},
                   {"userId", rec.userID},
                   {"branchId", rec.branchID},
                   {"payload", rec.payload ? std::move(*rec.payload) : json::Value()},
                   {"device", label.empty() ? json::Value() : json::Value(label)}};
}

// --------------------------------------------------------------- Revoked

Revoked::Revoked(Clock now, std::string file) : now_(std::move(now)), file_(std::move(file)) {
  // Loaded once here; a file that is missing or unreadable leaves the set empty.
  if (!file_.empty()) load();
}

void Revoked::prune(Time now) {
  std::erase_if(m_, [&](const auto& kv) { return kv.second < now; });
}

void Revoked::compact() {
  // Ids that have left m_ linger in order_ until it exceeds twice the live count plus 100: with 10
  // live ids, 121 entries trigger the sweep.
  if (2 * m_.size() + 100 < order_.size())
    std::erase_if(order_, [&](const std::string& id) { return !m_.count(id); });
}

void Revoked::Revoke(const std::string& jti, int64_t exp) {
  if (jti.empty()) return;
  {
    std::unique_lock l(mu_);
    Time now = now_();
    // Expiries beyond the clock's range (year 2262) are held at year 2255.
    if (exp > 9'000'000'000) exp = 9'000'000'000;
    // exp is taken as Unix seconds.
    Time until = exp > 0 ? Time(std::chrono::seconds(exp)) : now + kDefaultRevocation;
    // Revoking an id again replaces its expiry but keeps its first place in order_.
    auto [it, added] = m_.insert_or_assign(jti, until);
    (void)it;
    if (added) order_.push_back(jti);
    // prune drops only expired entries, so a live revocation is never lost to size.
    if (m_.size() > kRevokedPruneAt) prune(now);
    compact();
  }
  // Written after mu_ is released, so checks do not wait for the disk.
  if (!file_.empty()) persist();
}

bool Revoked::IsRevoked(const std::string& jti) {
  if (jti.empty()) return false;
  {
    std::shared_lock l(mu_);
    auto it = m_.find(jti);
    if (it == m_.end()) return false;
    // An expiry equal to now still counts as revoked.
    if (!(it->second < now_())) return true;
  }
  // Expired: dropped under the exclusive lock (the rare way), not revoked.
  std::unique_lock l(mu_);
  auto it = m_.find(jti);
  if (it == m_.end()) return false;
  if (it->second < now_()) {
    m_.erase(it);
    return false;
  }
  return true;  // revoked again meanwhile
}

std::function<bool(const std::string&)> Revoked::check() {
  // The function holds this, so the Revoked object must outlive every copy of it.
  return [this](const std::string& jti) { return IsRevoked(jti); };
}

size_t Revoked::size() {
  std::shared_lock l(mu_);
  return m_.size();
}

// The file holds one JSON list of [token id, expiry in Unix milliseconds]
// pairs in the order of first revocation.
void Revoked::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::tryParse(ss.str(), json::ParseOptions{json::Numbers::IntOrDouble});
  if (!v || !v->isArray()) {
    platform::logf("[ВХОД] список отозванных токенов не прочитан: {}", file_);
    return;
  }
  Time now = now_();
  for (const json::Value& e : v->asArray()) {
    // Malformed entries are skipped one by one; the rest still load.
    if (!e.isArray() || e.size() != 2 || !e[0].isString() || !e[1].isNumber()) continue;
    const std::string& id = e[0].asString();
    Time until = Time(std::chrono::milliseconds(e[1].asInt()));
    if (id.empty() || until < now) continue;
    // A repeated id keeps its first position and takes the later expiry.
    if (m_.insert_or_assign(id, until).second) order_.push_back(id);
  }
}

void Revoked::persist() {
  {
    std::lock_guard f(fileMu_);
    // Set before the writing_ test, so a writer already running sees the change on its next round.
    dirty_ = true;
    if (writing_) return;  // the running writer goes round again
    writing_ = true;
  }
  for (;;) {
    {
      std::lock_guard f(fileMu_);
      if (!dirty_) {
        writing_ = false;
        return;
      }
      // Cleared before the snapshot: a Revoke landing after the copy sets it again and forces one
      // more round.
      dirty_ = false;
    }
    // A copy of the live entries in revocation order, under the shared lock
    // (checks go on meanwhile); the file is written with no lock held.
    json::Array list;
    {
      std::shared_lock l(mu_);
      Time now = now_();
      list.reserve(m_.size());
      for (const std::string& id : order_) {
        auto it = m_.find(id);
        if (it == m_.end() || it->second < now) continue;
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.time_since_epoch()).count();
        list.push_back(json::Array{id, ms});
      }
    }
    try {
      write(json::marshal(json::Value(std::move(list))));
    } catch (const std::exception& e) {
      platform::logf("[ВХОД] список отозванных токенов не записан: {}", e.what());
    }
  }
}

void Revoked::write(const std::string& text) {
  // Written to a temporary file, synced, then renamed, so the path holds either the old list or
  // the new one in full.
  std::string tmp = file_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t off = 0;
  while (ok && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    // An interrupted write is retried with the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(tmp.c_str(), file_.c_str()) != 0) ok = false;
  if (!ok) {
    platform::logf("[ВХОД] список отозванных токенов не записан: {}", std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

// --------------------------------------------------------------- Limiter

bool Limiter::Allow(const std::string& key) {
  std::lock_guard l(mu_);
  Time now = now_();
  auto it = hits_.find(key);
  // Fixed window: once the window since the first hit has passed, the count restarts at zero.
  if (it == hits_.end() || now - it->second.first >= window_) {
    it = hits_.insert_or_assign(key, rec{0, now}).first;
  }
  // Refused calls count too: with max 3, the fourth call in a window gets false and leaves the
  // count at 4.
  int64_t count = ++it->second.count;
  if (hits_.size() > kLimiterPruneAt)
    std::erase_if(hits_, [&](const auto& kv) { return now - kv.second.first >= window_; });
  return count <= max_;
}

}  // namespace authstate

namespace authstate {

// --------------------------------------------------------- SlidingWindow

SlidingWindow::Verdict SlidingWindow::hit(const std::string& key, int max, bool countRefused) {
  std::lock_guard l(mu_);
  Time now = now_();
  Verdict v;
  // A limit of zero or less refuses every event, with the whole window, rounded up to seconds, as
  // the wait.
  if (max <= 0) {
    v.allowed = false;
    v.retryAfter = std::chrono::ceil<std::chrono::seconds>(window_).count();
    return v;
  }
  auto& times = hits_[key];
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  if (times.size() < static_cast<size_t>(max)) {
    times.push_back(now);
  } else {
    v.allowed = false;
    if (countRefused) {
      // The refused time replaces the oldest, so the size stays at max and the window keeps moving
      // forward.
      times.pop_front();
      times.push_back(now);
    }
    // With a 60 s window and the oldest counted event 50.2 s ago, 9.8 s remain, rounded up to 10.
    auto left = std::chrono::ceil<std::chrono::seconds>(times.front() + window_ - now).count();
    // Rounding can give 0 at the exact boundary, so at least 1 is reported.
    v.retryAfter = left < 1 ? 1 : left;
  }
  if (hits_.size() > pruneAt_) {
    // Drops keys with no event in the last window; live keys stay.
    std::erase_if(hits_, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= window_; });
    // Walk again only when the table has doubled, so that many live keys do
    // not make every call walk them.
    pruneAt_ = std::max<size_t>(kLimiterPruneAt, hits_.size() * 2);
  }
  return v;
}

void SlidingWindow::reset(Clock now) {
  std::lock_guard l(mu_);
  hits_.clear();
  pruneAt_ = kLimiterPruneAt;
  // A null clock keeps the current one.
  if (now) now_ = std::move(now);
}

}  // namespace authstate
