#include "catalog/core/tables.h"

#include <re2/re2.h>

#include <memory>

#include "platform/log.h"

namespace catalog {

namespace {

// A fixed pattern, compiled once; one that does not compile ends the process.
std::unique_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) platform::fatalf("[СПРАВОЧНИКИ] шаблон {} не собран: {}", pattern, re->error());
  return re;
}

}  // namespace

const re2::RE2& idemKeyRe() {
  static const auto re = compile("^[A-Za-z0-9._:-]{8,64}$");
  return *re;
}

const re2::RE2& jsDecimal() {
  static const auto re = compile(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
  return *re;
}

const re2::RE2& coreModuleName() {
  static const auto re = compile("^[a-z][a-z0-9-]{1,30}$");
  return *re;
}

const re2::RE2& shortDigits() {
  static const auto re = compile(R"(^\d{5,6}$)");
  return *re;
}

const re2::RE2& ymd() {
  static const auto re = compile(R"(^\d{4}-\d{2}-\d{2}$)");
  return *re;
}

std::string jsNotSpace() { return "[^" + std::string(jsSpaceClass.substr(1)); }

std::string_view jsSpaceInner() { return jsSpaceClass.substr(1, jsSpaceClass.size() - 2); }

const std::map<std::string, std::string, std::less<>>& irregularFields() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"webkassa_datetime", "webkassaDateTime"},
  };
  return t;
}

const std::set<std::string, std::less<>>& kpReadPaths() {
  static const std::set<std::string, std::less<>> t = {
      "/api/kazpost/print-settings", "/api/kazpost/shipments", "/api/kazpost/sale-candidates",
      "/api/kazpost/deps",           "/api/kazpost/booking",
  };
  return t;
}

ColsInfo& colsInfo() {
  static ColsInfo c;
  return c;
}

void initTables() {
  idemKeyRe();
  jsDecimal();
  coreModuleName();
  shortDigits();
  ymd();
  irregularFields();
  kpReadPaths();
  colsInfo();
}

}  // namespace catalog
