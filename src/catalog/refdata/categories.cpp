/*
 * Builds the product handler's mux with the category and attribute routes, and implements category
 * reads, creation, renaming and deletion for a branch. The categories visible to a branch are its
 * own rows plus the rows with no branch. They form at most two levels, which categoryCreate keeps
 * by refusing a parent that has a parent. Handlers read through categoryList or categoryFind and
 * shape each row with categoryOf. Every successful create, update or delete calls changed for the
 * user's branch.
 */
#include "catalog/refdata/categories.h"

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/refdata/attributes.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

constexpr size_t kSmallBody = 65536;
constexpr std::string_view kNoName = "Укажите название категории";
constexpr std::string_view kNotFound = "Категория не найдена";
constexpr std::string_view kColumns = "SELECT id, branch_id, parent_id, name, created_at FROM categories ";

// Fixes the answer's member set and order, whatever else the row holds.
json::Value categoryOf(const json::Value& row) {
  json::Object c;
  c.append("id", member(row, "id"));
  c.append("branchId", member(row, "branchId"));
  c.append("parentId", member(row, "parentId"));
  c.append("name", member(row, "name"));
  c.append("createdAt", member(row, "createdAt"));
  return c;
}

// A member that is a text, else "".
std::string textMember(const json::Value& body, const char* k) {
  // A member that is not a string reads as "", so a numeric name counts as missing.
  const json::Value* v = body.get(k);
  return v && v->isString() ? v->asString() : std::string();
}

}  // namespace

json::Value smallBody(net::Request& r) {
  // One extra byte is read to detect overflow: a 65537-byte body yields an empty map. Invalid JSON
  // and non-objects also yield an empty map.
  std::string raw = r.readBody(kSmallBody + 1);
  if (raw.size() > kSmallBody) return json::Map{};
  auto v = json::tryParse(raw, {json::Numbers::Double, json::Objects::Map, json::Utf8::Replace});
  if (!v || !v->isMap()) return json::Map{};
  return std::move(*v);
}

net::Handler NewHandler(std::shared_ptr<Products> p) {
  auto mux = std::make_shared<net::ServeMux>();
  // The returned closure keeps p alive and looks up p->Handler->mux on every request.
  p->Handler->mux = mux;
  Products& s = *p;
  mux->handle("GET /api/categories", auth(s, "products.view", categoriesTree));
  mux->handle("GET /api/categories/flat", auth(s, "products.view", categoriesFlat));
  mux->handle("POST /api/categories", auth(s, "products.create", categoryCreate));
  mux->handle("PUT /api/categories/{id}", auth(s, "products.edit", categoryUpdate));
  mux->handle("DELETE /api/categories/{id}", auth(s, "products.delete", categoryRemove));
  routeAttributes(s);
  return [p](net::ResponseWriter& w, net::Request& r) { p->Handler->mux->serve(w, r); };
}

json::Array categoryList(Products& p, const platform::Context& ctx, const std::string& branch) {
  json::Array out;
  // Branch-less rows are shared by every branch. The rows come sorted by name, so roots and
  // children keep that order.
  for (const auto& row : rowsAsMaps(ctx, p.db(), std::string(kColumns) +
                                                     "WHERE branch_id = ? OR branch_id IS NULL ORDER BY name ASC",
                                    branch))
    out.push_back(categoryOf(row));
  return out;
}

std::optional<json::Value> categoryFind(Products& p, const platform::Context& ctx, const std::string& branch,
                                        const std::string& id) {
  // An id belonging to another branch is treated as not found.
  auto row = one(ctx, p.db(), std::string(kColumns) + "WHERE id = ? AND (branch_id = ? OR branch_id IS NULL) LIMIT 1",
                 id, branch);
  if (!row) return std::nullopt;
  return categoryOf(*row);
}

void categoriesTree(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Array list;
  try {
    list = categoryList(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Array nodes;
  for (const auto& c : list) {
    // Only roots get a node. A child is matched by its parentId text, so a child whose parent is
    // not a root never appears in the tree.
    if (!c["parentId"].isNull()) continue;
    json::Array children;
    for (const auto& k : list)
      if (k["parentId"].isString() && k["parentId"].asString() == c["id"].asString()) children.push_back(k);
    json::Object node = c.asObject();
    node.append("children", std::move(children));
    nodes.push_back(std::move(node));
  }
  ok(w, 200, std::move(nodes));
}

void categoriesFlat(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    ok(w, 200, categoryList(p, r.ctx, u.BranchID));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void categoryCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value body = smallBody(r);
  const std::string name = textMember(body, "name");
  const std::string parentId = textMember(body, "parentId");
  if (name.empty()) return bad(w, 400, kNoName);
  try {
    // The parent must be visible to the branch and must be a root; this keeps the tree to two
    // levels.
    if (!parentId.empty()) {
      auto parent = categoryFind(p, r.ctx, u.BranchID, parentId);
      if (!parent) return bad(w, 400, "Родительская категория не найдена");
      if (!(*parent)["parentId"].isNull()) return bad(w, 400, "Категории только двухуровневые");
    }
    const std::string id = mysqldb::NewID();
    p.db().exec(r.ctx,
                "INSERT INTO categories (id, branch_id, parent_id, name, created_at) VALUES (?, ?, ?, ?, "
                "UTC_TIMESTAMP(3))",
                id, u.BranchID, nullable(parentId), name);
    audit(p, r.ctx, "category.create", "category", id, u);
    // The row is read back so the answer carries the stored created_at. If the read finds nothing,
    // the data is null.
    auto created = categoryFind(p, r.ctx, u.BranchID, id);
    changed(p, u.BranchID);
    ok(w, 201, created ? std::move(*created) : json::Value(), "Категория создана");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void categoryUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value body = smallBody(r);
  try {
    auto cat = categoryFind(p, r.ctx, u.BranchID, r.pathValue("id"));
    if (!cat) return bad(w, 404, kNotFound);
    const json::Value* name = body.get("name");
    // A name of another type decodes as no name at all.
    if (name && name->isString()) {
      const std::string text = name->asString();
      // Whitespace-only names are rejected, but the text is stored untrimmed, e.g. " Shoes ".
      if (jsTrim(text).empty()) return bad(w, 400, kNoName);
      // The update filters on id alone; the branch check was done by categoryFind above.
      p.db().exec(r.ctx, "UPDATE categories SET name = ? WHERE id = ?", text, (*cat)["id"].asString());
      (*cat)["name"] = text;
    }
    // changed runs and 200 is sent even when no name was given and nothing was written.
    changed(p, u.BranchID);
    ok(w, 200, std::move(*cat), "Категория обновлена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void categoryRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto cat = categoryFind(p, r.ctx, u.BranchID, r.pathValue("id"));
    if (!cat) return bad(w, 404, kNotFound);
    const std::string id = (*cat)["id"].asString();
    auto counts = p.db().queryRow(r.ctx,
                                  "SELECT (SELECT COUNT(*) FROM categories WHERE parent_id = ?), "
                                  "(SELECT COUNT(*) FROM products WHERE category_id = ?)",
                                  id, id);
    // Children are checked before products, so a category that has both reports the children
    // first.
    if (counts && (*counts)[0].asInt() > 0) return bad(w, 400, "Сначала удалите дочерние категории");
    if (counts && (*counts)[1].asInt() > 0) return bad(w, 400, "В категории есть товары");
    p.db().exec(r.ctx, "DELETE FROM categories WHERE id = ?", id);
    changed(p, u.BranchID);
    ok(w, 200, nullptr, "Категория удалена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
