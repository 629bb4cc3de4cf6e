// T-SQL as the service, tsql and schema files send it, read into statements
// and translated to SQLite.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace standin::sql {

struct Tok {
  enum Type { Word, QuotedId, Str, NStr, Num, Hex, Var, SysVar, Op, Semi };
  Type type;
  std::string v;  // word as written; literal/identifier value without quotes; operator text
  bool is(std::string_view word) const { return type == Word && iequals(v, word); }
  bool op(std::string_view o) const { return type == Op && v == o; }
  bool isName() const { return type == Word || type == QuotedId; }
};

// Splits T-SQL into tokens; comments and white space are dropped.
// Throws SqlError 105 for an unclosed literal, 113 for an unclosed comment.
std::vector<Tok> tokenize(std::string_view text);

// A statement of a batch: a plain statement, IF with its branches, or a
// BEGIN … END block.
struct Node {
  enum Kind { Simple, If, Block };
  Kind kind = Simple;
  std::vector<Tok> toks;   // the statement, or the condition of IF
  std::vector<Node> body;  // IF: then [, else]; Block: the statements
};
std::vector<Node> parseBatch(const std::vector<Tok>& toks);

// Splits an init file into batches at lines holding only GO.
std::vector<std::string> splitGo(std::string_view text);

// Result of translating one plain statement.
struct Translation {
  enum Kind { Query, Insert, Update, Delete, Ddl, Other };
  Kind kind = Other;
  std::string sql;                  // SQLite text with positional ? parameters
  std::vector<std::string> params;  // lower-case names (@x, @@x) of each ?, in order
  std::string table;                // target of INSERT/UPDATE/DELETE/TRUNCATE/CREATE
  std::vector<std::string> insertColumns;  // INSERT: the column list as written
  size_t columnListAt = std::string::npos; // INSERT without a column list: where one goes in sql
  // Top-level select list, when it has no *: per item its alias (empty when
  // none) and its T-SQL type when the expression fixes one.
  bool listKnown = false;
  std::vector<std::string> aliases;
  std::vector<std::string> types;
  std::vector<bool> simpleColumn;   // the item is a bare column reference
  std::vector<std::string> assignVars;  // SELECT @a = …: variables in item order
  std::vector<std::string> after;   // more SQLite statements to run after sql
  bool ignoreAfterErrors = false;
};

// Translates one plain statement whose first word is SELECT, WITH, INSERT,
// UPDATE, DELETE, CREATE, DROP, ALTER or TRUNCATE. Throws SqlError.
Translation translate(const std::vector<Tok>& stmt);

// Translates an expression (an IF condition, a SET or DECLARE value).
Translation translateExpr(const std::vector<Tok>& toks, size_t b, size_t e);

// The SQLite type (INTEGER, REAL, TEXT, BLOB, NUMERIC) for a T-SQL type.
std::string sqliteAffinity(std::string_view tsqlType);

// Text of tokens, for messages.
std::string joinTokens(const std::vector<Tok>& toks, size_t b, size_t e);

}  // namespace standin::sql
