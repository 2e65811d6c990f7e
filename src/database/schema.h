#pragma once
// Tables as the records describe them, and bringing the database up to date with them.
//
// A table that is missing is created whole. An existing one gains its missing columns
// and indexes, and a column whose type, size, precision, nullability, uniqueness,
// default or comment differs is redefined; nothing is ever dropped. A database that is
// already up to date receives no statement at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "database/database.h"

namespace database {

// A column definition as written after the column's name, e.g.
// "varchar(128) DEFAULT '用户'" or "bigint unsigned NOT NULL AUTO_INCREMENT".
struct ColumnDefinition {
  std::string type;           // lower case; boolean is tinyint(1), integer is int
  std::vector<int64_t> args;  // size or precision: varchar(256) → {256}
  bool isUnsigned = false;
  bool notNull = false;
  bool autoIncrement = false;
  bool unique = false;
  bool primaryKey = false;
  std::optional<std::string> defaultValue;  // the literal without quotes; nullopt: none or NULL
  bool defaultIsText = false;               // the default was a quoted text
  std::string comment;
};

ColumnDefinition ParseColumnDefinition(std::string_view text);

struct ColumnSchema {
  std::string name;
  std::string definition;
};
struct IndexSchema {
  std::string name;
  std::string column;  // one column, or several as "a,b,c" (a composite index)
  bool unique = false;
};
struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;  // in table order
  std::string primaryKey;             // a column name, or empty
  std::vector<IndexSchema> indexes;
};

// A stored record's table: T::kTable, the columns of T::Fields() and T::Indexes(); the
// primary key is its "id" column.
template <base::Described T>
TableSchema SchemaOf() {
  TableSchema t{.name = std::string(T::kTable)};
  base::ForEachField<T>([&](const auto& f) {
    t.columns.push_back({std::string(f.column), std::string(f.sqlType)});
    if (f.column == "id") t.primaryKey = "id";
  });
  std::apply(
      [&](const auto&... i) {
        (t.indexes.push_back({std::string(i.name), std::string(i.column), i.unique}), ...);
      },
      T::Indexes());
  return t;
}

// Creates or completes the table; returns the statements it ran (none when it was up to date).
base::Expected<std::vector<std::string>> Migrate(Pool& pool, const TableSchema& table);

template <base::Described T>
base::Expected<std::vector<std::string>> AutoMigrate(Pool& pool) {
  return Migrate(pool, SchemaOf<T>());
}
template <base::Described T>
base::Expected<std::vector<std::string>> AutoMigrate() {
  return Migrate(DB(), SchemaOf<T>());
}

}  // namespace database
