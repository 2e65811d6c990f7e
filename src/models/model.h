#pragma once
// What every stored record begins with, and how a table is described: each record's
// field table names the JSON key (the member's name), the column and its definition.
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.h"
#include "base/time.h"

namespace models {

using base::Field;

struct Model {
  uint64_t ID = 0;
  base::Timestamp CreatedAt;
  base::Timestamp UpdatedAt;
  std::optional<base::Timestamp> DeletedAt;  // set once the record is soft-deleted
};

// The four common columns, first in every table.
template <class T>
constexpr auto CommonFields() {
  return std::tuple{Field{"ID", &Model::ID, "id", "bigint unsigned NOT NULL AUTO_INCREMENT"},
                    Field{"CreatedAt", &Model::CreatedAt, "created_at", "datetime(3) NULL"},
                    Field{"UpdatedAt", &Model::UpdatedAt, "updated_at", "datetime(3) NULL"},
                    Field{"DeletedAt", &Model::DeletedAt, "deleted_at", "datetime(3) NULL"}};
}

struct Index {
  std::string_view name;
  std::string_view column;  // one column, or several as "a,b,c" (a composite index)
  bool unique = false;
};

}  // namespace models
