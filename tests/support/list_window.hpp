/*
 * Mirrors a live list in a plain vector of rows by applying each ListDelta: a reset replaces every
 * row, otherwise removals, upserts at their indices and text appends to fields follow in that
 * order.
 */
#pragma once
// A window's copy of a live list: each delta applied the way the interface applies it.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "storage/live_list.hpp"

namespace zv::test {

inline void applyDelta(std::vector<Json>& rows, const storage::ListDelta& d) {
  if (d.reset) {
    rows = d.rows;
    return;
  }
  auto drop = [&](const Json& id) { std::erase_if(rows, [&](const Json& r) { return r.value("id", Json()) == id; }); };
  for (const auto& id : d.removed) drop(id);
  // All upserted ids are dropped before any insert, so each index counts positions in the list
  // without those rows and a moved row is never left twice.
  for (const auto& [index, row] : d.upserted) drop(row.value("id", Json()));
  for (const auto& [index, row] : d.upserted) rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(index), row);
  for (const auto& a : d.appended) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Json& r) { return r.value("id", Json()) == a.id; });
    if (row == rows.end()) continue;
    Json& field = (*row)[a.field];
    field = field.is_string() ? field.get<std::string>() + a.text : a.text;
  }
}

}  // namespace zv::test
