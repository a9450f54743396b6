#pragma once
// The conditions of the product list: the query parameters turned into SQL
// conditions on the products of one branch, twice — once on `products`
// without an alias for the list's own queries ("where"), once on the alias
// `p` for the totals block ("sum"). Values always travel as arguments.
//
//   auto f = buildFilter(values, branch, threshold);
//   auto rows = p.db().queryv(ctx, "SELECT COUNT(*) FROM products WHERE " + f.where.text, f.where.args);
#include <map>
#include <string>
#include <vector>

#include "sqlitedb/value.h"

namespace catalog {

// Query values after the query gate: key → its one value.
using QueryValues = std::map<std::string, std::string>;

// One SQL condition with the arguments of its placeholders, in order.
struct SqlPart {
  std::string text;
  sqlitedb::Args args;
};

// An ordered, keyed set of conditions: setting a key that is present
// replaces its condition in place.
struct Conds {
  std::vector<std::string> keys;
  std::map<std::string, SqlPart> by;

  void set(const std::string& key, SqlPart part);
  // The conditions in key order joined with " AND ", their arguments
  // concatenated in the same order.
  SqlPart build() const;
};

struct Filter {
  SqlPart where;  // on products, no alias
  SqlPart sum;    // on the alias p
};

// The value of a key, "" when absent.
const std::string& qv(const QueryValues& q, const std::string& key);

// The filter of the product list for the branch; threshold is the branch's
// low-stock threshold. Throws ErrUnsupported when the search text cannot be
// upper-cased as the old server did (the caller hands the request on).
// With searchIndex (the store has the products' trigram index) a search
// also narrows the products to the index's candidates first; the rows and
// totals are the same either way.
Filter buildFilter(const QueryValues& q, const std::string& branch, double threshold, bool searchIndex = false);

}  // namespace catalog
