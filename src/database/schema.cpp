/*
 * Brings one table in line with a TableSchema. Migrate asks information_schema whether the table
 * exists, and creates it whole with its primary key and indexes when it does not. Otherwise it
 * reads the existing columns, adds those that are missing, redefines those that differ, and then
 * creates indexes whose names are absent. A column differs when its wanted definition text, parsed
 * into a ColumnDefinition by ParseColumnDefinition, disagrees field by field with the reported
 * column. The pool's DatetimePrecision decides both which columns query runs and whether forServer
 * strips temporal precisions, and each successful statement is recorded and returned.
 */
#include "database/schema.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace database {
namespace {

// Each byte goes through unsigned char, so bytes above 127, such as UTF-8 text, never reach
// tolower as negative values, which it does not accept.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Splits at blanks outside quotes and parentheses.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) break;
    size_t start = i;
    // depth counts open parentheses and quote holds the open quote character, so "decimal(10, 2)"
    // and "'a b'" each stay one token; the returned views point into s, which must outlive them.
    int depth = 0;
    char quote = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (quote) {
        // Inside quotes a backslash skips the next character, so 'it\'s' does not end early; a
        // doubled quote closes and at once reopens, which keeps 'it''s' one token too.
        if (c == '\\' && i + 1 < s.size())
          ++i;
        else if (c == quote)
          quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (depth == 0 && std::isspace(static_cast<unsigned char>(c))) {
        break;
      }
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A token counts as a quoted literal only when it has at least two characters and starts and ends
// with the same quote character.
bool quoted(std::string_view s) {
  return s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front();
}

// 'it''s' and 'it\'s' both give it's.
std::string unquote(std::string_view s) {
  // Callers check quoted first: front() and the size - 2 cut need at least two characters. \n, \t
  // and \0 become their characters, and any other escaped character stands for itself.
  char q = s.front();
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n == '0' ? '\0' : n;
    } else if (s[i] == q && i + 1 < s.size() && s[i + 1] == q) {
      out += q;
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Collects every run of digits and skips everything else, signs and commas included: "(10,2)"
// gives {10, 2}.
std::vector<int64_t> numbersIn(std::string_view s) {
  std::vector<int64_t> out;
  size_t i = 0;
  while (i < s.size()) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      int64_t v = 0;
      auto r = std::from_chars(s.data() + i, s.data() + s.size(), v);
      out.push_back(v);
      i = static_cast<size_t>(r.ptr - s.data());
    } else {
      ++i;
    }
  }
  return out;
}

// Maps aliases to one spelling per type so differs can compare them with DATA_TYPE; bool replaces
// any parsed arguments with {1}, so "boolean" equals tinyint(1).
std::string canonicalType(std::string_view name, std::vector<int64_t>& args) {
  std::string t = lower(name);
  if (t == "bool" || t == "boolean") {
    args = {1};
    return "tinyint";
  }
  if (t == "integer") return "int";
  if (t == "dec" || t == "numeric" || t == "fixed") return "decimal";
  if (t == "real") return "double";
  return t;
}

bool isInteger(std::string_view t) {
  return t == "tinyint" || t == "smallint" || t == "mediumint" || t == "int" || t == "bigint";
}
bool isNumeric(std::string_view t) { return isInteger(t) || t == "float" || t == "double" || t == "decimal"; }
bool isCharacter(std::string_view t) { return t == "char" || t == "varchar" || t == "binary" || t == "varbinary"; }
bool isTemporal(std::string_view t) { return t == "datetime" || t == "timestamp" || t == "time"; }

// A text default is kept whole, even "NULL"; otherwise NULL means no default and true/false become
// 1/0.
std::optional<std::string> normalDefault(std::string v, bool text) {
  if (text) return v;
  std::string l = lower(v);
  if (l == "null") return std::nullopt;
  if (l == "true") return "1";
  if (l == "false") return "0";
  return v;
}

// Defaults match as numbers only when both texts parse entirely, so "1.50" matches "1.5"; the
// empty checks matter because strtod consumes nothing from "" and its end pointer already sits on
// the terminator.
bool sameNumber(const std::string& a, const std::string& b) {
  char* endA = nullptr;
  char* endB = nullptr;
  double x = std::strtod(a.c_str(), &endA);
  double y = std::strtod(b.c_str(), &endB);
  return !a.empty() && !b.empty() && *endA == 0 && *endB == 0 && x == y;
}

// A column as information_schema reports it.
struct ExistingColumn {
  std::string name, dataType, columnType, nullable, columnKey, extra, comment;
  std::optional<std::string> defaultValue;
  std::optional<int64_t> charLength, numericPrecision, numericScale, datetimePrecision;
  static constexpr auto Fields() {
    using base::Field;
    using C = ExistingColumn;
    return std::tuple{Field{"name", &C::name},
                      Field{"data_type", &C::dataType},
                      Field{"column_type", &C::columnType},
                      Field{"nullable", &C::nullable},
                      Field{"column_key", &C::columnKey},
                      Field{"extra", &C::extra},
                      Field{"comment", &C::comment},
                      Field{"default_value", &C::defaultValue},
                      Field{"char_length", &C::charLength},
                      Field{"numeric_precision", &C::numericPrecision},
                      Field{"numeric_scale", &C::numericScale},
                      Field{"datetime_precision", &C::datetimePrecision}};
  }
};

// Labels are given explicitly: MySQL 8 reports information_schema names in upper case.
#define VENUE_COLUMNS_SQL(datetimePrecision)                                                                  \
  "SELECT COLUMN_NAME AS name, DATA_TYPE AS data_type, COLUMN_TYPE AS column_type, IS_NULLABLE AS nullable, " \
  "COLUMN_KEY AS column_key, EXTRA AS extra, COLUMN_COMMENT AS comment, COLUMN_DEFAULT AS default_value, "    \
  "CHARACTER_MAXIMUM_LENGTH AS char_length, NUMERIC_PRECISION AS numeric_precision, "                         \
  "NUMERIC_SCALE AS numeric_scale, " datetimePrecision                                                        \
  " AS datetime_precision "                                                                                   \
  "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION"
// Chosen by Migrate from pool.DatetimePrecision(); on older servers datetime_precision is NULL,
// which differs reads as 0.
constexpr std::string_view kColumnsSql = VENUE_COLUMNS_SQL("DATETIME_PRECISION");
// Servers without fractional seconds (before MySQL 5.6.4) have no DATETIME_PRECISION column.
constexpr std::string_view kColumnsSqlWithoutFractions = VENUE_COLUMNS_SQL("NULL");
#undef VENUE_COLUMNS_SQL
constexpr std::string_view kTableExistsSql =
    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?";
constexpr std::string_view kIndexesSql =
    "SELECT DISTINCT INDEX_NAME AS name FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?";

// The stored default in either server's form: MariaDB quotes texts and writes NULL for
// "no default" of a nullable column; MySQL leaves texts bare and gives SQL NULL.
std::optional<std::string> existingDefault(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  // A quoted value is MariaDB's text form; a bare one goes through normalDefault as non-text, so
  // MariaDB's literal NULL becomes no default, like MySQL's SQL NULL.
  if (quoted(*raw)) return unquote(*raw);
  return normalDefault(*raw, false);
}

bool sameDefault(const ColumnDefinition& want, const ExistingColumn& have) {
  std::optional<std::string> w =
      want.defaultValue ? normalDefault(*want.defaultValue, want.defaultIsText) : std::nullopt;
  std::optional<std::string> h = existingDefault(have.defaultValue);
  // Equal when both lack a default; if only one has one they differ; otherwise the texts must
  // match exactly or as the same number.
  if (!w || !h) return !w && !h;
  return *w == *h || sameNumber(*w, *h);
}

bool differs(const ColumnDefinition& want, const ExistingColumn& have) {
  // want.type is already lower case from canonicalType, so the server's DATA_TYPE is lowered to
  // match.
  if (lower(have.dataType) != want.type) return true;
  std::string columnType = lower(have.columnType);
  // Signedness counts only for numeric types and is read from COLUMN_TYPE, e.g. "int(10)
  // unsigned".
  if (isNumeric(want.type) && (columnType.find("unsigned") != std::string::npos) != want.isUnsigned) return true;
  if (isCharacter(want.type)) {
    // A character type written without a length is one long, so "char" matches a reported length
    // of 1; a missing length (-1) never matches.
    int64_t size = want.args.empty() ? 1 : want.args[0];
    if (have.charLength.value_or(-1) != size) return true;
  } else if (want.type == "decimal") {
    // Bare "decimal" means (10,0) and "decimal(8)" means (8,0).
    int64_t precision = want.args.size() > 0 ? want.args[0] : 10;
    int64_t scale = want.args.size() > 1 ? want.args[1] : 0;
    if (have.numericPrecision.value_or(-1) != precision || have.numericScale.value_or(-1) != scale) return true;
  } else if (want.type == "float" || want.type == "double") {
    // "float" and "float(10,2)": only the written arguments say it; integer display
    // widths, by contrast, mean nothing and are not compared.
    size_t open = columnType.find('(');
    // Numbers between the first '(' and ')': "double(10,2) unsigned" gives {10, 2}, compared with
    // the written {10, 2}; bare "double" gives {} on both sides.
    std::vector<int64_t> haveArgs = open == std::string::npos
                                        ? std::vector<int64_t>{}
                                        : numbersIn(columnType.substr(open, columnType.find(')') - open));
    if (haveArgs != want.args) return true;
  } else if (isTemporal(want.type)) {
    // Precision defaults to 0 on both sides; with no DATETIME_PRECISION the NULL reads as 0,
    // matching the precision forServer already stripped.
    int64_t precision = want.args.empty() ? 0 : want.args[0];
    if (have.datetimePrecision.value_or(0) != precision) return true;
  }
  // A primary key column is NOT NULL whether or not its definition says so.
  bool wantNullable = !want.notNull && !want.primaryKey;
  if ((have.nullable == "YES") != wantNullable) return true;
  if (!sameDefault(want, have)) return true;
  if (want.comment != have.comment) return true;
  if (want.autoIncrement != (lower(have.extra).find("auto_increment") != std::string::npos)) return true;
  // Only a wanted uniqueness is checked, and either a unique or a primary key satisfies it.
  if (want.unique && have.columnKey != "UNI" && have.columnKey != "PRI") return true;
  return false;
}

// Servers without fractional seconds get datetime where the record says datetime(3).
std::string forServer(std::string_view definition, int datetimePrecision) {
  // Tokens are views into definition, so the type's offset comes from pointer difference and only
  // its parenthesised part is cut. With precision 0, "datetime(3) NOT NULL" becomes "datetime NOT
  // NULL"; other types and servers with fractional seconds keep the text.
  auto t = tokens(definition);
  if (t.empty() || datetimePrecision > 0) return std::string(definition);
  std::string_view type = t[0];
  std::string name = lower(type.substr(0, type.find('(')));
  if (!isTemporal(name) || type.find('(') == std::string_view::npos) return std::string(definition);
  size_t offset = static_cast<size_t>(type.data() - definition.data());
  return std::string(definition.substr(0, offset)) + std::string(type.substr(0, type.find('('))) +
         std::string(definition.substr(offset + type.size()));
}

base::Expected<std::string> quote(std::string_view identifier) {
  // Backticks are refused rather than escaped, so a name can never close its own quoting.
  if (identifier.empty() || identifier.find('`') != std::string_view::npos)
    return base::Fail("invalid identifier \"" + std::string(identifier) + "\"");
  return "`" + std::string(identifier) + "`";
}

// An index's columns, "a" or "a,b desc,c" (most significant first), each quoted; " desc"
// after a name makes that part descending.
base::Expected<std::string> quoteColumns(std::string_view columns) {
  std::string out;
  for (size_t from = 0;;) {
    size_t comma = columns.find(',', from);
    std::string_view part =
        columns.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    constexpr std::string_view kDesc = " desc";
    // Only a lower-case " desc" on a part longer than it counts: "b desc" becomes `b` DESC, while
    // a lone "desc" is a column name.
    bool desc = part.size() > kDesc.size() && part.substr(part.size() - kDesc.size()) == kDesc;
    if (desc) part.remove_suffix(kDesc.size());
    auto q = quote(part);
    if (!q) return q;
    out += *q;
    if (desc) out += " DESC";
    // "a,b desc" yields "`a`, `b` DESC"; an empty part fails in quote and fails the whole list.
    if (comma == std::string_view::npos) return out;
    out += ", ";
    from = comma + 1;
  }
}

}  // namespace

ColumnDefinition ParseColumnDefinition(std::string_view text) {
  ColumnDefinition d;
  auto t = tokens(text);
  if (t.empty()) return d;
  std::string_view type = t[0];
  size_t open = type.find('(');
  // Arguments come from the type's parentheses before canonicalType, which may replace them.
  if (open != std::string_view::npos) d.args = numbersIn(type.substr(open));
  d.type = canonicalType(type.substr(0, open), d.args);
  // Words not recognised below are skipped, so clauses such as CHARACTER SET leave no trace in the
  // result.
  for (size_t i = 1; i < t.size(); ++i) {
    std::string word = lower(t[i]);
    // next advances i past the value it returns, so a DEFAULT or COMMENT value is never read as a
    // keyword; at the end it gives an empty view.
    auto next = [&]() -> std::string_view { return i + 1 < t.size() ? t[++i] : std::string_view(); };
    if (word == "unsigned") {
      d.isUnsigned = true;
    } else if (word == "not" && i + 1 < t.size() && lower(t[i + 1]) == "null") {
      d.notNull = true;
      ++i;
    } else if (word == "auto_increment") {
      d.autoIncrement = true;
    } else if (word == "unique") {
      d.unique = true;
      if (i + 1 < t.size() && lower(t[i + 1]) == "key") ++i;
    } else if (word == "primary") {
      d.primaryKey = true;
      if (i + 1 < t.size() && lower(t[i + 1]) == "key") ++i;
    } else if (word == "default") {
      std::string_view v = next();
      d.defaultIsText = quoted(v);
      // DEFAULT NULL leaves no default and DEFAULT TRUE stores "1"; a quoted default keeps its
      // exact text.
      d.defaultValue = d.defaultIsText ? unquote(v) : normalDefault(std::string(v), false);
    } else if (word == "comment") {
      std::string_view v = next();
      d.comment = quoted(v) ? unquote(v) : std::string(v);
    }
  }
  return d;
}

base::Expected<std::vector<std::string>> Migrate(Pool& pool, const TableSchema& table) {
  std::vector<std::string> ran;
  // A statement is recorded only after it succeeds; on the first error Migrate returns that error
  // and drops the record.
  auto run = [&](std::string sql) -> base::Expected<void> {
    auto r = pool.ExecOnce(sql);
    if (!r) return std::unexpected(r.error());
    ran.push_back(std::move(sql));
    return {};
  };
  auto name = quote(table.name);
  if (!name) return std::unexpected(name.error());

  std::vector<std::string> definitions;
  for (const auto& c : table.columns) {
    auto q = quote(c.name);
    if (!q) return std::unexpected(q.error());
    // Definitions are adapted to the server once and reused for CREATE TABLE and for each ADD or
    // MODIFY.
    definitions.push_back(*q + " " + forServer(c.definition, pool.DatetimePrecision()));
  }

  auto exists = QueryScalar<int64_t>(pool, kTableExistsSql, {table.name});
  if (!exists) return std::unexpected(exists.error());
  if (*exists == 0) {
    std::string sql = "CREATE TABLE " + *name + " (";
    for (const auto& d : definitions) sql += d + ",";
    if (!table.primaryKey.empty()) sql += "PRIMARY KEY (" + *quote(table.primaryKey) + "),";
    for (const auto& i : table.indexes) {
      auto in = quote(i.name), ic = quoteColumns(i.column);
      if (!in || !ic) return base::Fail("invalid index " + i.name);
      sql += std::string(i.unique ? "UNIQUE INDEX " : "INDEX ") + *in + " (" + *ic + "),";
    }
    // Every part ended with a comma; the last one becomes the closing parenthesis.
    sql.back() = ')';
    sql += " DEFAULT CHARSET=utf8mb4";
    if (auto r = run(std::move(sql)); !r) return std::unexpected(r.error());
    return ran;
  }

  auto existing = Select<ExistingColumn>(pool, pool.DatetimePrecision() > 0 ? kColumnsSql : kColumnsSqlWithoutFractions,
                                         {table.name});
  if (!existing) return std::unexpected(existing.error());
  // Columns match by name ignoring case; existing columns absent from the record are left alone.
  for (size_t k = 0; k < table.columns.size(); ++k) {
    const auto& column = table.columns[k];
    auto have = std::find_if(existing->begin(), existing->end(),
                             [&](const ExistingColumn& e) { return equalsIgnoringCase(e.name, column.name); });
    if (have == existing->end()) {
      // Added where the record has it, so the table keeps the record's column order.
      std::string where = k == 0 ? " FIRST" : " AFTER " + *quote(table.columns[k - 1].name);
      if (auto r = run("ALTER TABLE " + *name + " ADD COLUMN " + definitions[k] + where); !r)
        return std::unexpected(r.error());
    } else if (differs(ParseColumnDefinition(forServer(column.definition, pool.DatetimePrecision())), *have)) {
      if (auto r = run("ALTER TABLE " + *name + " MODIFY COLUMN " + definitions[k]); !r)
        return std::unexpected(r.error());
    }
  }

  std::vector<std::string> indexes;
  // Index names are lowered for a case-insensitive match; an index whose name is listed is kept
  // even if its columns differ.
  auto listed = pool.Query(kIndexesSql, {table.name}, [&](const Row& row) -> base::Expected<void> {
    std::string n;
    Assign(n, row[0]);
    indexes.push_back(lower(n));
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  for (const auto& i : table.indexes) {
    if (std::find(indexes.begin(), indexes.end(), lower(i.name)) != indexes.end()) continue;
    auto in = quote(i.name), ic = quoteColumns(i.column);
    if (!in || !ic) return base::Fail("invalid index " + i.name);
    // Indexes come after the column changes, so an index over a newly added column finds it.
    if (auto r = run(std::string(i.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + *in + " ON " + *name + " (" +
                     *ic + ")");
        !r)
      return std::unexpected(r.error());
  }
  return ran;
}

}  // namespace database
