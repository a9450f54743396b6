#include "net/router.h"

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

namespace net {

namespace {

struct Segment {
  std::string s;  // literal text, wildcard name, or "/" for "{$}"
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string str;
  std::string method;
  std::vector<Segment> segs;
  Handler h;
  const Segment& last() const { return segs.back(); }
};

enum class Rel { equivalent, moreGeneral, moreSpecific, disjoint, overlaps };

Rel inverse(Rel r) {
  if (r == Rel::moreGeneral) return Rel::moreSpecific;
  if (r == Rel::moreSpecific) return Rel::moreGeneral;
  return r;
}

Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::equivalent: return r2;
    case Rel::disjoint: return Rel::disjoint;
    case Rel::overlaps: return r2 == Rel::disjoint ? Rel::disjoint : Rel::overlaps;
    case Rel::moreGeneral:
    case Rel::moreSpecific:
      if (r2 == Rel::equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::overlaps;
      return r2;
  }
  return Rel::disjoint;
}

Rel compareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::equivalent;
  if (a.method.empty()) return Rel::moreGeneral;
  if (b.method.empty()) return Rel::moreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::moreGeneral;
  if (b.method == "GET" && a.method == "HEAD") return Rel::moreSpecific;
  return Rel::disjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::equivalent;
  if (a.multi) return Rel::moreGeneral;
  if (b.multi) return Rel::moreSpecific;
  if (a.wild && b.wild) return Rel::equivalent;
  if (a.wild) return b.s == "/" ? Rel::disjoint : Rel::moreGeneral;
  if (b.wild) return a.s == "/" ? Rel::disjoint : Rel::moreSpecific;
  return a.s == b.s ? Rel::equivalent : Rel::disjoint;
}

Rel comparePaths(const Pattern& a, const Pattern& b) {
  if (a.segs.size() != b.segs.size() && !a.last().multi && !b.last().multi) return Rel::disjoint;
  Rel rel = Rel::equivalent;
  size_t i = 0;
  for (; i < a.segs.size() && i < b.segs.size(); ++i) {
    rel = combine(rel, compareSegments(a.segs[i], b.segs[i]));
    if (rel == Rel::disjoint) return rel;
  }
  if (i == a.segs.size() && i == b.segs.size()) return rel;
  if (a.segs.size() < b.segs.size() && a.last().multi) return combine(rel, Rel::moreGeneral);
  if (b.segs.size() < a.segs.size() && b.last().multi) return combine(rel, Rel::moreSpecific);
  return Rel::disjoint;
}

Rel compare(const Pattern& a, const Pattern& b) {
  Rel m = compareMethods(a, b);
  if (m == Rel::disjoint) return m;
  return combine(m, comparePaths(a, b));
}

void writeSegment(std::string& out, const Segment& s) {
  out.push_back('/');
  if (!s.multi && s.s != "/") out += s.s;
}

// A path that both patterns match (for the conflict message).
std::string commonPath(const Pattern& a, const Pattern& b) {
  std::string out;
  size_t i = 0;
  for (; i < a.segs.size() && i < b.segs.size(); ++i) writeSegment(out, a.segs[i].wild ? b.segs[i] : a.segs[i]);
  for (size_t k = i; k < a.segs.size(); ++k) writeSegment(out, a.segs[k]);
  for (size_t k = i; k < b.segs.size(); ++k) writeSegment(out, b.segs[k]);
  return out;
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
              (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos);
    if (!ok) return false;
  }
  return true;
}

bool validWildcardName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned char c = n[i];
    bool letter = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && digit))) return false;
  }
  return true;
}

Pattern parsePattern(const std::string& s) {
  auto fail = [&](const std::string& why) -> Pattern {
    throw std::invalid_argument("parsing " + inQuotes(s) + ": " + why);
  };
  if (s.empty()) return fail("empty pattern");
  Pattern p;
  p.str = s;
  std::string rest = s;
  size_t sp = s.find_first_of(" \t");
  if (sp != std::string::npos) {
    p.method = s.substr(0, sp);
    size_t b = s.find_first_not_of(" \t", sp);
    rest = b == std::string::npos ? "" : s.substr(b);
    if (!validMethod(p.method)) return fail("invalid method " + inQuotes(p.method));
  }
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return fail("host/path missing /");
  if (slash != 0) return fail("host patterns are not supported");
  if (!p.method.empty() && p.method != "CONNECT" && rest != cleanPath(rest))
    return fail("non-CONNECT pattern with unclean path can never match");
  std::set<std::string> seen;
  std::string_view r = rest;
  while (!r.empty()) {
    r.remove_prefix(1);  // the slash
    if (r.empty()) {
      p.segs.push_back({"", true, true});
      break;
    }
    size_t i = r.find('/');
    if (i == std::string_view::npos) i = r.size();
    std::string_view seg = r.substr(0, i);
    r.remove_prefix(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segs.push_back({unescape(seg, false), false, false});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string name(seg.substr(1, seg.size() - 2));
    if (name == "$") {
      if (!r.empty()) return fail("{$} not at end");
      p.segs.push_back({"/", false, false});
      break;
    }
    bool multi = name.size() >= 3 && name.compare(name.size() - 3, 3, "...") == 0;
    if (multi) {
      name.resize(name.size() - 3);
      if (!r.empty()) return fail("{...} wildcard not at end");
    }
    if (name.empty()) return fail("empty wildcard");
    if (!validWildcardName(name)) return fail("bad wildcard name " + inQuotes(name));
    if (!seen.insert(name).second) return fail("duplicate wildcard name " + inQuotes(name));
    p.segs.push_back({name, true, multi});
  }
  return p;
}

struct Node {
  const Pattern* pattern = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Node>> children;  // literals, "/" for {$}
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;

  Node* child(const std::string& k) const {
    auto it = children.find(k);
    return it == children.end() ? nullptr : it->second.get();
  }
};

// Splits "/seg/rest" into the unescaped first segment and the rest; "/"
// alone gives "/" and "".
std::pair<std::string, std::string_view> firstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  std::string_view seg = path.substr(0, i);
  std::string s = seg.find('%') == std::string_view::npos ? std::string(seg) : unescape(seg, false);
  return {std::move(s), path.substr(i)};
}

const Node* matchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (!n) return nullptr;
  if (path.empty()) return n->pattern ? n : nullptr;
  auto [seg, rest] = firstSegment(path);
  size_t mark = matches.size();
  if (const Node* l = matchPath(n->child(seg), rest, matches)) return l;
  matches.resize(mark);
  if (seg != "/" && n->wild) {
    matches.push_back(seg);
    if (const Node* l = matchPath(n->wild.get(), rest, matches)) return l;
    matches.resize(mark);
  }
  if (n->multi) {
    if (!n->multi->pattern->last().s.empty()) matches.push_back(unescape(path.substr(1), false));
    return n->multi.get();
  }
  return nullptr;
}

bool exactMatch(const Node* n, std::string_view path) {
  if (!n) return false;
  if (!n->pattern->last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return n->pattern->segs.size() == size_t(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct ServeMux::Impl {
  mutable std::shared_mutex mu;
  std::vector<std::unique_ptr<Pattern>> pats;
  std::unordered_map<std::string, std::unique_ptr<Node>> byMethod;  // "" = any method

  const Node* methodRoot(const std::string& m) const {
    auto it = byMethod.find(m);
    return it == byMethod.end() ? nullptr : it->second.get();
  }

  const Node* matchMethodAndPath(const std::string& method, std::string_view path,
                                 std::vector<std::string>& m) const {
    m.clear();
    if (const Node* n = matchPath(methodRoot(method), path, m)) return n;
    m.clear();
    if (method == "HEAD") {
      if (const Node* n = matchPath(methodRoot("GET"), path, m)) return n;
      m.clear();
    }
    if (method.empty()) return nullptr;
    const Node* n = matchPath(methodRoot(""), path, m);
    if (!n) m.clear();
    return n;
  }

  std::vector<std::string> matchingMethods(const std::string& path) const {
    std::set<std::string> ms;
    std::vector<std::string> tmp;
    auto collect = [&](std::string_view p) {
      for (auto& [method, root] : byMethod) {
        if (method.empty()) continue;
        tmp.clear();
        if (matchPath(root.get(), p, tmp)) ms.insert(method);
      }
    };
    collect(path);
    if (path.empty() || path.back() != '/') collect(path + "/");
    if (ms.count("GET")) ms.insert("HEAD");
    return {ms.begin(), ms.end()};
  }

  enum class Kind { handler, redirect, notFound, notAllowed, badRequest };
  struct Found {
    Kind kind = Kind::notFound;
    const Pattern* pat = nullptr;
    std::vector<std::string> matches;
    std::string location;
    std::string allow;
  };

  Found find(const Request& r) const {
    Found f;
    if (r.target == "*") {
      f.kind = Kind::badRequest;
      return f;
    }
    std::string escaped = r.rawPath;
    if (escaped.empty()) escaped = r.path.empty() ? "/" : r.path;
    std::string query = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
    std::string path = escaped;
    const Node* n = nullptr;
    std::shared_lock<std::shared_mutex> lock(mu);
    if (r.method != "CONNECT") path = cleanPath(escaped);
    n = matchMethodAndPath(r.method, path, f.matches);
    if (!exactMatch(n, path) && (path.empty() || path.back() != '/')) {
      std::string slashed = path + "/";
      std::vector<std::string> m2;
      if (exactMatch(matchMethodAndPath(r.method, slashed, m2), slashed)) {
        f.kind = Kind::redirect;
        f.location = slashed + query;
        return f;
      }
    }
    if (path != escaped) {
      f.kind = Kind::redirect;
      f.location = path + query;
      return f;
    }
    if (!n) {
      auto ms = matchingMethods(path);
      if (!ms.empty()) {
        f.kind = Kind::notAllowed;
        for (size_t i = 0; i < ms.size(); ++i) f.allow += (i ? ", " : "") + ms[i];
      }
      return f;
    }
    f.kind = Kind::handler;
    f.pat = n->pattern;
    return f;
  }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::handle(const std::string& pattern, Handler h) {
  if (!h) throw std::invalid_argument("net: nil handler for " + inQuotes(pattern));
  auto p = std::make_unique<Pattern>(parsePattern(pattern));
  p->h = std::move(h);
  std::unique_lock<std::shared_mutex> lock(impl_->mu);
  for (auto& old : impl_->pats) {
    Rel rel = compare(*p, *old);
    if (rel == Rel::equivalent) {
      throw std::invalid_argument("pattern " + inQuotes(p->str) + " conflicts with pattern " + inQuotes(old->str) +
                                  ": " + p->str + " matches the same requests as " + old->str);
    }
    if (rel == Rel::overlaps) {
      throw std::invalid_argument("pattern " + inQuotes(p->str) + " conflicts with pattern " + inQuotes(old->str) +
                                  ": " + p->str + " and " + old->str + " both match some paths, like " +
                                  inQuotes(commonPath(*p, *old)) +
                                  ". But neither is more specific than the other.");
    }
  }
  auto& root = impl_->byMethod[p->method];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  for (auto& s : p->segs) {
    std::unique_ptr<Node>* slot;
    if (s.multi) {
      slot = &n->multi;
    } else if (s.wild) {
      slot = &n->wild;
    } else {
      slot = &n->children[s.s];
    }
    if (!*slot) *slot = std::make_unique<Node>();
    n = slot->get();
  }
  n->pattern = p.get();
  impl_->pats.push_back(std::move(p));
}

std::string ServeMux::match(const Request& r, Handler* out) const {
  auto f = impl_->find(r);
  if (f.kind != Impl::Kind::handler) return "";
  if (out) *out = f.pat->h;
  return f.pat->str;
}

void ServeMux::serve(ResponseWriter& w, Request& r) const {
  auto f = impl_->find(r);
  switch (f.kind) {
    case Impl::Kind::badRequest:
      if (r.proto != "HTTP/1.0") w.header().set("Connection", "close");
      w.writeHeader(400);
      return;
    case Impl::Kind::redirect:
      r.pattern.clear();
      redirect(w, r, f.location, 301);
      return;
    case Impl::Kind::notAllowed:
      r.pattern.clear();
      w.header().set("Allow", f.allow);
      writeError(w, statusText(405), 405);
      return;
    case Impl::Kind::notFound:
      r.pattern.clear();
      notFound(w, r);
      return;
    case Impl::Kind::handler: break;
  }
  r.pattern = f.pat->str;
  r.pathValues.clear();
  size_t i = 0;
  for (auto& s : f.pat->segs) {
    if (s.wild && !s.s.empty() && i < f.matches.size()) r.pathValues[s.s] = f.matches[i++];
  }
  f.pat->h(w, r);
}

Handler ServeMux::handler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

std::vector<std::string> ServeMux::patterns() const {
  std::shared_lock<std::shared_mutex> lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& p : impl_->pats) out.push_back(p->str);
  return out;
}

}  // namespace net
