#include "journal/rules.h"

namespace journal {

namespace {

std::string str(const json::Value& obj, const std::string& name) {
  if (!obj.isAnyObject()) return "";
  const json::Value* v = obj.get(name);
  return v && v->isString() ? v->asString() : "";
}

KeyFunc byParam(std::string name) {
  return [name](const Call& c) {
    auto it = c.Params.find(name);
    return it == c.Params.end() ? std::string() : it->second;
  };
}

KeyFunc byData(std::string name) {
  return [name](const Call& c) { return str(c.Data, name); };
}

KeyFunc byBody(std::string name) {
  return [name](const Call& c) { return str(c.Body, name); };
}

KeyFunc first(std::vector<KeyFunc> fs) {
  return [fs = std::move(fs)](const Call& c) {
    for (const auto& f : fs) {
      std::string k = f(c);
      if (!k.empty()) return k;
    }
    return std::string();
  };
}

KeyFunc prefixed(std::string prefix, KeyFunc inner) {
  return [prefix = std::move(prefix), inner = std::move(inner)](const Call& c) {
    std::string k = inner(c);
    return k.empty() ? k : prefix + k;
  };
}

KeyFunc constant(std::string text) {
  return [text = std::move(text)](const Call&) { return text; };
}

std::vector<std::string> segments(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    out.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

struct Table {
  std::vector<Rule> rules;
  std::vector<std::vector<std::string>> segs;  // each rule's pattern, split
};

Table build() {
  const KeyFunc param = byParam("id"), data = byData("id");
  const KeyFunc payment = first({byBody("saleId"), byData("saleId"), prefixed("payment:", param)});
  std::vector<Rule> r = {
      {"sale", "POST", "/api/sales/", data, false, false},
      {"sale", "PUT", "/api/sales/:id/complete", param, true, false},
      {"sale", "DELETE", "/api/sales/:id", param, false, false},
      {"sale", "POST", "/api/sales/:id/items", param, false, false},
      {"sale", "PUT", "/api/sales/:id/items/:itemId", param, false, false},
      {"sale", "DELETE", "/api/sales/:id/items/:itemId", param, false, false},
      {"sale", "PUT", "/api/sales/:id/payments/:paymentId", param, false, false},
      {"sale", "DELETE", "/api/sales/:id/layaway", param, false, false},
      {"sale", "POST", "/api/payments/", payment, false, false},
      {"sale", "POST", "/api/payments/terminal", payment, false, false},
      {"sale", "POST", "/api/payments/terminal/resolve", payment, false, false},
      {"sale", "DELETE", "/api/payments/:id", payment, false, false},
      {"sale", "PUT", "/api/payments/:id/terminal-response", payment, false, false},
      {"return", "POST", "/api/returns/", first({byBody("saleId"), data}), true, false},
      {"return", "DELETE", "/api/returns/:id", param, false, false},
      {"shift", "POST", "/api/shifts/open", data, false, false},
      {"shift", "PUT", "/api/shifts/:id/close", param, true, false},
  };
  for (const char* suffix : {"layaway", "layaway/pay", "layaway/to-cashier", "to-layaway", "reprice", "surcharge",
                             "debt", "debt/pay", "debt/to-cashier", "debt/writeoff", "to-debt", "transfer-items",
                             "loyalty-qr"})
    r.push_back({"sale", "POST", std::string("/api/sales/:id/") + suffix, param, false, false});
  for (const char* suffix : {"seller", "discount", "client", "price-mode", "fiscalize"})
    r.push_back({"sale", "PUT", std::string("/api/sales/:id/") + suffix, param, false, false});
  const std::pair<const char*, const char*> receiving[] = {
      {"POST", "/api/receiving/session"},         {"PATCH", "/api/receiving/session"},
      {"POST", "/api/receiving/session/scan"},    {"POST", "/api/receiving/session/item"},
      {"PATCH", "/api/receiving/session/item/:id"}, {"DELETE", "/api/receiving/session/item/:id"},
      {"POST", "/api/receiving/session/submit"},  {"POST", "/api/receiving/session/cancel"},
  };
  for (const auto& [m, p] : receiving)
    r.push_back({"receiving", m, p, nullptr, std::string_view(p) == "/api/receiving/session/submit", false});
  const KeyFunc bulk = constant("bulk");
  const KeyFunc model = prefixed("model:", data), modelParam = prefixed("model:", param);
  const KeyFunc category = prefixed("category:", data), categoryParam = prefixed("category:", param);
  const KeyFunc field = prefixed("field:", data), fieldParam = prefixed("field:", param);
  const std::tuple<const char*, const char*, KeyFunc> product[] = {
      {"POST", "/api/products/import", constant("import")},
      {"PUT", "/api/products/bulk-category", bulk},
      {"PUT", "/api/products/bulk-shop-visible", bulk},
      {"PUT", "/api/products/bulk-attributes", bulk},
      {"POST", "/api/products/", data},
      {"PUT", "/api/products/:id", param},
      {"DELETE", "/api/products/:id", param},
      {"POST", "/api/products/:id/restore", param},
      {"POST", "/api/products/:id/adjust-qty", param},
      {"POST", "/api/products/:id/copy", param},
      {"POST", "/api/products/:id/barcodes", param},
      {"DELETE", "/api/products/:id/barcodes/:barcodeId", param},
      {"PUT", "/api/products/:id/barcodes/:barcodeId/primary", param},
      {"PUT", "/api/products/:id/varad", param},
      {"DELETE", "/api/products/:id/varad", param},
      {"POST", "/api/product-models/", model},
      {"POST", "/api/product-models/from-product/:productId", model},
      {"POST", "/api/product-models/:id/merge", modelParam},
      {"PUT", "/api/product-models/:id", modelParam},
      {"DELETE", "/api/product-models/:id", modelParam},
      {"POST", "/api/categories/", category},
      {"PUT", "/api/categories/:id", categoryParam},
      {"DELETE", "/api/categories/:id", categoryParam},
      {"POST", "/api/product-attributes/", field},
      {"PUT", "/api/product-attributes/:id", fieldParam},
      {"DELETE", "/api/product-attributes/:id", fieldParam},
  };
  for (const auto& [m, p, k] : product) r.push_back({"product", m, p, k, false, true});
  Table t;
  for (const auto& rule : r) t.segs.push_back(segments(rule.Path));
  t.rules = std::move(r);
  return t;
}

const Table& table() {
  static const Table t = build();
  return t;
}

}  // namespace

std::string Rule::Action() const {
  std::string p = Path;
  if (p.size() >= 4 && p.compare(0, 4, "/api") == 0) p = p.substr(4);
  return Method + " " + p;
}

const std::vector<Rule>& Rules() { return table().rules; }

std::optional<Match> match(std::string_view method, std::string_view path) {
  const Table& t = table();
  std::vector<std::string> req = segments(path);
  for (size_t i = 0; i < t.rules.size(); ++i) {
    const Rule& rule = t.rules[i];
    if (rule.Method != method) continue;
    const auto& pat = t.segs[i];
    if (pat.size() != req.size()) continue;
    Match m{&rule, {}};
    bool ok = true;
    for (size_t s = 0; s < pat.size() && ok; ++s) {
      if (!pat[s].empty() && pat[s][0] == ':') {
        if (req[s].empty()) ok = false;
        else m.params[pat[s].substr(1)] = req[s];
      } else {
        ok = pat[s] == req[s];
      }
    }
    if (ok) return m;
  }
  return std::nullopt;
}

}  // namespace journal
