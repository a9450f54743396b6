#pragma once
// Customers from a spreadsheet: POST /api/clients/import (module
// "client-import", "settings.edit"). "preview=true" shows what the upload
// would do; anything else writes it.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

struct importClient {
  int64_t row = 0;
  std::string phone;
  std::string name;
  double total = 0;
};
struct importMerged {
  std::string phone, name;
  int64_t rows[2] = {0, 0};
  double totalBefore = 0, added = 0;
};
struct importProblem {
  int64_t row = 0;
  std::string phone, reason;
};
struct ClientsFile {
  std::vector<importClient> clients;
  std::vector<importProblem> problems;
  std::vector<importMerged> merged;
  bool readable = false;
};

// First sheet: A phone, B name, C purchases (unused), D total spent; row 1
// is the header. A formula in A–D of any read row makes the file unreadable.
ClientsFile parseClientsFile(std::string_view bytes);

// The "filename" of the first part named "file" with a non-empty name, or "".
std::string multipartFileName(std::string_view body, std::string_view contentType);

void clientImport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
