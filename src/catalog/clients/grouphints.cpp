// Move suggestions for partners whose buying no longer fits their group.
#include <chrono>
#include <cmath>
#include <map>

#include "catalog/clients/clientgroups.h"
#include "catalog/clients/partnerstats.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"

namespace catalog {

// Scans the rules once, taking the current group by ID and, as best, the rule with the largest
// positive Enter that net30 reaches. A downward kind is chosen only when the current group is
// found, with "idle" checked before "low". Example: rules A{Enter 0, Min 500}, B{Enter 1000},
// C{Enter 5000}, current A, net30 1200, idle 3. Then best is B, A has no Idle limit and 1200 is
// not below 500, so kind stays empty, and B's 1000 > A's 0 gives {"up", "B"}.
GroupHint groupHint(const std::vector<groupRule>& rules, const std::string& current, int64_t idleDays, double net30) {
  const groupRule* cur = nullptr;
  const groupRule* best = nullptr;
  for (const auto& g : rules) {
    if (g.ID == current) cur = &g;
    // Only a strictly larger Enter replaces best, so on equal thresholds the earlier rule wins.
    if (g.Enter > 0 && g.Enter <= net30 && (!best || g.Enter > best->Enter)) best = &g;
  }
  std::string kind;
  if (cur) {
    // An Idle or Min of zero or less switches that check off.
    if (cur->Idle > 0 && idleDays >= cur->Idle)
      kind = "idle";
    else if (cur->Min > 0 && net30 < cur->Min)
      kind = "low";
  }
  if (!kind.empty()) {
    // A demotion first aims at the best reached group. That group can have a higher Enter than the
    // current one when the current group's own limits are stricter.
    if (best && best != cur) return GroupHint{kind, best->ID};
    // Otherwise the target is the first other rule with Enter exactly 0. When there is none, the
    // hint keeps its kind and has an empty target.
    for (const auto& g : rules)
      if (&g != cur && g.Enter == 0) return GroupHint{kind, g.ID};
    return GroupHint{kind, ""};
  }
  // A client whose group id matches no rule (cur null) is moved up whenever any group is reached.
  // A known group needs a reached group with a strictly larger Enter.
  if (best && best != cur && (!cur || best->Enter > cur->Enter)) return GroupHint{"up", best->ID};
  // An empty kind means no hint, and groupHints skips the client.
  return GroupHint{};
}

void groupHints(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    json::Array groups = groupRows(p, r.ctx, u.BranchID);
    std::vector<groupRule> rules;
    std::map<std::string, const json::Value*> byId;
    bool any = false;
    for (const auto& g : groups) {
      groupRule rule{textOf(g, "id"), asInt(g["idleDays"]), num(g["minMonth"]), num(g["enterMonth"])};
      // When no group sets any threshold, the answer is an empty array and no client query runs.
      any = any || rule.Idle > 0 || rule.Min > 0 || rule.Enter > 0;
      // byId points into groups, which stays unchanged until the function returns.
      byId[rule.ID] = &g;
      rules.push_back(rule);
    }
    if (!any) return ok(w, 200, json::Array{});
    const auto now = std::chrono::system_clock::now();
    // A partner whose group_keep_until lies in the future is left out, so its group is held and no
    // hint appears.
    json::Array cands = rowsAsMaps(r.ctx, p.db(),
                                   "SELECT id, name, phone, group_id, created_at FROM clients WHERE branch_id = ? AND "
                                   "is_partner = 1 AND is_active = 1 AND (group_keep_until IS NULL OR group_keep_until "
                                   "<= ?) ORDER BY name, id",
                                   u.BranchID, now);
    // Net covers the 30 days before now, with no upper bound.
    auto sums = partnerStats(p, r.ctx, u.BranchID, "", now - std::chrono::hours(24 * 30), std::nullopt);
    auto last = partnerLast(p, r.ctx, u.BranchID);
    json::Array out;
    for (const auto& c : cands) {
      const std::string id = textOf(c, "id");
      const std::string current = textOf(c, "groupId");
      auto lt = last.find(id);
      const bool bought = lt != last.end();
      // Idle days count from the last counted purchase, else from the client's creation. If
      // neither time reads, days stays 0.
      std::optional<StatTime> ref = bought ? std::optional<StatTime>(lt->second) : exprTime(c["createdAt"]);
      int64_t days = 0;
      // Both casts truncate, so 47 hours gives 1 day.
      if (ref) days = std::chrono::duration_cast<std::chrono::hours>(now - *ref).count() / 24;
      auto st = sums.find(id);
      const double net = st == sums.end() ? 0.0 : jsRound(st->second.Total - st->second.Returns);
      GroupHint h = groupHint(rules, current, days, net);
      if (h.kind.empty()) continue;
      json::Map m;
      m.set("clientId", id);
      m.set("name", member(c, "name"));
      m.set("phone", member(c, "phone"));
      m.set("kind", h.kind);
      m.set("days", days);
      m.set("bought", bought);
      m.set("net30", net);
      auto from = byId.find(current);
      // idleDays and minMonth are only sent with a known current group.
      if (!current.empty() && from != byId.end()) {
        m.set("fromId", current);
        m.set("from", member(*from->second, "name"));
        m.set("idleDays", asInt((*from->second)["idleDays"]));
        m.set("minMonth", num((*from->second)["minMonth"]));
      } else {
        m.set("fromId", json::Value());
        m.set("from", json::Value());
      }
      auto to = byId.find(h.target);
      // The target is empty when no entry-free group exists, and toId and to are then null.
      if (!h.target.empty() && to != byId.end()) {
        m.set("toId", h.target);
        m.set("to", member(*to->second, "name"));
        m.set("enterMonth", num((*to->second)["enterMonth"]));
      } else {
        m.set("toId", json::Value());
        m.set("to", json::Value());
      }
      out.push_back(std::move(m));
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
