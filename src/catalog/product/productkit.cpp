#include "catalog/product/productkit.h"

#include <cmath>
#include <set>

#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"

namespace catalog {

KitCheck validateKitInput(Products& p, const platform::Context& ctx, const std::string& branch,
                          const std::string& kitID, const json::Value& items) {
  KitCheck out;
  auto refuse = [](std::string msg) {
    KitCheck k;
    k.msg = std::move(msg);
    return k;
  };
  const auto* list = items.ifArray();
  if (!list || list->empty()) return refuse("Укажите состав набора — хотя бы один товар");
  std::set<std::string> seen;
  for (const auto& el : *list) {
    const json::Value* id = el.isAnyObject() ? el.get("productId") : nullptr;
    const json::Value* q = el.isAnyObject() ? el.get("qty") : nullptr;
    std::optional<double> qty;
    if (q && q->isNumber()) qty = q->asDouble();
    if (q && q->isString()) qty = jsNumberString(q->asString());
    // Quantities beyond the integer range are refused too: they cannot be
    // stored in a kit row.
    if (!id || !id->isString() || id->asString().empty() || !qty || !std::isfinite(*qty) ||
        std::trunc(*qty) < 1 || std::trunc(*qty) > 2147483647)
      return refuse("В составе набора количество должно быть целым числом не меньше 1");
    const std::string& pid = id->asString();
    const auto n = static_cast<std::int64_t>(std::trunc(*qty));
    if (pid == kitID) return refuse("Набор не может входить сам в себя");
    if (!seen.insert(pid).second) return refuse("Товар в составе указан дважды — объедините количество");
    auto row = one(ctx, p.db(),
                   "SELECT id, name, price_out, is_active, is_kit, marking_required FROM products WHERE id = ? AND "
                   "branch_id = ? LIMIT 1",
                   pid, branch);
    if (!row || !truthy(member(*row, "isActive"))) return refuse("Товар из состава не найден или удалён");
    const std::string name = textOf(*row, "name");
    if (truthy(member(*row, "isKit"))) return refuse("«" + name + "» — сам набор; набор в набор не вкладывается");
    if (truthy(member(*row, "markingRequired")))
      return refuse("«" + name +
                    "» маркируемый: код Data Matrix сканируется на каждую штуку, в набор такой товар не входит");
    out.rows.push_back({textOf(*row, "id"), n});
    out.sum += num(member(*row, "priceOut")) * static_cast<double>(n);
  }
  return out;
}

}  // namespace catalog
