// Error collection: faults of the server and of the till's browser front
// end are folded by a fingerprint into rows of error_logs (a count and the
// first and last time seen) for the heartbeat to upload.
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "cloud/native.h"
#include "mysqldb/ids.h"
#include "net/body.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace cloud {

namespace {

// The ASCII word class (letters, digits, underscore), used for the word boundaries in foldHex and
// for the byte that must not follow a hex match.
bool asciiWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Letters and digits only, so an underscore splits a run in foldIds: "abc_def" is two runs of
// three.
bool asciiAlnum(char c) { return asciiWord(c) && c != '_'; }
bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Runs of 20 or more ASCII letters and digits become "#id".
std::string foldIds(const std::string& s) {
  std::string out;
  // Each pass takes one step. A run of letters and digits of 20 or more folds to "#id". A shorter
  // run is copied whole, so the next pass does not start again inside it. Any other byte,
  // including every byte of a non-ASCII character, is copied alone and ends a run.
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && asciiAlnum(s[j])) ++j;
    // For example, "abc123def456ghi789jk" is exactly 20 characters, so it becomes "#id". One
    // character fewer and it is copied unchanged.
    if (j - i >= 20) {
      out += "#id";
      i = j;
    } else if (j > i) {
      out.append(s, i, j - i);
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// \b(0x)?[0-9a-fA-F]{8,}\b, replaced by "#hex" when the match holds a digit.
std::string foldHex(const std::string& s) {
  std::string out;
  size_t i = 0;
  // Returns the index just past the hex digits that start at `at`. It returns `at` itself when
  // there are none there.
  auto runFrom = [&](size_t at) {
    size_t j = at;
    while (j < s.size() && hexDigit(s[j])) ++j;
    return j;
  };
  while (i < s.size()) {
    // A match may start only where a word character follows the start of the text or a non-word
    // byte. Inside a word that did not match, the later bytes fail this test and are copied one at
    // a time, so a match never begins mid-word.
    bool boundary = (i == 0 || !asciiWord(s[i - 1])) && asciiWord(s[i]);
    if (boundary) {
      size_t end = std::string::npos;
      // The "0x" form is tried first. If it fails, the plain run from i is tried, and it stops at
      // the 'x', so "0x12" is kept as it is.
      if (s[i] == '0' && i + 1 < s.size() && s[i + 1] == 'x') {
        size_t j = runFrom(i + 2);
        // The run must end at the end of the text or before a non-word byte. "deadbeef1z" does not
        // match, because 'z' is a word character but not a hex digit.
        if (j - (i + 2) >= 8 && (j == s.size() || !asciiWord(s[j]))) end = j;
      }
      if (end == std::string::npos) {
        size_t j = runFrom(i);
        if (j - i >= 8 && (j == s.size() || !asciiWord(s[j]))) end = j;
      }
      if (end != std::string::npos) {
        bool hasDigit = false;
        // The scan starts at i, so the '0' of a "0x" prefix counts as a digit and every "0x" match
        // folds. "deadbeefcafe" has no digit and is copied, while "a1b2c3d4" becomes "#hex".
        for (size_t k = i; k < end; ++k) hasDigit = hasDigit || digit(s[k]);
        if (hasDigit) {
          out += "#hex";
        } else {
          out.append(s, i, end - i);
        }
        i = end;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Collapses each run of ASCII digits to a single "#", so "retry 3 of 10" becomes "retry # of #".
// It runs after foldIds and foldHex, whose markers hold no digits.
std::string foldDigits(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (digit(s[i])) {
      while (i < s.size() && digit(s[i])) ++i;
      out += "#";
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The length of the UTF-8 sequence at s[i] and its code point (invalid
// bytes count as one byte of U+FFFD).
size_t decodeAt(const std::string& s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
  // continuation byte or a byte of 11111xxx gives 0 and counts as invalid. The caller must pass i
  // < s.size().
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text also yields one byte of U+FFFD, so the caller always
  // moves forward by at least one byte.
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    // A byte that is not 10xxxxxx ends the sequence early. Only the lead byte is consumed, so the
    // caller looks at the bad byte again as a new start.
    if ((d >> 6) != 2) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  return n;
}

bool pathStop(char32_t c) { return c == '"' || c == '\'' || catalog::isJSSpace(c); }

// [A-Za-z]:\\[^\s"']+ becomes "#path".
std::string foldPaths(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A drive letter, a colon and a backslash start a path. The rest is scanned by code point
    // through decodeAt, so the stop test sees whole characters and not single bytes of a
    // multi-byte one.
    if (letter && i + 2 < s.size() && s[i + 1] == ':' && s[i + 2] == '\\') {
      size_t j = i + 3;
      while (j < s.size()) {
        char32_t cp;
        size_t n = decodeAt(s, j, cp);
        if (pathStop(cp)) break;
        j += n;
      }
      // At least one character must follow the backslash: a bare "C:\" is copied, while "open
      // C:\tmp\a.txt failed" becomes "open #path failed".
      if (j > i + 3) {
        out += "#path";
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Turns a JSON status into an SQL argument. Any value that catalog::truthy treats as false
// (including false, 0 and "") becomes NULL. Only true can reach the bool branch, and it becomes 1.
// A whole number becomes an integer (404.0 gives 404), 1.5 stays a double, a string is passed as
// it is, and anything else goes as JSON text.
sqlitedb::Arg statusArg(const json::Value& v) {
  if (!catalog::truthy(v)) return sqlitedb::Arg();
  if (v.isBool()) return sqlitedb::Arg(1);
  if (v.isNumber()) {
    double d = v.asDouble();
    if (d == double(int64_t(d))) return sqlitedb::Arg(int64_t(d));
    return sqlitedb::Arg(d);
  }
  if (v.isString()) return sqlitedb::Arg(v.asString());
  return sqlitedb::Arg(json::marshal(v));
}

}  // namespace

std::string errFingerprint(const std::string& source, const std::string& route, const std::string& message,
                           const std::string& code) {
  // The order matters. Ids fold before hex, so a 24-character hex id becomes "#id". Hex folds
  // before digits, so "#hex" is not broken up. The stack and context play no part, so the same
  // message with different stacks lands in one row.
  std::string m = foldPaths(foldDigits(foldHex(foldIds(message))));
  m = catalog::jsSlice(m, 200);
  return platform::sha1Hex(source + "|" + code + "|" + route + "|" + m);
}

void CloudNative::recordError(const platform::Context& ctx, const ErrRecord& rec) {
  // A record without a message is dropped before any work.
  if (rec.message.empty()) return;
  std::string source = rec.source.empty() ? "server" : rec.source;
  std::string fp = errFingerprint(source, rec.route, rec.message, rec.code);
  std::string ver = catalog::appVersion(*p_);
  std::optional<std::string> context;
  // A context that fails to marshal is stored as NULL. The update's COALESCE then keeps the row's
  // earlier context.
  if (rec.context && !rec.context->isNull()) {
    try {
      context = json::marshal(*rec.context);
    } catch (const std::exception&) {
      context.reset();
    }
  }
  // Empty strings become SQL NULL. For stack and context, that lets COALESCE keep the stored value
  // rather than overwrite it with nothing.
  auto orNull = [](const std::string& s) { return s.empty() ? sqlitedb::Arg() : sqlitedb::Arg(s); };
  try {
    // A new row starts with count 1 and equal first and last times, and its generated id is used
    // only then. When the insert hits an existing unique key, the count grows, last_at moves on
    // and sent_at clears so sendErrors uploads the row again. The message and app_version take the
    // new values, while stack and context change only when the new value is not NULL. A version
    // that is empty or "0.0.0" is stored as NULL.
    p_->db().exec(
        ctx,
        "INSERT INTO error_logs (id, branch_id, fingerprint, source, code, message, stack, route, method, status, "
        "context, app_version, count, first_at, last_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, "
        "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE count = count + 1, "
        "last_at = UTC_TIMESTAMP(3), sent_at = NULL, message = VALUES(message), "
        "stack = COALESCE(VALUES(stack), stack), app_version = VALUES(app_version), "
        "context = COALESCE(VALUES(context), context)",
        mysqldb::NewID(), orNull(rec.branchID), fp, source, orNull(rec.code), catalog::jsSlice(rec.message, 500),
        orNull(catalog::jsSlice(rec.stack, 4000)), orNull(catalog::jsSlice(rec.route, 200)), orNull(rec.method),
        statusArg(rec.status), context ? sqlitedb::Arg(sqlitedb::RawJson{*context}) : sqlitedb::Arg(),
        ver.empty() || ver == "0.0.0" ? sqlitedb::Arg() : sqlitedb::Arg(ver));
  } catch (const std::exception& e) {
    // Failures are only logged, so recording an error never throws into the caller.
    platform::logf("[ОШИБКИ] запись в сбор ошибок: {}", e.what());
  }
}

// A sliding window that allows 30 calls per address in any 60 seconds. Times older than 60 seconds
// are dropped on each call, so the 31st call within a minute is refused until the oldest time ages
// out.
bool ClientErrLimit::allow(const std::string& addr, TimePoint now) {
  std::lock_guard l(mu_);
  // Past 10000 addresses the whole map is cleared, which also resets the window of every address.
  if (seen_.size() > 10000) seen_.clear();
  auto& times = seen_[addr];
  std::vector<TimePoint> kept;
  for (TimePoint t : times)
    if (now - t < std::chrono::seconds(60)) kept.push_back(t);
  // A refused call is not added to the window, so refusals do not push the reopening further off.
  if (kept.size() >= 30) {
    times = std::move(kept);
    return false;
  }
  kept.push_back(now);
  times = std::move(kept);
  return true;
}

void CloudNative::ClientError(net::ResponseWriter& w, net::Request& r) {
  std::string addr = r.remoteAddr;
  size_t colon = addr.rfind(':');
  // Drops everything from the last colon, the port of "host:port", so all connections from one
  // host share a limit. A colon at position 0 is left alone.
  if (colon != std::string::npos && colon != 0) addr.resize(colon);
  if (!clientErrLimit_.allow(addr, now())) return catalog::bad(w, 429, "Слишком часто");
  catalog::Body b = catalog::readBody(r);
  // A body that is unreadable or not an object reads as an empty map. Every field is then missing,
  // nothing is recorded, and the answer is still 200.
  json::Value obj = b.ok && b.obj.isAnyObject() ? b.obj : json::Value(json::Map{});
  ErrRecord rec;
  rec.source = "client";
  // A missing or null member gives an empty string. Any other value is turned into text by
  // catalog::jsAnyString and cut to n.
  auto field = [&](const char* k, size_t n) {
    const json::Value& v = obj[k];
    return v.isNull() ? std::string() : catalog::jsSlice(catalog::jsAnyString(v), n);
  };
  rec.message = field("message", 500);
  rec.stack = field("stack", 4000);
  rec.route = field("route", 200);
  rec.code = field("code", 100);
  const json::Value& c = obj["context"];
  std::string ctxText;
  if (c.isString()) {
    ctxText = catalog::jsSlice(c.asString(), 2000);
  } else if (!c.isNull()) {
    // JSON.stringify keeps the members in their order: read them again from
    // the body as it came.
    json::Value ordered = c;
    // The raw body is parsed again with ordered objects so the stored text keeps the client's
    // member order. When there is no raw body, or the parse fails, the already parsed value c is
    // used.
    if (b.raw) {
      json::ParseOptions o;
      o.objects = json::Objects::Ordered;
      if (auto whole = json::tryParse(b.raw->copy(), o); whole && whole->isObject())
        if (const json::Value* oc = whole->asObject().get("context")) ordered = *oc;
    }
    try {
      ctxText = catalog::jsSlice(json::stringify(ordered), 2000);
    } catch (const std::exception&) {
      ctxText.clear();
    }
  }
  // The context goes on as a JSON string that holds the text, not as an object, so recordError
  // stores it as a quoted string.
  if (!ctxText.empty()) rec.context = json::Value(ctxText);
  if (!rec.message.empty()) {
    // The copy of rec is recorded in the background under a background context, so the answer does
    // not wait for the database and the write does not depend on the request's context.
    background([this, rec](const platform::Context&) { recordError(platform::Context::background(), rec); });
  }
  catalog::writeJSON(w, 200, json::Map{{"success", true}});
}

}  // namespace cloud
