/*
 * Turns a Query into SQL fragments for one table. buildQuery picks the columns the query ranges
 * over: pk, or the one or two columns of an index. It then adds conditions per query kind with ?
 * placeholders and collects the values to bind in placeholder order. bindAll binds those values
 * from position 1. Query's builder methods only set the kind, values and bounds that buildQuery
 * reads.
 */
#include "storage/store_query.hpp"

#include "storage/object_store.hpp"
#include "storage/record_codec.hpp"
#include "storage/sqlite.hpp"

namespace zv::storage {

QuerySql buildQuery(const TableSpec& spec, const Query& q) {
  QuerySql out;
  std::vector<std::string> cols;
  // An empty index name, or the table's key field itself, queries pk directly.
  if (q.index.empty() || q.index == spec.keyField) {
    cols.push_back("pk");
  } else {
    const IndexSpec* index = spec.findIndex(q.index);
    if (!index) throw StoreError("Table " + spec.name + " has no index " + q.index, StoreError::Kind::data);
    for (const auto& f : index->fields) cols.push_back(fieldColumn(f));
  }
  std::vector<std::string> conds;
  for (const auto& c : cols) {
    // Rows whose index columns are null are left out, so an index only sees records that have its
    // fields.
    if (c != "pk") conds.push_back(c + " IS NOT NULL");
  }
  // compound means a two-field index, whose values must then be [first, second] pairs.
  bool compound = cols.size() == 2;
  auto valueParts = [&](const Json& v) -> std::vector<Json> {
    if (!compound) return {v};
    if (!v.is_array() || v.size() != 2) throw StoreError("A compound index takes [first, second] values", StoreError::Kind::data);
    return {v[0], v[1]};
  };
  auto bound = [&](const Json& v, bool lower, bool inclusive) {
    if (v.is_null()) return;
    auto parts = valueParts(v);
    const Json& last = parts.back();
    if (isKeyMarker(last, kMinKeySubtype) || isKeyMarker(last, kMaxKeySubtype)) {
      bool isMin = isKeyMarker(last, kMinKeySubtype);
      if (!compound) {
        // A single-field bound at the extremes selects everything on that side.
        if ((lower && !isMin) || (!lower && isMin)) conds.push_back("0");
        return;
      }
      // (a, min) .. (a, max): only the first field bounds the range.
      std::string op = lower ? (isMin ? ">=" : ">") : (isMin ? "<" : "<=");
      conds.push_back(cols[0] + " " + op + " ?");
      out.binds.push_back(parts[0]);
      return;
    }
    std::string op = lower ? (inclusive ? ">=" : ">") : (inclusive ? "<=" : "<");
    if (compound) {
      // The row-value comparison orders by the first column, then the second, matching the ORDER
      // BY below.
      conds.push_back("(" + cols[0] + ", " + cols[1] + ") " + op + " (?, ?)");
      out.binds.push_back(parts[0]);
      out.binds.push_back(parts[1]);
    } else {
      conds.push_back(cols[0] + " " + op + " ?");
      out.binds.push_back(parts[0]);
    }
  };
  switch (q.kind) {
    case Query::Kind::all:
      break;
    case Query::Kind::equals: {
      auto parts = valueParts(q.values.at(0));
      for (std::size_t i = 0; i < cols.size(); ++i) {
        // A part that is not a valid key makes the equality match nothing rather than fail.
        if (!isValidKey(parts[i])) {
          conds.push_back("0");
          break;
        }
        conds.push_back(cols[i] + " = ?");
        out.binds.push_back(parts[i]);
      }
      break;
    }
    case Query::Kind::anyOf: {
      if (q.values.empty()) {
        // An empty list matches nothing, since "IN ()" would not parse.
        conds.push_back("0");
        break;
      }
      std::string list;
      for (const auto& v : q.values) {
        auto parts = valueParts(v);
        if (!list.empty()) list += ", ";
        if (compound) {
          list += "(?, ?)";
          out.binds.push_back(parts[0]);
          out.binds.push_back(parts[1]);
        } else {
          list += "?";
          out.binds.push_back(parts[0]);
        }
      }
      conds.push_back((compound ? "(" + cols[0] + ", " + cols[1] + ")" : cols[0]) + " IN (" + list + ")");
      break;
    }
    case Query::Kind::below:
      bound(q.upper, false, false);
      break;
    case Query::Kind::range:
      bound(q.lower, true, q.includeLower);
      bound(q.upper, false, q.includeUpper);
      break;
  }
  for (const auto& c : conds) out.where += (out.where.empty() ? " WHERE " : " AND ") + c;
  std::string dir = q.reverse ? " DESC" : "";
  for (const auto& c : cols) out.order += (out.order.empty() ? " ORDER BY " : ", ") + c + dir;
  // pk always ends the order, so rows with equal index values come back in a fixed order, reversed
  // along with the rest.
  if (cols.back() != "pk") out.order += ", pk" + dir;
  if (q.limit || q.offset) {
    // SQLite reads LIMIT -1 as no limit, so an offset can be used alone.
    out.order += " LIMIT " + std::to_string(q.limit ? static_cast<std::int64_t>(*q.limit) : -1);
    out.order += " OFFSET " + std::to_string(q.offset);
  }
  return out;
}

void bindAll(sql::Statement& st, const std::vector<Json>& binds) {
  // SQLite placeholders are numbered from 1.
  int i = 1;
  for (const auto& v : binds) bindKey(st, i++, v);
}

// ---- Queries ----

Query& Query::equals(Json value) {
  kind = Kind::equals;
  values = {std::move(value)};
  return *this;
}
Query& Query::anyOf(std::vector<Json> list) {
  kind = Kind::anyOf;
  values = std::move(list);
  return *this;
}
Query& Query::below(Json value) {
  kind = Kind::below;
  upper = std::move(value);
  // below is always exclusive.
  includeUpper = false;
  return *this;
}
Query& Query::between(Json low, Json high, bool includeLow, bool includeHigh) {
  kind = Kind::range;
  lower = std::move(low);
  upper = std::move(high);
  includeLower = includeLow;
  includeUpper = includeHigh;
  return *this;
}

}  // namespace zv::storage
