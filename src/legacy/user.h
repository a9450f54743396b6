#pragma once
// The signed-in user handed to every route, and the phone-screen rules.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace json {
class Value;
}

namespace legacy {

// The rules of a phone session: the API paths its screen may call.
struct Mobile {
  std::string Session;
  std::string Scope;
  std::vector<std::string> API;   // any method; prefixes, or exact paths when Exact
  std::vector<std::string> Any;   // open to every method on every screen
  std::vector<std::string> Read;  // GET and HEAD only
  bool Exact = false;
};

struct User {
  std::string ID;
  std::string Name;
  std::string Login;
  std::string BranchID;
  std::string Role;
  std::vector<std::string> Permissions;
  std::shared_ptr<const Mobile> mobile;  // absent for a computer session
  bool Elevated = false;

  bool IsOwner() const { return Role == "owner" || Elevated; }
  // True for the owner or an elevated user; otherwise when one of the keys
  // is held. False for no keys.
  bool Can(std::initializer_list<std::string_view> keys) const;
  bool Can(const std::vector<std::string>& keys) const;
  // Whether a phone session may reach this API path with this method.
  bool MobileAllows(std::string_view method, std::string_view path) const;
};

// Fills a Mobile from the built-in rules of a phone screen.
std::shared_ptr<Mobile> mobileFor(const std::string& session, const std::string& scope);

// JSON form of the user as the legacy server answers "/api/auth/me".
json::Value userJSON(const User& u);
// Reads a user from that JSON; false when it is not an object.
bool userFromJSON(const json::Value& v, User& out);

}  // namespace legacy
