#include "catalog/core/jsjson.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"

namespace catalog {

namespace {

bool isJsonSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool appendNumber(std::string& out, double d) {
  auto s = jsNumText(d);
  if (!s) return false;
  out += *s;
  return true;
}

// Writes a value read with Objects::Repeated: members as they are, in list
// order.
bool writeCompact(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: out += "null"; return true;
    case json::Kind::Bool: out += v.asBool() ? "true" : "false"; return true;
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Double: return appendNumber(out, v.asDouble());
    case json::Kind::String: return writeJSString(out, v.asString());
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        if (!writeCompact(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case json::Kind::Object:
    case json::Kind::Map: {
      const auto& members = v.isObject() ? v.asObject().members() : v.asMap().members();
      out += '{';
      bool first = true;
      for (const json::KV& m : members) {
        if (!first) out += ',';
        first = false;
        if (!writeJSString(out, m.K)) return false;
        out += ':';
        if (!writeCompact(out, m.V)) return false;
      }
      out += '}';
      return true;
    }
    default: return false;
  }
}

// Array index keys first, ascending by value; then the others in their
// order.
void orderKeys(std::vector<std::string>& keys) {
  std::vector<std::pair<std::uint32_t, std::string>> index;
  std::vector<std::string> other;
  for (std::string& k : keys) {
    std::uint32_t n = 0;
    if (json::isIndexKey(k, &n)) {
      index.emplace_back(n, std::move(k));
    } else {
      other.push_back(std::move(k));
    }
  }
  if (index.empty()) {
    keys = std::move(other);
    return;
  }
  std::stable_sort(index.begin(), index.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  keys.clear();
  for (auto& [n, k] : index) keys.push_back(std::move(k));
  for (std::string& k : other) keys.push_back(std::move(k));
}

bool buildNode(const json::Value& v, jsNode& node) {
  switch (v.kind()) {
    case json::Kind::Null: node.text = "null"; return true;
    case json::Kind::Bool: node.text = v.asBool() ? "true" : "false"; return true;
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Double:
    case json::Kind::Number: {
      if (v.isNumberText()) {
        // A number kept as its text: read as the nearest double.
        const double d = jsNumberString(v.text());
        return appendNumber(node.text, d);
      }
      return appendNumber(node.text, v.asDouble());
    }
    case json::Kind::String: return writeJSString(node.text, v.asString());
    case json::Kind::Array: {
      node.kind = 'a';
      const json::Array& a = v.asArray();
      node.items.resize(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!buildNode(a[i], node.items[i])) return false;
      }
      return true;
    }
    case json::Kind::Object:
    case json::Kind::Map: {
      node.kind = 'o';
      const auto& members = v.isObject() ? v.asObject().members() : v.asMap().members();
      for (const json::KV& m : members) {
        if (!ecmautf8::valid(m.K)) return false;
        // Built in place (no node on the stack per level of nesting); a
        // repeated name keeps its place and takes the later value.
        auto [it, fresh] = node.vals.try_emplace(m.K);
        if (fresh) {
          node.keys.push_back(m.K);
        } else {
          it->second = jsNode();
        }
        if (!buildNode(m.V, it->second)) return false;
      }
      orderKeys(node.keys);
      return true;
    }
    default: return false;
  }
}

}  // namespace

std::optional<std::string> jsStringify(std::string_view raw) {
  if (std::all_of(raw.begin(), raw.end(), isJsonSpace)) return std::string("{}");
  if (!ecmautf8::valid(raw)) return std::nullopt;
  json::ParseOptions o;
  o.numbers = json::Numbers::Double;
  o.objects = json::Objects::Repeated;
  o.utf8 = json::Utf8::Keep;
  auto v = json::tryParse(raw, o);
  if (!v || !(v->isArray() || v->isObject())) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  if (!writeCompact(out, *v)) return std::nullopt;
  return out;
}

void jsNode::write(std::string& out) const {
  switch (kind) {
    case 'o': {
      out += '{';
      bool first = true;
      for (const std::string& k : keys) {
        if (!first) out += ',';
        first = false;
        writeJSString(out, k);  // keys were checked when the node was built
        out += ':';
        vals.at(k).write(out);
      }
      out += '}';
      break;
    }
    case 'a': {
      out += '[';
      bool first = true;
      for (const jsNode& e : items) {
        if (!first) out += ',';
        first = false;
        e.write(out);
      }
      out += ']';
      break;
    }
    default: out += text; break;
  }
}

std::optional<jsNode> jsParse(const json::Value& v) {
  jsNode node;
  if (!buildNode(v, node)) return std::nullopt;
  return node;
}

std::optional<std::string> jsJSON(std::string_view raw) {
  json::ParseOptions o;
  o.numbers = json::Numbers::Double;
  o.objects = json::Objects::Repeated;
  o.utf8 = json::Utf8::Replace;
  auto v = json::tryParse(raw, o);
  if (!v) return std::nullopt;
  auto node = jsParse(*v);
  if (!node) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  node->write(out);
  return out;
}

json::Value stripDecimals(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Decimal: return json::Value(v.asDouble());
    case json::Kind::Map: {
      json::Map::Members members;
      members.reserve(v.asMap().size());
      for (const json::KV& m : v.asMap()) members.push_back(json::KV{m.K, stripDecimals(m.V)});
      return json::Value(json::Map::fromMembers(std::move(members)));
    }
    case json::Kind::Array: {
      json::Array a;
      a.reserve(v.asArray().size());
      for (const json::Value& e : v.asArray()) a.push_back(stripDecimals(e));
      return json::Value(std::move(a));
    }
    default: return v;
  }
}

}  // namespace catalog
