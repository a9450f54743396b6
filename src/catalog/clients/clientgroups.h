#pragma once
// Partner groups of a branch (table `client_groups`): the first three
// groups made once per branch, the "/api/client-groups" routes, and the
// shared readers the partner features use.
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// The branch's groups in list order (sort_order, created_at, id) as row
// maps; seeds "Все партнёры", "VIP" and "Новые" when the branch has none
// and was never seeded. Failures propagate.
json::Array groupRows(Products& p, const platform::Context& ctx, const std::string& branch);

// The id of the first default group, null when none or the read fails.
json::Value defaultGroup(Products& p, const platform::Context& ctx, const std::string& branch);

// The answer form of a group row.
json::Map groupOut(const json::Value& row);

// The non-empty texts of the body's "ids" list, in order.
std::vector<std::string> bodyIDs(const json::Value& body);

// The row's "wa" member when a non-empty text, else its "name" text.
std::string waName(const json::Value& row);

// What to tell the staff about WhatsApp groups after a move; "" for nothing.
std::string waMoveHint(const std::string& target, const std::vector<std::string>& current, int64_t partners);

// The rules of one group as the move suggestions apply them.
struct groupRule {
  std::string ID;
  int64_t Idle = 0;
  double Min = 0;
  double Enter = 0;
};

// The proposal for one partner: kind "idle", "low", "up" or "" (none), and
// the target group id ("" for none).
struct GroupHint {
  std::string kind;
  std::string target;
};
GroupHint groupHint(const std::vector<groupRule>& rules, const std::string& current, int64_t idleDays, double net30);

void groupList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void groupCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void groupEdit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void groupRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void groupOrder(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void groupMoveTo(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void groupKeep(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void groupHints(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
