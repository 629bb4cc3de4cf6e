/*
 * Makes a SQLite connection answer like a SQL Server database: it registers T-SQL functions,
 * builds the catalogue views and turns SQLite's errors into numbered SQL Server errors.
 * prepareConnection registers the functions first and then has createCatalogViews make the views,
 * which call those functions to read T-SQL types out of declared column types. parseType is the
 * shared reading of such types, for result columns as well as for the views. Duplicate keys and
 * overflowing sums travel as message text behind a fixed prefix, which mapError takes apart again,
 * so both ends must agree on that format.
 */
#include "sqlite_env.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <vector>

namespace standin {

namespace {

// ---------------------------------------------------------------------------
// T-SQL types as SQLite keeps them in the declared column types.

struct TypeInfo {
  std::string base;  // upper case, e.g. NVARCHAR
  // Tells a missing length from a written one, because the defaults differ by caller: for a bare
  // NVARCHAR columnForType takes 4000, while fnCharLength reports 1.
  bool hasLen = false;
  // Set for MAX and also for a negative length. With MAX, len stays 0, so max has to be tested
  // before len is used.
  bool max = false;
  // The first number in the parentheses: a length for strings and binaries, the total digits for
  // DECIMAL, the fraction digits for DATETIME2 and TIME.
  int len = 0;
  int precision = -1;
  // Stays -1 when there is no second number; readers turn that into a scale of 0.
  int scale = -1;
};

// Splits a declared type at its parentheses: 'decimal(10, 2)' gives base DECIMAL, len 10 and scale
// 2, and 'nvarchar(max)' gives NVARCHAR with max set. An unknown name is not refused here but left
// in base, so the callers decide what an unknown type means. A missing closing parenthesis is
// tolerated: the rest of the text is then taken as the arguments.
TypeInfo parseType(std::string_view text) {
  TypeInfo t;
  std::string s = trim(text);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '[' || s.front() == '\'')) s = s.substr(1, s.size() - 2);
  s = upper(s);
  auto p = s.find('(');
  t.base = trim(s.substr(0, p));
  if (p != std::string::npos) {
    auto q = s.find(')', p);
    std::string args = s.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
    auto comma = args.find(',');
    std::string a0 = trim(args.substr(0, comma));
    if (a0 == "MAX") {
      t.max = true;
      t.hasLen = true;
    } else if (!a0.empty()) {
      t.hasLen = true;
      t.len = std::atoi(a0.c_str());
      if (t.len < 0) t.max = true;
    }
    if (comma != std::string::npos) t.scale = std::atoi(trim(args.substr(comma + 1)).c_str());
  }
  // Synonyms are folded into one name each, so that every later comparison and the lookup in
  // kSysTypes need a single spelling. A new synonym belongs here and not in the callers.
  if (t.base == "INTEGER") t.base = "INT";
  if (t.base == "CHARACTER") t.base = "CHAR";
  if (t.base == "DEC") t.base = "DECIMAL";
  if (t.base == "DOUBLE" || t.base == "DOUBLE PRECISION") t.base = "FLOAT";
  if (t.base == "NATIONAL CHARACTER VARYING" || t.base == "NATIONAL CHAR VARYING") t.base = "NVARCHAR";
  if (t.base == "SYSNAME") {
    t.base = "NVARCHAR";
    t.hasLen = true;
    t.len = 128;
  }
  return t;
}

bool isType(const TypeInfo& t, std::initializer_list<const char*> names) {
  for (auto n : names)
    if (t.base == n) return true;
  return false;
}

// The result column for a T-SQL type; false when the type is unknown.
bool columnForType(const std::string& typeText, tds::Column& c) {
  // Only the fields a type needs are written, and none for an unknown type, so whatever else the
  // caller left in c stays there.
  TypeInfo t = parseType(typeText);
  using tds::ColType;
  if (isType(t, {"INT"})) {
    c.type = ColType::Int;
    c.size = 4;
  } else if (isType(t, {"BIGINT"})) {
    c.type = ColType::Int;
    c.size = 8;
  } else if (isType(t, {"SMALLINT"})) {
    c.type = ColType::Int;
    c.size = 2;
  } else if (isType(t, {"TINYINT"})) {
    c.type = ColType::Int;
    c.size = 1;
  } else if (isType(t, {"BIT", "BOOLEAN"})) {
    c.type = ColType::Bit;
  } else if (isType(t, {"FLOAT"})) {
    c.type = ColType::Float;
    // FLOAT(n) with n up to 24 is the 4-byte form; FLOAT(53) and a bare FLOAT take 8 bytes.
    c.size = t.hasLen && t.len <= 24 ? 4 : 8;
  } else if (isType(t, {"REAL"})) {
    c.type = ColType::Float;
    c.size = 4;
  } else if (isType(t, {"DECIMAL", "NUMERIC"})) {
    c.type = ColType::Numeric;
    // A precision outside 1 to 38 falls back to 18, and a scale larger than the precision falls
    // back to 0. DECIMAL(10,2) gives 10 and 2, a bare DECIMAL gives 18 and 0. The precision must
    // be set first, because the scale is checked against it.
    c.precision = static_cast<uint8_t>(t.hasLen && t.len >= 1 && t.len <= 38 ? t.len : 18);
    c.scale = static_cast<uint8_t>(t.scale >= 0 && t.scale <= c.precision ? t.scale : 0);
    c.decimal = t.base == "DECIMAL";
  } else if (isType(t, {"MONEY"})) {
    c.type = ColType::Numeric;
    c.precision = 19;
    c.scale = 4;
  } else if (isType(t, {"SMALLMONEY"})) {
    c.type = ColType::Numeric;
    c.precision = 10;
    c.scale = 4;
  } else if (isType(t, {"NVARCHAR", "NCHAR", "NTEXT", "XML"})) {
    c.type = ColType::NVarChar;
    // The length counts characters here, not bytes. NTEXT and XML have no length of their own and
    // are sent as the unlimited form.
    c.maxLength = t.max || t.base == "NTEXT" || t.base == "XML" ? tds::Column::kMax
                  : t.hasLen && t.len > 0                         ? static_cast<uint32_t>(t.len)
                                                                  : 4000;
    // A declared length above the type's limit becomes the unlimited form: NVARCHAR(5000) is
    // described like NVARCHAR(MAX). The limit is 4000 for the wide types and 8000 for VARCHAR and
    // VARBINARY below.
    if (c.maxLength != tds::Column::kMax && c.maxLength > 4000) c.maxLength = tds::Column::kMax;
  } else if (isType(t, {"VARCHAR", "CHAR", "TEXT"})) {
    c.type = ColType::VarChar;
    c.maxLength = t.max || t.base == "TEXT" ? tds::Column::kMax
                  : t.hasLen && t.len > 0    ? static_cast<uint32_t>(t.len)
                                             : 8000;
    if (c.maxLength != tds::Column::kMax && c.maxLength > 8000) c.maxLength = tds::Column::kMax;
  } else if (isType(t, {"VARBINARY", "BINARY", "IMAGE", "ROWVERSION", "TIMESTAMP", "BLOB"})) {
    c.type = ColType::VarBinary;
    c.maxLength = t.max || t.base == "IMAGE" || t.base == "BLOB" ? tds::Column::kMax
                  : t.hasLen && t.len > 0                       ? static_cast<uint32_t>(t.len)
                                                                : 8000;
    if (c.maxLength != tds::Column::kMax && c.maxLength > 8000) c.maxLength = tds::Column::kMax;
  } else if (isType(t, {"DATETIME", "SMALLDATETIME"})) {
    c.type = ColType::DateTime;
  } else if (isType(t, {"DATETIME2"})) {
    c.type = ColType::DateTime2;
    // The number in parentheses is the count of fraction digits, 0 to 7. DATETIME2(3) gives 3; a
    // bare DATETIME2 or a number out of range gives 7.
    c.scale = static_cast<uint8_t>(t.hasLen && t.len >= 0 && t.len <= 7 ? t.len : 7);
  } else if (isType(t, {"DATE"})) {
    c.type = ColType::Date;
  } else if (isType(t, {"TIME"})) {
    c.type = ColType::Time;
    c.scale = static_cast<uint8_t>(t.hasLen && t.len >= 0 && t.len <= 7 ? t.len : 7);
  } else if (isType(t, {"DATETIMEOFFSET"})) {
    // Sent as text, not as a date type, with room for 40 characters.
    c.type = ColType::NVarChar;
    c.maxLength = 40;
  } else if (isType(t, {"UNIQUEIDENTIFIER"})) {
    // Also sent as text: 32 hexadecimal digits and 4 hyphens make 36 characters, the form fnNewId
    // produces.
    c.type = ColType::NVarChar;
    c.maxLength = 36;
  } else {
    return false;
  }
  return true;
}

struct SysType {
  const char* name;
  int id;
  int maxLength;
  int precision;
};
// Lower-case names with type id, storage size in bytes and precision; a precision of 0 is reported
// as NULL by fnPrecision. The sys_types view in catalogViews spells out the same rows, so a change
// here has to be made there too, or sys_columns and sys_types no longer join.
const SysType kSysTypes[] = {
    {"int", 56, 4, 10},          {"bigint", 127, 8, 19},       {"smallint", 52, 2, 5},
    {"tinyint", 48, 1, 3},       {"bit", 104, 1, 1},           {"float", 62, 8, 53},
    {"real", 59, 4, 24},         {"decimal", 106, 17, 38},     {"numeric", 108, 17, 38},
    {"money", 60, 8, 19},        {"smallmoney", 122, 4, 10},   {"nvarchar", 231, 8000, 0},
    {"varchar", 167, 8000, 0},   {"nchar", 239, 8000, 0},      {"char", 175, 8000, 0},
    {"varbinary", 165, 8000, 0}, {"binary", 173, 8000, 0},     {"datetime", 61, 8, 23},
    {"datetime2", 42, 8, 27},    {"date", 40, 3, 10},          {"time", 41, 5, 16},
    {"datetimeoffset", 43, 10, 34}, {"smalldatetime", 58, 4, 16}, {"uniqueidentifier", 36, 16, 0},
    {"text", 35, 16, 0},         {"ntext", 99, 16, 0},         {"image", 34, 16, 0},
    {"xml", 241, -1, 0}};

// Works on the base name after parseType has folded the synonyms, so a column declared INTEGER is
// found as int. Gives nullptr for a name that is not in the table, which the callers turn into
// NULL.
const SysType* sysType(const TypeInfo& t) {
  std::string n = lower(t.base);
  for (const auto& s : kSysTypes)
    if (n == s.name) return &s;
  return nullptr;
}

// NULL comes back as an empty string, so a function that must tell NULL from '' has to look at
// sqlite3_value_type itself, and before this call, because reading the text may convert the value
// in place.
std::string argText(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  return p ? reinterpret_cast<const char*>(p) : "";
}

// The T-SQL type of an identity column, kept in a comment of its table's definition.
std::string identityType(const std::string& tableSql) {
  auto p = tableSql.find("/*standin:");
  if (p == std::string::npos) return "INT";
  p += 10;
  auto e = tableSql.find("*/", p);
  return e == std::string::npos ? "INT" : tableSql.substr(p, e - p);
}

// standin_coltype(table sql, pk, declared type): the declared type, or the identity's T-SQL type.
void fnColType(sqlite3_context* c, int, sqlite3_value** a) {
  std::string decl = argText(a[2]);
  // SQLite allows AUTOINCREMENT only on a column declared INTEGER PRIMARY KEY, so the declared
  // type of an identity column says nothing about its T-SQL type. All three signs are required; an
  // ordinary INTEGER column keeps its declared type.
  if (iequals(decl, "INTEGER") && sqlite3_value_int(a[1]) == 1) {
    std::string sql = argText(a[0]);
    if (sql.find("AUTOINCREMENT") != std::string::npos) decl = identityType(sql);
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because decl is destroyed on
  // return. The other functions that return a local string rely on the same.
  sqlite3_result_text(c, decl.c_str(), -1, SQLITE_TRANSIENT);
}

void fnTypeName(sqlite3_context* c, int, sqlite3_value** a) {
  TypeInfo t = parseType(argText(a[0]));
  sqlite3_result_text(c, lower(t.base).c_str(), -1, SQLITE_TRANSIENT);
}
void fnTypeId(sqlite3_context* c, int, sqlite3_value** a) {
  auto s = sysType(parseType(argText(a[0])));
  if (s) sqlite3_result_int(c, s->id);
  else sqlite3_result_null(c);
}
// Gives the size in bytes, as sys.columns does: nvarchar(50) gives 100, varchar(50) gives 50 and a
// MAX type gives -1. A type without a length falls through to the size in kSysTypes, and an
// unknown type gives NULL.
void fnMaxLength(sqlite3_context* c, int, sqlite3_value** a) {
  TypeInfo t = parseType(argText(a[0]));
  auto s = sysType(t);
  if (!s) return sqlite3_result_null(c);
  if (t.max) return sqlite3_result_int(c, -1);
  bool wide = t.base == "NVARCHAR" || t.base == "NCHAR";
  if (t.hasLen && (wide || t.base == "VARCHAR" || t.base == "CHAR" || t.base == "VARBINARY" || t.base == "BINARY"))
    return sqlite3_result_int(c, wide ? 2 * t.len : t.len);
  if (t.base == "DECIMAL" || t.base == "NUMERIC") {
    int p = t.hasLen ? t.len : 18;
    // The storage size of a decimal grows with its precision: up to 9 digits take 5 bytes, up to
    // 19 take 9, up to 28 take 13 and more take 17. decimal(10,2) therefore gives 9.
    return sqlite3_result_int(c, p <= 9 ? 5 : p <= 19 ? 9 : p <= 28 ? 13 : 17);
  }
  sqlite3_result_int(c, s->maxLength);
}
// Gives the declared length in characters and not bytes, so nvarchar(50) gives 50 where
// fnMaxLength gives 100. NULL means the type has no character length; the catalogue views also use
// that NULL to decide whether a column shows a collation.
void fnCharLength(sqlite3_context* c, int, sqlite3_value** a) {
  TypeInfo t = parseType(argText(a[0]));
  if (!(t.base == "NVARCHAR" || t.base == "NCHAR" || t.base == "VARCHAR" || t.base == "CHAR" ||
        t.base == "VARBINARY" || t.base == "BINARY" || t.base == "NTEXT" || t.base == "TEXT"))
    return sqlite3_result_null(c);
  if (t.max) return sqlite3_result_int(c, -1);
  if (t.base == "NTEXT") return sqlite3_result_int(c, 1073741823);
  if (t.base == "TEXT") return sqlite3_result_int(c, 2147483647);
  // A string type declared without a length has length 1 in a T-SQL column definition.
  sqlite3_result_int(c, t.hasLen ? t.len : 1);
}
// For decimals the declared precision counts, 18 if none is given; for other types the value comes
// from kSysTypes. NULL for types without a precision passes straight into INFORMATION_SCHEMA,
// while sys_columns replaces it with 0.
void fnPrecision(sqlite3_context* c, int, sqlite3_value** a) {
  TypeInfo t = parseType(argText(a[0]));
  if (t.base == "DECIMAL" || t.base == "NUMERIC") return sqlite3_result_int(c, t.hasLen ? t.len : 18);
  auto s = sysType(t);
  if (s && s->precision) sqlite3_result_int(c, s->precision);
  else sqlite3_result_null(c);
}
// decimal(10,2) gives 2. decimal(10) gives 0, because parseType leaves the scale at -1 when there
// is no second number.
void fnScale(sqlite3_context* c, int, sqlite3_value** a) {
  TypeInfo t = parseType(argText(a[0]));
  if (t.base == "DECIMAL" || t.base == "NUMERIC") return sqlite3_result_int(c, t.scale > 0 ? t.scale : 0);
  auto s = sysType(t);
  if (s && s->precision) sqlite3_result_int(c, 0);
  else sqlite3_result_null(c);
}

// Code points of UTF-8 text as byte offsets.
std::vector<size_t> codePointStarts(const std::string& s) {
  // Every byte that is not a UTF-8 continuation byte (binary 10xxxxxx) begins a code point. For
  // 'aéb', stored in 4 bytes, the result is 0, 1, 3. The list has no entry for the end of the
  // text, so callers use s.size() there.
  std::vector<size_t> r;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) r.push_back(i);
  return r;
}

// Trailing spaces do not count, so 'ab  ' has length 2, and a text of spaces alone has length 0.
// NULL stays NULL.
void fnLen(sqlite3_context* c, int, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  std::string s = argText(a[0]);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // UTF-16 code units, as SQL Server counts under a collation without _SC.
  sqlite3_result_int64(c, static_cast<sqlite3_int64>(utf16Units(s)));
}

// Cuts at code point boundaries, so that a character of several bytes is never split. NULL in
// either argument gives NULL, a negative length is an error and a length beyond the text gives the
// whole text.
void fnLeftRight(sqlite3_context* c, int, sqlite3_value** a, bool left) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL || sqlite3_value_type(a[1]) == SQLITE_NULL)
    return sqlite3_result_null(c);
  std::string s = argText(a[0]);
  sqlite3_int64 n = sqlite3_value_int64(a[1]);
  if (n < 0) {
    sqlite3_result_error(c, "Invalid length parameter passed to the LEFT or RIGHT function.", -1);
    return;
  }
  auto starts = codePointStarts(s);
  size_t count = starts.size();
  // Capping at the number of code points keeps the index into starts valid. The two ends still
  // need their own case, because starts has no entry for the end of the text: for RIGHT('abcd', 2)
  // the cut is starts[4 - 2], but for a length of 0 it has to be s.size().
  size_t take = static_cast<size_t>(std::min<sqlite3_int64>(n, static_cast<sqlite3_int64>(count)));
  std::string r;
  if (left) r = s.substr(0, take == count ? s.size() : starts[take]);
  else r = s.substr(take == 0 ? s.size() : starts[count - take]);
  sqlite3_result_text(c, r.c_str(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
}
void fnLeft(sqlite3_context* c, int n, sqlite3_value** a) { fnLeftRight(c, n, a, true); }
void fnRight(sqlite3_context* c, int n, sqlite3_value** a) { fnLeftRight(c, n, a, false); }

// Searches without regard to case and gives a position counted in code points from 1, or 0 when
// nothing is found. CHARINDEX('L', 'Hello') finds byte 2, which is entry 2 of starts, and returns
// 3.
void fnCharIndex(sqlite3_context* c, int argc, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL || sqlite3_value_type(a[1]) == SQLITE_NULL)
    return sqlite3_result_null(c);
  std::string needle = lower(argText(a[0]));
  std::string hay = argText(a[1]);
  std::string hayLower = lower(hay);
  // These offsets come from the original text but are used on its lower-cased copy, so lower() has
  // to keep the byte length of each character.
  auto starts = codePointStarts(hay);
  size_t from = 0;
  if (argc > 2) {
    sqlite3_int64 s = sqlite3_value_int64(a[2]);
    // The start position is a code point number from 1 and is turned into a byte offset. 1 or less
    // searches from the beginning; a start past the end becomes hay.size(), where a non-empty
    // needle cannot be found.
    if (s > 1) from = static_cast<size_t>(s - 1) < starts.size() ? starts[static_cast<size_t>(s - 1)] : hay.size();
  }
  if (needle.empty()) return sqlite3_result_int(c, 0);
  size_t pos = hayLower.find(needle, from);
  if (pos == std::string::npos) return sqlite3_result_int(c, 0);
  // find gives a byte offset and starts is sorted, so a binary search turns the offset back into a
  // code point index.
  size_t idx = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), pos) - starts.begin());
  sqlite3_result_int64(c, static_cast<sqlite3_int64>(idx + 1));
}

void fnNewId(sqlite3_context* c, int, sqlite3_value**) {
  unsigned char b[16];
  sqlite3_randomness(16, b);
  // Fixes the bits that mark a version 4 (random) UUID and, on b[8], its variant; the other 122
  // bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  sqlite3_result_text(c, buf, -1, SQLITE_TRANSIENT);
}

// A value arrives with SQLite's storage class and not with its T-SQL type, so the result follows
// from the class: 8 for numbers, the byte count for a blob and two bytes per UTF-16 unit for text,
// as for NVARCHAR. 'abc' gives 6.
void fnDataLength(sqlite3_context* c, int, sqlite3_value** a) {
  switch (sqlite3_value_type(a[0])) {
    case SQLITE_NULL:
      return sqlite3_result_null(c);
    case SQLITE_INTEGER:
      return sqlite3_result_int(c, 8);
    case SQLITE_FLOAT:
      return sqlite3_result_int(c, 8);
    case SQLITE_BLOB:
      return sqlite3_result_int(c, sqlite3_value_bytes(a[0]));
    default:
      return sqlite3_result_int64(c, static_cast<sqlite3_int64>(2 * utf16Units(argText(a[0]))));
  }
}

}  // namespace

// Declared between the two unnamed namespaces because fnObjectId calls it ahead of its definition.
// Inside one of them this would declare a different function, local to the file.
bool validSchemaName(const std::string& name);

namespace {

// A stable object id for a table or view name.
int32_t objectId(const std::string& name) {
  // An FNV-1a hash of the lower-cased name, so dbo.Orders and dbo.ORDERS get the same id. Nothing
  // is stored: fnObjectName finds a name by computing the hash again, so both must hash the same
  // text.
  uint32_t h = 2166136261u;
  for (char ch : lower(name)) {
    h ^= static_cast<unsigned char>(ch);
    h *= 16777619u;
  }
  // Keeps 30 bits, so that adding 1000 cannot overflow: ids run from 1000 to 1073742823 and are
  // always positive.
  h &= 0x3FFFFFFF;
  return static_cast<int32_t>(h + 1000);
}

std::string bareName(std::string n) {
  // dbo.x, [dbo].[x], db..x → x
  auto dot = n.rfind('.');
  if (dot != std::string::npos) n = n.substr(dot + 1);
  if (n.size() >= 2 && ((n.front() == '[' && n.back() == ']') || (n.front() == '"' && n.back() == '"')))
    n = n.substr(1, n.size() - 2);
  return n;
}

// Looks the name up and hashes the spelling found in the catalogue, giving NULL when there is no
// such object. Without a schema, main is searched before the temporary tables.
void fnObjectId(sqlite3_context* c, int, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  std::string full = trim(argText(a[0]));
  std::string n = bareName(full);
  // schema.name in a schema other than dbo: that schema's database.
  std::string schema;
  // Everything before the last dot is the qualifier, and bareName takes its last part: db.sales.x
  // gives sales. For db..x that part is empty, which validSchemaName refuses, so the name is
  // looked up in main like one of dbo.
  if (auto dot = full.rfind('.'); dot != std::string::npos && dot > 0) {
    schema = bareName(full.substr(0, dot));
    if (iequals(schema, "dbo") || !validSchemaName(schema)) schema.clear();
  }
  sqlite3* db = sqlite3_context_db_handle(c);
  sqlite3_stmt* st = nullptr;
  // A schema name cannot be bound as a parameter, so it is written into the text. That works
  // because validSchemaName lets only letters, digits and underscores through; the object name is
  // bound.
  std::string q =
      schema.empty()
          ? "SELECT name FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE AND type IN ('table','view','index') "
            "UNION ALL SELECT name FROM sqlite_temp_schema WHERE name = ?1 COLLATE NOCASE AND type IN ('table','view')"
          : "SELECT name FROM \"" + schema + "\".sqlite_schema WHERE name = ?1 COLLATE NOCASE AND type IN ('table','view')";
  // Preparing also fails when no database of that schema name is attached; the object then counts
  // as missing.
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite3_result_null(c);
  sqlite3_bind_text(st, 1, n.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) {
    std::string found = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The schema is part of the hashed text, so sales.x and dbo.x have different ids. Names in dbo
    // are hashed bare, which is what fnObjectName and the catalogue views count on.
    sqlite3_result_int(c, objectId(schema.empty() ? found : schema + "." + found));
  } else {
    sqlite3_result_null(c);
  }
  sqlite3_finalize(st);
}

// HAS_PERMS_BY_NAME(securable, class, permission [, …]): the one login may
// do anything, so 1 for a database, a server, or an object that exists, and
// NULL (as SQL Server) for a securable that cannot be found.
void fnHasPermsByName(sqlite3_context* c, int n, sqlite3_value** a) {
  // Registered for any number of arguments, so SQLite does not check the count; this test has to
  // come before a[0] and a[1] are read.
  if (n < 3) return sqlite3_result_error(c, "HAS_PERMS_BY_NAME needs three arguments", -1);
  std::string cls = lower(trim(argText(a[1])));
  if (cls == "database" || cls == "server") return sqlite3_result_int(c, 1);
  if (cls != "object" || sqlite3_value_type(a[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  std::string name = bareName(trim(argText(a[0])));
  sqlite3_stmt* st = nullptr;
  const char* q =
      "SELECT 1 FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE AND type IN ('table','view') "
      "UNION ALL SELECT 1 FROM sqlite_temp_schema WHERE name = ?1 COLLATE NOCASE AND type IN ('table','view')";
  if (sqlite3_prepare_v2(sqlite3_context_db_handle(c), q, -1, &st, nullptr) != SQLITE_OK)
    return sqlite3_result_null(c);
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) sqlite3_result_int(c, 1);
  else sqlite3_result_null(c);
  sqlite3_finalize(st);
}

void fnObjectName(sqlite3_context* c, int, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  int id = sqlite3_value_int(a[0]);
  sqlite3* db = sqlite3_context_db_handle(c);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type IN ('table','view')", -1, &st, nullptr) != SQLITE_OK)
    return sqlite3_result_null(c);
  // Sets NULL first, as the answer that stands when no name hashes to the id. A match replaces it
  // and ends the walk.
  sqlite3_result_null(c);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (objectId(n) == id) {
      sqlite3_result_text(c, n.c_str(), -1, SQLITE_TRANSIENT);
      break;
    }
  }
  sqlite3_finalize(st);
}

// part is 0 for the year, 1 for the month and 2 for the day. Text that cannot be read as a date
// gives NULL and no error.
void fnDatePart(sqlite3_context* c, int, sqlite3_value** a, int part) {
  DateTime dt;
  if (sqlite3_value_type(a[0]) == SQLITE_NULL || !parseDateTime(argText(a[0]), dt)) return sqlite3_result_null(c);
  int64_t y;
  unsigned m, d;
  civilFromDays(dt.days, y, m, d);
  sqlite3_result_int64(c, part == 0 ? y : part == 1 ? m : d);
}
void fnYear(sqlite3_context* c, int n, sqlite3_value** a) { fnDatePart(c, n, a, 0); }
void fnMonth(sqlite3_context* c, int n, sqlite3_value** a) { fnDatePart(c, n, a, 1); }
void fnDay(sqlite3_context* c, int n, sqlite3_value** a) { fnDatePart(c, n, a, 2); }

// DATEADD, DATEDIFF, DATEPART with T-SQL's date parts.
enum class Part { Year, Quarter, Month, DayOfYear, Day, Week, Weekday, Hour, Minute, Second, Millisecond,
                  Microsecond, Nanosecond, Unknown };

// Short forms are easy to mix up: y is the day of the year and not the year, m is the month, while
// mi and n are minutes. Case does not matter. An unlisted name gives Unknown, which the callers
// report as an error.
Part datePart(const std::string& p) {
  static const std::pair<const char*, Part> names[] = {
      {"year", Part::Year},         {"yy", Part::Year},          {"yyyy", Part::Year},
      {"quarter", Part::Quarter},   {"qq", Part::Quarter},       {"q", Part::Quarter},
      {"month", Part::Month},       {"mm", Part::Month},         {"m", Part::Month},
      {"dayofyear", Part::DayOfYear}, {"dy", Part::DayOfYear},   {"y", Part::DayOfYear},
      {"day", Part::Day},           {"dd", Part::Day},           {"d", Part::Day},
      {"week", Part::Week},         {"wk", Part::Week},          {"ww", Part::Week},
      {"weekday", Part::Weekday},   {"dw", Part::Weekday},       {"w", Part::Weekday},
      {"hour", Part::Hour},         {"hh", Part::Hour},          {"minute", Part::Minute},
      {"mi", Part::Minute},         {"n", Part::Minute},         {"second", Part::Second},
      {"ss", Part::Second},         {"s", Part::Second},         {"millisecond", Part::Millisecond},
      {"ms", Part::Millisecond},    {"microsecond", Part::Microsecond}, {"mcs", Part::Microsecond},
      {"nanosecond", Part::Nanosecond}, {"ns", Part::Nanosecond}};
  std::string l = lower(p);
  for (const auto& [n, part] : names)
    if (l == n) return part;
  return Part::Unknown;
}

// 24 * 3600 seconds of 10,000,000 units each. DateTime::nanos is counted in these units as well,
// in spite of its name, so one hour is 36,000,000,000.
constexpr int64_t kTicksPerDay = 864000000000LL;  // 100 ns units

// Reads a date argument and counts the characters after its dot, at most 7, as its fraction
// digits: '10:00:00.123' gives 3. False means NULL or unreadable text, and digits is then not to
// be used. A time alone is placed on 1900-01-01, T-SQL's base date.
bool argDate(sqlite3_value* v, DateTime& dt, int& digits) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return false;
  std::string t = argText(v);
  if (!parseDateTime(t, dt)) return false;
  auto dot = t.find('.');
  digits = dot == std::string::npos ? 0 : static_cast<int>(std::min<size_t>(7, t.size() - dot - 1));
  if (!dt.hasDate) dt.days = daysFromCivil(1900, 1, 1);
  return true;
}

void fnDateAdd(sqlite3_context* c, int, sqlite3_value** a) {
  Part part = datePart(argText(a[0]));
  DateTime dt;
  int digits;
  // The date is tested before the date part, so a NULL date gives NULL even when the part is
  // unknown.
  if (sqlite3_value_type(a[1]) == SQLITE_NULL || !argDate(a[2], dt, digits)) return sqlite3_result_null(c);
  if (part == Part::Unknown) return sqlite3_result_error(c, "DATEADD: unknown date part", -1);
  int64_t n = sqlite3_value_int64(a[1]);
  if (part == Part::Year || part == Part::Quarter || part == Part::Month) {
    int64_t months = part == Part::Year ? 12 * n : part == Part::Quarter ? 3 * n : n;
    int64_t y;
    unsigned m, d;
    civilFromDays(dt.days, y, m, d);
    // Counts months from year 0, so that moving across a year end is plain addition. 2024-01-31
    // plus one month: 2024 * 12 + 0 + 1 = 24289, which divides back into year 2024 and month 2.
    int64_t total = y * 12 + (m - 1) + months;
    y = total / 12;
    m = static_cast<unsigned>(total % 12 + 1);
    static const unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned last = mdays[m - 1] + (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 1 : 0);
    // A day the target month does not have becomes its last day, with February at 29 in leap
    // years: 2024-01-31 plus one month gives 2024-02-29.
    dt.days = daysFromCivil(y, m, std::min(d, last));
  } else {
    int64_t unit = part == Part::Week ? 7 * kTicksPerDay
                   : (part == Part::Day || part == Part::DayOfYear || part == Part::Weekday) ? kTicksPerDay
                   : part == Part::Hour ? 36000000000LL : part == Part::Minute ? 600000000LL
                   : part == Part::Second ? 10000000LL : part == Part::Millisecond ? 10000LL
                   : part == Part::Microsecond ? 10LL : 0;
    // A unit of 0 stands for nanoseconds, which are finer than one 100 ns unit and so are divided
    // instead of multiplied: 250 ns add 2 units.
    int64_t add = unit ? n * unit : n / 100;
    int64_t total = dt.days * kTicksPerDay + dt.nanos + add;
    dt.days = total / kTicksPerDay;
    dt.nanos = total % kTicksPerDay;
    // Division truncates towards zero, so a total before day 0 leaves a negative remainder.
    // Borrowing a day brings the time of day back into the range from 0 up to one day.
    if (dt.nanos < 0) {
      dt.nanos += kTicksPerDay;
      --dt.days;
    }
    // A date without a time gets one only if the result is not midnight: '2024-01-01' plus one day
    // stays a date, plus one hour it is shown with its time.
    if (dt.nanos) dt.hasTime = true;
  }
  // Keeps the fraction digits of the argument but shows at least three once there is a time; a
  // date alone gets none.
  std::string r = formatDateTime(dt, dt.hasTime ? std::max(digits, 3) : 0, true, dt.hasTime);
  sqlite3_result_text(c, r.c_str(), -1, SQLITE_TRANSIENT);
}

int64_t partValue(Part part, const DateTime& dt) {
  int64_t y;
  unsigned m, d;
  civilFromDays(dt.days, y, m, d);
  switch (part) {
    case Part::Year: return y;
    case Part::Quarter: return (m - 1) / 3 + 1;
    case Part::Month: return m;
    case Part::DayOfYear: return dt.days - daysFromCivil(y, 1, 1) + 1;
    case Part::Day: return d;
    case Part::Weekday: return (dt.days + 1) % 7 + 1;  // Sunday = 1 (0001-01-01 was a Monday)
    case Part::Week: {
      int64_t jan1 = daysFromCivil(y, 1, 1);
      // Weeks begin on Sunday, and week 1 is the one holding 1 January. (jan1 + 1) % 7 is the
      // weekday of 1 January with Sunday as 0. In 2024 it is a Monday, so 1: 6 January gives (5 +
      // 1) / 7 + 1 = 1, and Sunday 7 January gives (6 + 1) / 7 + 1 = 2.
      return (dt.days - jan1 + (jan1 + 1) % 7) / 7 + 1;
    }
    case Part::Hour: return dt.nanos / 36000000000LL;
    case Part::Minute: return dt.nanos / 600000000LL % 60;
    case Part::Second: return dt.nanos / 10000000LL % 60;
    case Part::Millisecond: return dt.nanos / 10000 % 1000;
    // Counted from the start of the second, not of the millisecond: a fraction of .123456 gives
    // 123456. The nanosecond part works the same way, with .1234567 giving 123456700.
    case Part::Microsecond: return dt.nanos / 10 % 1000000;
    case Part::Nanosecond: return dt.nanos % 10000000 * 100;
    default: return 0;
  }
}

void fnDatePartOf(sqlite3_context* c, int, sqlite3_value** a) {
  Part part = datePart(argText(a[0]));
  DateTime dt;
  int digits;
  if (!argDate(a[1], dt, digits)) return sqlite3_result_null(c);
  if (part == Part::Unknown) return sqlite3_result_error(c, "DATEPART: unknown date part", -1);
  sqlite3_result_int64(c, partValue(part, dt));
}

void fnDateName(sqlite3_context* c, int n, sqlite3_value** a) {
  Part part = datePart(argText(a[0]));
  DateTime dt;
  int digits;
  if (!argDate(a[1], dt, digits)) return sqlite3_result_null(c);
  static const char* months[] = {"January", "February", "March", "April", "May", "June", "July",
                                 "August", "September", "October", "November", "December"};
  static const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  std::string r;
  // Only months and weekdays have names. Both parts count from 1, hence the - 1, and the list of
  // days begins with Sunday to match partValue. Any other part goes on to fnDatePartOf with the
  // same arguments, which also reports an unknown one.
  if (part == Part::Month) r = months[partValue(part, dt) - 1];
  else if (part == Part::Weekday) r = days[partValue(part, dt) - 1];
  else return fnDatePartOf(c, n, a);
  sqlite3_result_text(c, r.c_str(), -1, SQLITE_TRANSIENT);
}

void fnDateDiff(sqlite3_context* c, int, sqlite3_value** a) {
  Part part = datePart(argText(a[0]));
  DateTime x, y;
  int digits;
  if (!argDate(a[1], x, digits) || !argDate(a[2], y, digits)) return sqlite3_result_null(c);
  int64_t r = 0;
  int64_t ya, yb;
  unsigned ma, mb, da, db;
  civilFromDays(x.days, ya, ma, da);
  civilFromDays(y.days, yb, mb, db);
  // Both moments as 100 ns units since day 0, for the parts finer than a day.
  int64_t tx = x.days * kTicksPerDay + x.nanos, ty = y.days * kTicksPerDay + y.nanos;
  // Boundaries crossed, as T-SQL counts them.
  auto floorDiv = [](int64_t v, int64_t d) { return v >= 0 ? v / d : -((-v + d - 1) / d); };
  // Each case numbers the units both moments fall in and subtracts, so the result counts
  // boundaries and not elapsed time: 10:59 to 11:01 is one hour, and 2023-12-31 to 2024-01-01 is
  // one year. floorDiv rounds down for negative values too, so numbering stays even across zero.
  // The result is negative when the second date is earlier.
  switch (part) {
    case Part::Year: r = yb - ya; break;
    case Part::Quarter: r = (yb * 4 + (mb - 1) / 3) - (ya * 4 + (ma - 1) / 3); break;
    case Part::Month: r = (yb * 12 + mb) - (ya * 12 + ma); break;
    case Part::Day:
    case Part::DayOfYear:
    case Part::Weekday: r = y.days - x.days; break;
    // Day 0 is a Monday, so adding 1 makes the quotient step on Sundays: day 5, a Saturday, gives
    // 6 / 7 = 0, and day 6, a Sunday, gives 7 / 7 = 1.
    case Part::Week: r = floorDiv(y.days + 1, 7) - floorDiv(x.days + 1, 7); break;
    case Part::Hour: r = floorDiv(ty, 36000000000LL) - floorDiv(tx, 36000000000LL); break;
    case Part::Minute: r = floorDiv(ty, 600000000LL) - floorDiv(tx, 600000000LL); break;
    case Part::Second: r = floorDiv(ty, 10000000LL) - floorDiv(tx, 10000000LL); break;
    case Part::Millisecond: r = floorDiv(ty, 10000LL) - floorDiv(tx, 10000LL); break;
    case Part::Microsecond: r = floorDiv(ty, 10LL) - floorDiv(tx, 10LL); break;
    case Part::Nanosecond: r = (ty - tx) * 100; break;
    default: return sqlite3_result_error(c, "DATEDIFF: unknown date part", -1);
  }
  sqlite3_result_int64(c, r);
}

void fnSquare(sqlite3_context* c, int, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  double d = sqlite3_value_double(a[0]);
  sqlite3_result_double(c, d * d);
}

void fnRand(sqlite3_context* c, int, sqlite3_value**) {
  uint64_t r;
  sqlite3_randomness(sizeof r, &r);
  // Keeps 53 random bits, as many as a double holds exactly, and divides by 2^53; the result is at
  // least 0 and always below 1.
  sqlite3_result_double(c, static_cast<double>(r >> 11) / 9007199254740992.0);
}

void fnReverse(sqlite3_context* c, int, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  std::string s = argText(a[0]);
  auto starts = codePointStarts(s);
  std::string r;
  // Copies whole code points from last to first; reversing the bytes would break characters of
  // more than one byte. The last code point ends at s.size(), as starts has no entry for the end.
  for (size_t k = starts.size(); k-- > 0;)
    r += s.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : s.size()) - starts[k]);
  sqlite3_result_text(c, r.c_str(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
}

void fnAscii(sqlite3_context* c, int, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  std::string s = argText(a[0]);
  if (s.empty()) return sqlite3_result_null(c);
  sqlite3_result_int(c, static_cast<unsigned char>(s[0]));
}

void fnSpace(sqlite3_context* c, int, sqlite3_value** a) {
  sqlite3_int64 n = sqlite3_value_int64(a[0]);
  if (n < 0 || n > 8000) return sqlite3_result_null(c);
  std::string s(static_cast<size_t>(n), ' ');
  sqlite3_result_text(c, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void fnReplicate(sqlite3_context* c, int, sqlite3_value** a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  std::string s = argText(a[0]);
  sqlite3_int64 n = sqlite3_value_int64(a[1]);
  if (n < 0 || static_cast<size_t>(n) * s.size() > (8u << 20)) return sqlite3_result_null(c);
  std::string r;
  for (sqlite3_int64 k = 0; k < n; ++k) r += s;
  sqlite3_result_text(c, r.c_str(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
}

void fnConcat(sqlite3_context* c, int argc, sqlite3_value** a) {
  std::string r;
  // NULL counts as an empty string here, unlike with SQLite's || operator, where one NULL makes
  // the whole result NULL.
  for (int k = 0; k < argc; ++k)
    if (sqlite3_value_type(a[k]) != SQLITE_NULL) r += argText(a[k]);
  sqlite3_result_text(c, r.c_str(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
}

void fnIsNumeric(sqlite3_context* c, int, sqlite3_value** a) {
  int t = sqlite3_value_type(a[0]);
  if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) return sqlite3_result_int(c, 1);
  if (t != SQLITE_TEXT) return sqlite3_result_int(c, 0);
  std::string s = trim(argText(a[0]));
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  // strtod has to consume the whole trimmed text: '12.5' gives 1 and '12abc' gives 0. The test for
  // empty text is needed because strtod stops at once on '' and leaves end at the terminator.
  sqlite3_result_int(c, !s.empty() && end && *end == '\0');
}

// standin_duplicate(number, kind, object, name, key values...): fails the
// statement with SQL Server's duplicate-key error (2601 for a unique index,
// 2627 for a PRIMARY KEY or UNIQUE constraint); the error mapping reads it back.
constexpr const char* kRaised = "standin_raise:";

// The key values start at argument 4 and are joined with commas, NULL being shown as <NULL>. An
// SQL function can only fail with a text, so number and message go out together, as in
// 'standin_raise:2627:Violation of ...', and sqliteError splits them again.
void fnDuplicate(sqlite3_context* c, int argc, sqlite3_value** a) {
  std::string values;
  for (int k = 4; k < argc; ++k) {
    if (k > 4) values += ", ";
    values += sqlite3_value_type(a[k]) == SQLITE_NULL ? std::string("<NULL>") : argText(a[k]);
  }
  const int number = sqlite3_value_int(a[0]);
  const std::string kind = argText(a[1]), object = argText(a[2]), name = argText(a[3]);
  const std::string text =
      number == 2601 ? "Cannot insert duplicate key row in object '" + object + "' with unique index '" + name +
                           "'. The duplicate key value is (" + values + ")."
                     : "Violation of " + kind + " constraint '" + name + "'. Cannot insert duplicate key in object '" +
                           object + "'. The duplicate key value is (" + values + ").";
  const std::string raised = kRaised + std::to_string(number) + ":" + text;
  sqlite3_result_error(c, raised.c_str(), static_cast<int>(raised.size()));
}

// standin_sum(value, type): SUM as SQL Server types it. `type` is the
// argument's T-SQL type, or "column:NAME:TABLE:…" for a bare column, whose
// declared type is looked up in those tables; an empty or unknown type adds
// in 64 bits, as SQLite does. An int, smallint or tinyint argument is added
// up as int, and a sum that leaves int's range fails with error 8115, as
// there: at that row, not only at the end.
struct SumState {
  // True once narrow has been worked out, so the column's type is looked up for the first row of a
  // group only. SQLite hands out this memory zeroed and no constructor runs, so each field has to
  // start from a value that is all zero bits.
  bool resolved = false;
  bool narrow = false;  // the sum is an int
  bool any = false;     // a value other than NULL was added
  // A value that is no integer was met. From then on the sum lives in d and i is left as it was.
  bool real = false;
  int64_t i = 0;
  double d = 0;
};

// Compares the name without its length and trailing blanks. BIGINT is not in the list, so a bigint
// column is added up in 64 bits.
bool intType(std::string type) {
  type = upper(type.substr(0, type.find('(')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "INT" || type == "INTEGER" || type == "SMALLINT" || type == "TINYINT";
}

bool narrowSum(sqlite3* db, const std::string& hint) {
  static constexpr std::string_view kColumn = "column:";
  if (hint.rfind(kColumn, 0) != 0) return intType(hint);
  // A hint of 'column:Qty:Orders:Items' becomes the parts Qty, Orders and Items: the column first,
  // then the tables it may belong to.
  std::vector<std::string> parts;
  for (size_t at = kColumn.size();;) {
    const size_t colon = hint.find(':', at);
    parts.push_back(hint.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  // The first table that has the column decides. A column without a declared type, like one found
  // in none of the tables, is added up in 64 bits.
  for (size_t t = 1; t < parts.size(); ++t) {
    const char* declared = nullptr;
    if (sqlite3_table_column_metadata(db, nullptr, parts[t].c_str(), parts[0].c_str(), &declared, nullptr,
                                      nullptr, nullptr, nullptr) == SQLITE_OK)
      return declared && intType(declared);
  }
  return false;
}

void fnSumStep(sqlite3_context* c, int, sqlite3_value** a) {
  auto* s = static_cast<SumState*>(sqlite3_aggregate_context(c, sizeof(SumState)));
  if (!s) return sqlite3_result_error_nomem(c);
  if (!s->resolved) {  // the context starts zeroed: a fresh SumState
    s->resolved = true;
    s->narrow = narrowSum(sqlite3_context_db_handle(c), argText(a[1]));
  }
  // A NULL adds nothing and leaves any unset, so a group of only NULLs sums to NULL and not to 0.
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) return;
  s->any = true;
  auto overflow = [&](const char* type) {
    const std::string raised = std::string(kRaised) + "8115:Arithmetic overflow error converting expression to data type " + type + ".";
    sqlite3_result_error(c, raised.c_str(), static_cast<int>(raised.size()));
  };
  // The numeric type is asked for, so text that looks like an integer is added as one. The first
  // other value carries the integer sum over into d, once, before real is set: 1, 2 and 0.5 give i
  // = 3, then d = 3.0 and 3.5.
  if (sqlite3_value_numeric_type(a[0]) != SQLITE_INTEGER || s->real) {
    if (!s->real) s->d = static_cast<double>(s->i);
    s->real = true;
    s->d += sqlite3_value_double(a[0]);
    return;
  }
  // The 64-bit check comes first, so that the test against int's range sees a total that has not
  // wrapped. An error set here ends the statement.
  if (__builtin_add_overflow(s->i, sqlite3_value_int64(a[0]), &s->i)) return overflow("bigint");
  if (s->narrow && (s->i > INT32_MAX || s->i < INT32_MIN)) return overflow("int");
}

void fnSumFinal(sqlite3_context* c) {
  // Asking with size 0 allocates nothing, so s is null when there was no row at all; SUM over no
  // rows is NULL.
  auto* s = static_cast<SumState*>(sqlite3_aggregate_context(c, 0));
  if (!s || !s->any) return sqlite3_result_null(c);
  if (s->real) return sqlite3_result_double(c, s->d);
  sqlite3_result_int64(c, s->i);
}

// SCHEMA_NAME(): dbo, the default schema of every login; SCHEMA_NAME(id): the
// schema with that id in sys.schemas.
void fnSchemaName(sqlite3_context* c, int argc, sqlite3_value** a) {
  if (argc == 0) return sqlite3_result_text(c, "dbo", -1, SQLITE_STATIC);
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  sqlite3_stmt* st = nullptr;
  // Reads the temporary view made by createCatalogViews. It is prepared at the time of the call,
  // so the function can be registered before the view exists.
  if (sqlite3_prepare_v2(sqlite3_context_db_handle(c), "SELECT name FROM sys_schemas WHERE schema_id = ?1", -1, &st,
                         nullptr) != SQLITE_OK)
    return sqlite3_result_null(c);
  sqlite3_bind_int64(st, 1, sqlite3_value_int64(a[0]));
  if (sqlite3_step(st) == SQLITE_ROW)
    sqlite3_result_text(c, reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), -1, SQLITE_TRANSIENT);
  else
    sqlite3_result_null(c);
  sqlite3_finalize(st);
}

// The string is read at every call and not when the function is registered, so a change by its
// owner shows at once in db_name() and the user functions.
void fnSessionText(sqlite3_context* c, int, sqlite3_value**) {
  auto s = static_cast<const std::string*>(sqlite3_user_data(c));
  sqlite3_result_text(c, s->c_str(), -1, SQLITE_TRANSIENT);
}

// The catalogue views of one connection. Schemas other than dbo are attached
// databases of the same names; INFORMATION_SCHEMA shows their tables too.
std::vector<std::string> catalogViews(const Catalog& catalog) {
  // The first two entries have to stay the INFORMATION_SCHEMA views, because everySchema is
  // applied to them by position. Each text must begin with CREATE TEMP VIEW and the name followed
  // by a space, from which createCatalogViews reads the name. The sys_schemas entry is a
  // placeholder that is replaced below.
  std::vector<std::string> v = {
    "CREATE TEMP VIEW information_schema_tables AS SELECT db_name() AS TABLE_CATALOG, 'dbo' COLLATE NOCASE AS TABLE_SCHEMA, "
    "name COLLATE NOCASE AS TABLE_NAME, CASE type WHEN 'view' THEN 'VIEW' ELSE 'BASE TABLE' END AS TABLE_TYPE "
    "FROM main.sqlite_schema WHERE type IN ('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",

    "CREATE TEMP VIEW information_schema_columns AS SELECT db_name() AS TABLE_CATALOG, 'dbo' COLLATE NOCASE AS TABLE_SCHEMA, "
    "m.name COLLATE NOCASE AS TABLE_NAME, p.name COLLATE NOCASE AS COLUMN_NAME, p.cid + 1 AS ORDINAL_POSITION, "
    "p.dflt_value AS COLUMN_DEFAULT, CASE WHEN p.\"notnull\" OR p.pk THEN 'NO' ELSE 'YES' END AS IS_NULLABLE, "
    "standin_type_name(standin_coltype(m.sql, p.pk, p.type)) AS DATA_TYPE, standin_char_length(standin_coltype(m.sql, p.pk, p.type)) AS CHARACTER_MAXIMUM_LENGTH, "
    "standin_precision(standin_coltype(m.sql, p.pk, p.type)) AS NUMERIC_PRECISION, standin_scale(standin_coltype(m.sql, p.pk, p.type)) AS NUMERIC_SCALE, "
    "CASE WHEN standin_char_length(standin_coltype(m.sql, p.pk, p.type)) IS NULL THEN NULL ELSE 'SQL_Latin1_General_CP1_CI_AS' END AS COLLATION_NAME "
    "FROM main.sqlite_schema m JOIN pragma_table_info(m.name, 'main') p "
    "WHERE m.type IN ('table','view') AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",

    "CREATE TEMP VIEW sys_objects AS SELECT name COLLATE NOCASE AS name, object_id(name) AS object_id, "
    "NULL AS principal_id, 1 AS schema_id, 0 AS parent_object_id, "
    "CASE type WHEN 'view' THEN 'V' ELSE 'U' END AS type, "
    "CASE type WHEN 'view' THEN 'VIEW' ELSE 'USER_TABLE' END AS type_desc, "
    "'2024-01-01 00:00:00.000' AS create_date, '2024-01-01 00:00:00.000' AS modify_date, "
    "0 AS is_ms_shipped, 0 AS is_published, 0 AS is_schema_published "
    "FROM main.sqlite_schema WHERE type IN ('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",

    "CREATE TEMP VIEW sys_tables AS SELECT * FROM sys_objects WHERE type = 'U'",
    "CREATE TEMP VIEW sys_views AS SELECT * FROM sys_objects WHERE type = 'V'",
    "CREATE TEMP VIEW sys_all_objects AS SELECT * FROM sys_objects",

    "CREATE TEMP VIEW sys_columns AS SELECT object_id(m.name) AS object_id, p.name COLLATE NOCASE AS name, "
    "p.cid + 1 AS column_id, standin_type_id(standin_coltype(m.sql, p.pk, p.type)) AS system_type_id, standin_type_id(standin_coltype(m.sql, p.pk, p.type)) AS user_type_id, "
    "standin_max_length(standin_coltype(m.sql, p.pk, p.type)) AS max_length, ifnull(standin_precision(standin_coltype(m.sql, p.pk, p.type)), 0) AS precision, "
    "ifnull(standin_scale(standin_coltype(m.sql, p.pk, p.type)), 0) AS scale, "
    "CASE WHEN standin_char_length(standin_coltype(m.sql, p.pk, p.type)) IS NULL THEN NULL ELSE 'SQL_Latin1_General_CP1_CI_AS' END AS collation_name, "
    "CASE WHEN p.\"notnull\" OR p.pk THEN 0 ELSE 1 END AS is_nullable, "
    "CASE WHEN p.pk = 1 AND m.sql LIKE '%AUTOINCREMENT%' THEN 1 ELSE 0 END AS is_identity, "
    "0 AS is_computed "
    "FROM main.sqlite_schema m JOIN pragma_table_info(m.name, 'main') p "
    "WHERE m.type IN ('table','view') AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",

    "CREATE TEMP VIEW sys_schemas AS SELECT 'dbo' AS name, 1 AS schema_id, 1 AS principal_id",

    "CREATE TEMP VIEW sys_types AS SELECT column1 AS name, column2 AS system_type_id, column2 AS user_type_id, "
    "1 AS schema_id, column3 AS max_length, column4 AS precision, 0 AS scale, 0 AS is_user_defined FROM (VALUES "
    "('int',56,4,10),('bigint',127,8,19),('smallint',52,2,5),('tinyint',48,1,3),('bit',104,1,1),"
    "('float',62,8,53),('real',59,4,24),('decimal',106,17,38),('numeric',108,17,38),('money',60,8,19),"
    "('smallmoney',122,4,10),('nvarchar',231,8000,0),('varchar',167,8000,0),('nchar',239,8000,0),"
    "('char',175,8000,0),('varbinary',165,8000,0),('binary',173,8000,0),('datetime',61,8,23),"
    "('datetime2',42,8,27),('date',40,3,10),('time',41,5,16),('datetimeoffset',43,10,34),"
    "('smalldatetime',58,4,16),('uniqueidentifier',36,16,0),('text',35,16,0),('ntext',99,16,0),"
    "('image',34,16,0),('xml',241,-1,0))",

    "CREATE TEMP VIEW sys_indexes AS SELECT object_id(m.tbl_name) AS object_id, m.name COLLATE NOCASE AS name, "
    "2 AS type, 'NONCLUSTERED' AS type_desc, 0 AS is_primary_key, "
    "CASE WHEN m.sql LIKE 'CREATE UNIQUE%' THEN 1 ELSE 0 END AS is_unique "
    "FROM main.sqlite_schema m WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
  };
  // Every schema's part of an INFORMATION_SCHEMA view: the dbo part written
  // for another attached database.
  auto everySchema = [&](std::string& view) {
    // Splits the view just after ' AS ': head keeps 'CREATE TEMP VIEW name AS ' and dboPart begins
    // at SELECT, so a changed copy can be appended with UNION ALL.
    const std::string head = view.substr(0, view.find(" AS SELECT ") + 4);
    const std::string dboPart = view.substr(head.size());
    for (const auto& schema : catalog.schemas) {
      std::string part = dboPart;
      const std::string quoted = "\"" + schema + "\".";
      for (size_t at = part.find("main."); at != std::string::npos; at = part.find("main.", at + quoted.size()))
        part.replace(at, 5, quoted);
      // Replaces the five characters of 'dbo' with its quotes. Both INFORMATION_SCHEMA views must
      // keep this exact wording: if it is not found, replace gets npos and throws.
      part.replace(part.find("'dbo' COLLATE NOCASE AS TABLE_SCHEMA"), 5, "'" + schema + "'");
      // Only the columns view has this call; the 33 characters replaced are the whole of it.
      // Without the change the columns would be looked up in main and not in the schema's own
      // database.
      auto info = part.find("pragma_table_info(m.name, 'main')");
      if (info != std::string::npos) part.replace(info, 33, "pragma_table_info(m.name, '" + schema + "')");
      view += " UNION ALL " + part;
    }
  };
  everySchema(v[0]);
  everySchema(v[1]);
  std::string schemas = "CREATE TEMP VIEW sys_schemas AS SELECT 'dbo' COLLATE NOCASE AS name, 1 AS schema_id, 1 AS principal_id";
  // Ids follow the position in catalog.schemas: the first schema gets 5, the second 6. dbo keeps
  // 1, the schema_id that sys_objects shows.
  for (size_t k = 0; k < catalog.schemas.size(); ++k)
    schemas += " UNION ALL SELECT '" + catalog.schemas[k] + "', " + std::to_string(5 + k) + ", 1";
  for (auto& view : v)
    if (view.rfind("CREATE TEMP VIEW sys_schemas ", 0) == 0) view = schemas;
  // A database with a case-sensitive collation compares the catalogue's names
  // with regard to case.
  if (catalog.caseSensitive)
    for (auto& view : v)
      for (size_t at = view.find("COLLATE NOCASE"); at != std::string::npos; at = view.find("COLLATE NOCASE", at))
        view.replace(at, 14, "COLLATE BINARY");
  return v;
}

// Errors the way SQL Server numbers them, from SQLite's.
SqlError sqliteError(sqlite3* db, int rc, const std::string& database) {
  // Message and code belong to the connection's latest call, so they have to be read before
  // anything else runs on db. The tests below go from the most specific to the most general, and
  // the order matters where one condition includes another.
  std::string msg = sqlite3_errmsg(db);
  int ext = sqlite3_extended_errcode(db);
  // Gives the text behind a prefix, or an empty string when the prefix is absent, so one call both
  // tests for a message and takes the name out of it.
  auto after = [&](const std::string& prefix) -> std::string {
    auto p = msg.find(prefix);
    return p == std::string::npos ? std::string() : msg.substr(p + prefix.size());
  };
  auto split = [](const std::string& qualified, std::string& table, std::string& column) {
    // A key of several columns is listed as 'orders.id, orders.line'; only the first is used,
    // giving table orders and column id. Without a dot both outputs get the whole name.
    std::string first = qualified.substr(0, qualified.find(','));
    auto dot = first.find('.');
    table = dot == std::string::npos ? first : first.substr(0, dot);
    column = dot == std::string::npos ? first : first.substr(dot + 1);
  };
  if (ext == SQLITE_CONSTRAINT_NOTNULL) {
    std::string t, c;
    split(after("failed: "), t, c);
    return SqlError(515, "Cannot insert the value NULL into column '" + c + "', table '" + database + ".dbo." + t +
                             "'; column does not allow nulls. INSERT fails.", 2);
  }
  // An error raised by fnDuplicate or fnSumStep. 'standin_raise:2601:Cannot insert ...' gives the
  // number 2601, as atoi stops at the colon, and the rest is the finished message. Duplicate keys
  // get class 14, other errors 16.
  if (msg.rfind(kRaised, 0) == 0) {
    const std::string rest = msg.substr(std::strlen(kRaised));
    const auto colon = rest.find(':');
    const int number = std::atoi(rest.c_str());
    return SqlError(number, rest.substr(colon + 1), 1, number == 2601 || number == 2627 ? 14 : 16);
  }
  if (ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_ROWID) {
    // Keys the triggers do not guard (an identity value under IDENTITY_INSERT,
    // a filtered index, a table of another schema): the value is not known here.
    std::string t, c;
    split(after("failed: "), t, c);
    bool pk = ext != SQLITE_CONSTRAINT_UNIQUE;
    // Without a constraint name from SQLite, one is made up from the first 8 characters of the
    // table: orders_archive with a primary key gives 'PK__orders_a'.
    return SqlError(2627, std::string("Violation of ") + (pk ? "PRIMARY KEY" : "UNIQUE KEY") + " constraint '" +
                              (pk ? "PK__" : "UQ__") + t.substr(0, 8) + "'. Cannot insert duplicate key in object 'dbo." +
                              t + "'. The duplicate key value is (?).",
                    1, 14);
  }
  if (ext == SQLITE_CONSTRAINT_FOREIGNKEY)
    return SqlError(547, "The statement conflicted with a FOREIGN KEY constraint.", 0);
  // The constraint's name carries the details: 'standin_len:customers.name' gives table customers
  // and column name. This test and the one for standin_range have to come before the general CHECK
  // case, which would report 547 for both.
  if (ext == SQLITE_CONSTRAINT_CHECK && msg.find("standin_len:") != std::string::npos) {
    std::string t, c;
    split(after("standin_len:"), t, c);
    return SqlError(2628, "String or binary data would be truncated in table '" + database + ".dbo." + t +
                              "', column '" + c + "'.", 1);
  }
  if (ext == SQLITE_CONSTRAINT_CHECK && msg.find("standin_range:") != std::string::npos) {
    std::string what = after("standin_range:");
    // The target type stands behind the last colon of the constraint's name; without a colon it is
    // reported as int.
    auto colon = what.rfind(':');
    std::string type = colon == std::string::npos ? "int" : what.substr(colon + 1);
    return SqlError(8115, "Arithmetic overflow error converting expression to data type " + type + ".", 2);
  }
  if (ext == SQLITE_CONSTRAINT_CHECK)
    return SqlError(547, "The statement conflicted with the CHECK constraint. (" + msg + ")", 0);
  // The extended code also covers the variants of SQLITE_BUSY, whose low byte is the plain code.
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED || (ext & 0xFF) == SQLITE_BUSY)
    return SqlError(1222, "Lock request time out period exceeded.", 51);
  // From here on only the wording of SQLite's message tells the errors apart, so a changed wording
  // in the library ends in the general 50000 at the bottom.
  std::string x;
  if (!(x = after("no such table: ")).empty()) {
    // Drops the database name in front: 'main.orders' is reported as 'orders'. For columns the
    // last dot counts, so 'o.qty' becomes 'qty'.
    auto dot = x.find('.');
    if (dot != std::string::npos) x = x.substr(dot + 1);
    return SqlError(208, "Invalid object name '" + x + "'.");
  }
  if (!(x = after("no such column: ")).empty()) {
    auto dot = x.rfind('.');
    if (dot != std::string::npos) x = x.substr(dot + 1);
    return SqlError(207, "Invalid column name '" + x + "'.");
  }
  if (msg.find(" has no column named ") != std::string::npos)
    return SqlError(207, "Invalid column name '" + after(" has no column named ") + "'.");
  if (msg.find("syntax error") != std::string::npos) {
    // From 'near "FORM": syntax error' the first cut leaves 'FORM": syntax error' and the second
    // leaves FORM.
    std::string near = after("near \"");
    near = near.substr(0, near.find("\": syntax error"));
    return SqlError(102, "Incorrect syntax near '" + near + "'.");
  }
  if (msg.find("incomplete input") != std::string::npos || msg.find("unrecognized token") != std::string::npos)
    return SqlError(102, "Incorrect syntax near the end of the statement.");
  if (msg.find(" already exists") != std::string::npos) {
    // 'table orders already exists' is cut to 'table orders', and dropping the first word leaves
    // the name, whatever kind of object it is.
    std::string n = msg.substr(0, msg.find(" already exists"));
    n = n.substr(n.find(' ') + 1);
    return SqlError(2714, "There is already an object named '" + n + "' in the database.", 6);
  }
  if (!(x = after("no such function: ")).empty())
    return SqlError(195, "'" + x + "' is not a recognized built-in function name.");
  if (!(x = after("no such index: ")).empty())
    return SqlError(3701, "Cannot drop the index '" + x + "', because it does not exist or you do not have permission.", 7);
  if (msg.find("values for") != std::string::npos && msg.find("columns") != std::string::npos)
    return SqlError(110, "There are fewer columns in the INSERT statement than values specified in the VALUES clause. "
                         "The number of values in the VALUES clause must match the number of columns specified in the INSERT statement.");
  if (msg.find("wrong number of arguments") != std::string::npos)
    return SqlError(174, "The function requires a different number of arguments. (" + msg + ")");
  if (msg.find("integer overflow") != std::string::npos)
    return SqlError(8115, "Arithmetic overflow error converting expression to data type int.");
  // Whatever is not recognised keeps SQLite's own text under 50000, a number goesOn counts among
  // those that do not end the batch.
  return SqlError(50000, msg);
}

// Errors after which SQL Server goes on with the next statement of the batch.
bool goesOn(int number) {
  // Covers broken constraints, overflow, truncation, lock timeouts and errors numbered 50000 or
  // more. Other numbers give false, such as 208 for a missing table or 102 for a syntax error. A
  // new number returned by sqliteError has to be considered here as well.
  switch (number) {
    case 515:
    case 547:
    case 2601:
    case 2627:
    case 2628:
    case 544:
    case 8152:
    case 8115:
    case 8134:
    case 1222:
    case 3902:
    case 3903:
    case 628:
    case 50000:
      return true;
    default:
      return number >= 50000;
  }
}

}  // namespace

bool columnFor(const std::string& typeText, tds::Column& c) { return columnForType(typeText, c); }

std::string identityTypeIn(const std::string& tableSql) { return identityType(tableSql); }

SqlError mapError(sqlite3* db, int rc, const std::string& database) { return sqliteError(db, rc, database); }

bool statementLevel(int number) { return goesOn(number); }

// The name becomes part of a file name and is written into SQL text between quotes, so only
// letters, digits and underscores are let through, at most 128 of them and no digit in front.
bool validSchemaName(const std::string& name) {
  if (name.empty() || name.size() > 128 || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char ch : name)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  // main and temp are SQLite's own database names, and dbo stands for main, so none of them can
  // name an attached database. The comparison ignores case.
  for (const char* reserved : {"dbo", "sys", "information_schema", "main", "temp", "guest"})
    if (iequals(name, reserved)) return false;
  return true;
}

// shop.db and sales give shop.db.schema.sales, next to the main file. schemaNames recognises the
// files by the same middle part, so the two have to change together.
std::string schemaFile(const std::string& databaseFile, const std::string& schema) {
  return databaseFile + ".schema." + schema;
}

std::vector<std::string> schemaNames(const std::string& databaseFile) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  const fs::path file(databaseFile);
  const std::string prefix = file.filename().string() + ".schema.";
  std::error_code ec;
  // A file name without a directory has an empty parent path, which cannot be listed; the current
  // directory is meant.
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // With ec given, a directory that cannot be opened yields no entries and does not throw, so the
  // result is an empty list.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string n = entry.path().filename().string();
    if (n.rfind(prefix, 0) != 0) continue;
    std::string schema = n.substr(prefix.size());
    // Other files can share the prefix, such as SQLite's 'shop.db.schema.sales-journal'; the
    // hyphen makes that name invalid and it is passed over.
    if (validSchemaName(schema)) names.push_back(schema);
  }
  // A directory is listed in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Drops each view before making it, so it can be called again on the same connection when the
// schemas in the catalogue have changed. Throws at the first view that cannot be created; those
// made before it remain.
void createCatalogViews(sqlite3* db, const Catalog& catalog) {
  for (const auto& v : catalogViews(catalog)) {
    const size_t nameAt = std::string("CREATE TEMP VIEW ").size();
    const std::string name = v.substr(nameAt, v.find(' ', nameAt) - nameAt);
    char* err = nullptr;
    sqlite3_exec(db, ("DROP VIEW IF EXISTS temp." + name).c_str(), nullptr, nullptr, nullptr);
    if (sqlite3_exec(db, v.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied before sqlite3_free, since it belongs to SQLite's allocator and is
      // still needed for the exception.
      std::string e = err ? err : "";
      sqlite3_free(err);
      throw std::runtime_error("cannot create the catalogue views: " + e);
    }
  }
}

// database and user are kept as pointers, not copied, so both strings have to outlive the use of
// the connection and stay at the same address.
void prepareConnection(sqlite3* db, const std::string* database, const std::string* user,
                       const Catalog& catalog) {
  struct Fn {
    const char* name;
    int args;
    void (*f)(sqlite3_context*, int, sqlite3_value**);
    bool deterministic;
  };
  // A deterministic function may be computed once for constant arguments, so the flag is false for
  // those that give random values or read the catalogue: newid() has to differ from row to row. An
  // argument count of -1 accepts any number, and a function with an optional argument is listed
  // once per count.
  const Fn fns[] = {
      {"standin_type_name", 1, fnTypeName, true}, {"standin_type_id", 1, fnTypeId, true},
      {"standin_coltype", 3, fnColType, true},
      {"standin_max_length", 1, fnMaxLength, true}, {"standin_char_length", 1, fnCharLength, true},
      {"standin_precision", 1, fnPrecision, true}, {"standin_scale", 1, fnScale, true},
      {"standin_len", 1, fnLen, true},             {"standin_left", 2, fnLeft, true},
      {"standin_right", 2, fnRight, true},         {"charindex", 2, fnCharIndex, true},
      {"charindex", 3, fnCharIndex, true},         {"newid", 0, fnNewId, false},
      {"datalength", 1, fnDataLength, true},       {"object_id", 1, fnObjectId, false},
      {"object_id", 2, fnObjectId, false},         {"object_name", 1, fnObjectName, false},
      {"year", 1, fnYear, true},                   {"month", 1, fnMonth, true},
      {"day", 1, fnDay, true},                     {"space", 1, fnSpace, true},
      {"replicate", 2, fnReplicate, true},         {"concat", -1, fnConcat, true},
      {"isnumeric", 1, fnIsNumeric, true},
      {"standin_dateadd", 3, fnDateAdd, true},     {"standin_datediff", 3, fnDateDiff, true},
      {"standin_datepart", 2, fnDatePartOf, true}, {"standin_datename", 2, fnDateName, true},
      {"square", 1, fnSquare, true},               {"rand", 0, fnRand, false},
      {"rand", 1, fnRand, false},                  {"reverse", 1, fnReverse, true},
      {"ascii", 1, fnAscii, true},                 {"has_perms_by_name", -1, fnHasPermsByName, false},
      {"schema_name", 0, fnSchemaName, true},      {"schema_name", 1, fnSchemaName, false},
      {"standin_duplicate", -1, fnDuplicate, false},
  };
  for (const auto& f : fns)
    sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0),
                               nullptr, f.f, nullptr, nullptr, nullptr);
  // Not in the table above because it is an aggregate: it has no plain function but a step for
  // each row and a final call for each group.
  sqlite3_create_function_v2(db, "standin_sum", 2, SQLITE_UTF8, nullptr, nullptr, fnSumStep, fnSumFinal, nullptr);
  // The const_cast is there only because SQLite takes a plain void pointer; fnSessionText only
  // reads the string. Not marked deterministic, as the text can change while the connection is
  // open.
  sqlite3_create_function_v2(db, "db_name", 0, SQLITE_UTF8, const_cast<std::string*>(database), fnSessionText,
                             nullptr, nullptr, nullptr);
  for (const char* n : {"suser_sname", "user_name", "suser_name", "system_user"})
    sqlite3_create_function_v2(db, n, 0, SQLITE_UTF8, const_cast<std::string*>(user), fnSessionText, nullptr,
                               nullptr, nullptr);
  createCatalogViews(db, catalog);
}

}  // namespace standin
