#pragma once
// A Query over one table as SQL: the WHERE clause, the ORDER BY (index order, then the
// primary key) with LIMIT/OFFSET, and the values to bind in order.
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zv::sql {
class Statement;
}

namespace zv::storage {

struct TableSpec;
struct Query;

struct QuerySql {
  std::string where;
  std::string order;
  std::vector<Json> binds;
};

// Throws StoreError for an unknown index or a compound value that is not a pair.
QuerySql buildQuery(const TableSpec& spec, const Query& q);
void bindAll(sql::Statement& st, const std::vector<Json>& binds);

}  // namespace zv::storage
