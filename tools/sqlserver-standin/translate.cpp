/*
 * Turns T-SQL text into SQLite statements in stages. splitGo cuts a script into batches, tokenize
 * turns text into tokens, parseBatch groups these into plain statements, IF nodes and blocks, and
 * translate rewrites a single statement. A Translator chooses its route by the first word and
 * appends to one output buffer; nested ranges go through sub, which keeps a single parameter
 * numbering. Commands that must follow the main one, such as triggers or further drops, are put
 * into `after`. The last step, positional, replaces the numbered parameters and corrects
 * columnListAt, so it has to see the finished text. Input that cannot be handled is thrown as
 * SqlError.
 */
#include "translate.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>

namespace standin::sql {

namespace {

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one token. A digit, @ or $ may
// continue a name but not begin one.
bool identStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80; }
bool identChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '#' || c == '@' || c == '$' || c >= 0x80;
}

// Limit on open parentheses, checked while tokenizing: the 201st throws. It also bounds the
// recursion of the translator, which goes one level deeper for a nested call.
constexpr int kMaxNesting = 200;
const char* kTooDeep =
    "Some part of your SQL statement is nested too deeply. Rewrite the query or break it up into smaller queries.";

std::string snippet(std::string_view text, size_t at) {
  std::string s(text.substr(at, 40));
  return s;
}

}  // namespace

// The order of the tests matters: comments come before operators, N'…' before words, 0x… before
// decimal numbers, and two-character operators before single characters. White space and comments
// leave no token, so later stages cannot tell whether two tokens touched.
std::vector<Tok> tokenize(std::string_view s) {
  std::vector<Tok> out;
  size_t i = 0, n = s.size();
  int depth = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      int nest = 0;  // comments nest in T-SQL
      while (i < n) {
        if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
          ++nest;
          i += 2;
        } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
          i += 2;
          if (--nest == 0) break;
        } else {
          ++i;
        }
      }
      if (nest != 0) throw SqlError(113, "Missing end comment mark '*/'.");
      continue;
    }
    // Has to be recognised before words are, or N'abc' would come out as the word N followed by a
    // string.
    bool national = (c == 'N' || c == 'n') && i + 1 < n && s[i + 1] == '\'';
    if (c == '\'' || national) {
      size_t start = i;
      i += national ? 2 : 1;
      std::string v;
      while (true) {
        if (i >= n)
          throw SqlError(105, "Unclosed quotation mark after the character string '" +
                                  std::string(s.substr(start + (national ? 2 : 1))) + "'.");
        // A doubled quote stands for one quote, so 'it''s' is stored as it's. The token holds the
        // plain value, and quoteStr doubles the quotes again when SQL is written.
        if (s[i] == '\'') {
          if (i + 1 < n && s[i + 1] == '\'') {
            v.push_back('\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        v.push_back(s[i++]);
      }
      out.push_back({national ? Tok::NStr : Tok::Str, std::move(v)});
      continue;
    }
    if (c == '[' || c == '"') {
      char close = c == '[' ? ']' : '"';
      size_t start = i++;
      std::string v;
      while (true) {
        if (i >= n)
          throw SqlError(105, "Unclosed quotation mark after the character string '" +
                                  snippet(s, start) + "'.");
        if (s[i] == close) {
          // The same rule for names: [a]]b] gives the name a]b, and "a""b" gives a"b.
          if (i + 1 < n && s[i + 1] == close) {
            v.push_back(close);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        v.push_back(s[i++]);
      }
      out.push_back({Tok::QuotedId, std::move(v)});
      continue;
    }
    // The token keeps the digits without their prefix. A bare 0x is accepted and gives an empty
    // token, which expr writes as an empty blob, X''.
    if (c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      size_t j = i + 2;
      while (j < n && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::Hex, std::string(s.substr(i + 2, j - i - 2))});
      i = j;
      continue;
    }
    if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i;
      while (j < n && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j < n && s[j] == '.') {
        ++j;
        while (j < n && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      // An exponent is taken only when a digit follows it: 1.5e-3 is one number, while 1e gives
      // the number 1 and then the word e. A leading sign is not part of the number either; it is
      // an operator token of its own.
      if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < n && std::isdigit(static_cast<unsigned char>(s[k]))) {
          j = k;
          while (j < n && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        }
      }
      out.push_back({Tok::Num, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    // The token keeps its @ or @@, which becomes part of the parameter's name later.
    if (c == '@') {
      bool sys = i + 1 < n && s[i + 1] == '@';
      size_t j = i + (sys ? 2 : 1);
      while (j < n && identChar(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({sys ? Tok::SysVar : Tok::Var, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (identStart(c)) {
      size_t j = i;
      while (j < n && identChar(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::Word, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (c == ';') {
      out.push_back({Tok::Semi, ";"});
      ++i;
      continue;
    }
    // Tested before single characters, so that <= is not split into < and =. The two characters
    // must touch.
    static const char* two[] = {"<=", ">=", "<>", "!=", "!<", "!>", "||", "+=", "-=", "*=", "/=", "::"};
    bool matched = false;
    if (i + 1 < n) {
      for (const char* t : two) {
        if (s[i] == t[0] && s[i + 1] == t[1]) {
          out.push_back({Tok::Op, t});
          i += 2;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    if (c == '(' && ++depth > kMaxNesting) throw SqlError(191, kTooDeep);
    if (c == ')') --depth;
    // Whatever was not matched above becomes a one-character operator, so an unknown character is
    // not refused here.
    out.push_back({Tok::Op, std::string(1, static_cast<char>(c))});
    ++i;
  }
  return out;
}

// Puts tokens [b, e) back into readable text, with e cut to the number of tokens. One space goes
// between tokens, so dbo.T comes back as dbo . T, and a name written as "a b" comes back as [a b].
std::string joinTokens(const std::vector<Tok>& toks, size_t b, size_t e) {
  std::string r;
  for (size_t k = b; k < e && k < toks.size(); ++k) {
    if (!r.empty()) r += ' ';
    const auto& t = toks[k];
    switch (t.type) {
      case Tok::Str:
        r += "'" + t.v + "'";
        break;
      case Tok::NStr:
        r += "N'" + t.v + "'";
        break;
      case Tok::QuotedId:
        r += "[" + t.v + "]";
        break;
      case Tok::Hex:
        r += "0x" + t.v;
        break;
      default:
        r += t.v;
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Statement boundaries.

namespace {

// Words, in upper case, that may end the statement before them; startsNew decides whether they do.
// WITH is not among them because it also introduces hints and options inside a statement, so a CTE
// is set apart from the statement before it by a semicolon.
const std::set<std::string> kStatementWords = {
    "SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "TRUNCATE", "BEGIN",
    "COMMIT", "ROLLBACK", "SAVE", "SET", "DECLARE", "PRINT", "EXEC", "EXECUTE", "USE",
    "IF", "WHILE", "RETURN", "RAISERROR", "THROW", "MERGE", "GRANT", "REVOKE", "DENY",
    "CHECKPOINT", "WAITFOR", "BREAK", "CONTINUE", "GOTO"};

bool isStatementWord(const Tok& t) { return t.type == Tok::Word && kStatementWords.count(upper(t.v)); }

// What simple() has met so far in the current statement. `first` is its first word in upper case;
// the flags are set by words outside parentheses and outside CASE, so a subquery's SELECT does not
// count.
struct ScanState {
  std::string first;
  bool seenValues = false;
  bool seenSet = false;
  bool seenSelect = false;
};

// Whether word t (at paren depth 0) begins a new statement after prev.
bool startsNew(const ScanState& st, const Tok* prev, const Tok& t) {
  // T-SQL needs no semicolon between statements, so the words before decide. In INSERT INTO t
  // SELECT 1 SELECT 2 the first SELECT is the source of the INSERT and sets seenSelect; the second
  // then begins a new statement.
  std::string w = upper(t.v);
  std::string p = prev && prev->type == Tok::Word ? upper(prev->v) : "";
  bool prevIsComma = prev && prev->op(",");
  if (w == "SELECT") {
    if (p == "UNION" || p == "ALL" || p == "EXCEPT" || p == "INTERSECT" || p == "AS" || p == "FOR")
      return false;
    if (st.first == "INSERT" && !st.seenValues && !st.seenSelect) return false;
    if (st.first == "CREATE" || st.first == "WITH" || st.first == "DECLARE") return false;
    return true;
  }
  if (w == "INSERT" || w == "UPDATE" || w == "DELETE") {
    // These words also appear inside other statements: ON DELETE in a foreign key, FOR UPDATE, or
    // AFTER INSERT, UPDATE in a trigger, where the comma gives it away.
    if (p == "ON" || p == "FOR" || p == "AFTER" || p == "OF" || prevIsComma) return false;
    if (st.first == "MERGE" || st.first == "GRANT" || st.first == "REVOKE" || st.first == "DENY")
      return false;
    return true;
  }
  if (w == "SET") {
    // The first SET after UPDATE is its own clause. In UPDATE t SET a = 1 SET @x = 2 seenSet is
    // true by the second SET, which therefore begins a new statement.
    if (st.first == "UPDATE" && !st.seenSet) return false;
    // Covers ON DELETE SET NULL and ON UPDATE SET DEFAULT.
    if (p == "DELETE" || p == "UPDATE" || st.first == "MERGE") return false;
    return true;
  }
  // ALTER TABLE t DROP COLUMN c is a single statement.
  if (w == "DROP" && st.first == "ALTER") return false;
  // INSERT INTO t EXEC p takes its rows from the procedure, so the EXEC belongs to the INSERT.
  if ((w == "EXEC" || w == "EXECUTE") && st.first == "INSERT" && !st.seenValues && !st.seenSelect)
    return false;
  if (st.first == "GRANT" || st.first == "REVOKE" || st.first == "DENY") return false;
  return true;
}

// A recursive-descent parser with one shared cursor, i_. It holds the tokens by reference, so they
// must outlive it. The nodes it returns have their own copies of the tokens.
class Parser {
 public:
  explicit Parser(const std::vector<Tok>& t) : t_(t) {}

  // Reads statements up to the end of the tokens or, in a block, up to its END. The END is left
  // for the caller to step over; running out of tokens inside a block is an error.
  std::vector<Node> statements(bool inBlock) {
    std::vector<Node> out;
    while (true) {
      while (i_ < t_.size() && t_[i_].type == Tok::Semi) ++i_;
      if (i_ >= t_.size()) {
        if (inBlock) throw SqlError(102, "Incorrect syntax near the end of the batch: END expected.");
        return out;
      }
      if (inBlock && t_[i_].is("END")) return out;
      out.push_back(one());
    }
  }

 private:
  Node one() {
    // Counts nested IF and BEGIN levels, apart from the tokenizer's count of parentheses. The
    // guard object lowers the count on each way out, an exception included.
    if (++nesting_ > 100) throw SqlError(191, kTooDeep);
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    while (i_ < t_.size() && t_[i_].type == Tok::Semi) ++i_;
    if (i_ >= t_.size()) throw SqlError(102, "Incorrect syntax near the end of the batch.");
    const Tok& t = t_[i_];
    if (t.is("IF")) {
      Node n;
      n.kind = Node::If;
      ++i_;
      // T-SQL has no THEN, so the condition runs up to the first statement word outside
      // parentheses. In IF EXISTS (SELECT 1 FROM t) DROP TABLE t the SELECT is passed over as
      // nested, and DROP begins the body.
      int depth = 0;
      size_t start = i_;
      while (i_ < t_.size()) {
        const Tok& c = t_[i_];
        if (c.op("(")) ++depth;
        else if (c.op(")")) --depth;
        else if (depth == 0 && i_ > start && (isStatementWord(c) || c.type == Tok::Semi)) break;
        ++i_;
      }
      n.toks.assign(t_.begin() + static_cast<ptrdiff_t>(start), t_.begin() + static_cast<ptrdiff_t>(i_));
      if (n.toks.empty() || i_ >= t_.size() || t_[i_].type == Tok::Semi)
        throw SqlError(102, "Incorrect syntax near 'IF'.");
      n.body.push_back(one());
      // A semicolon may stand between the body and ELSE, so semicolons are skipped to look for it
      // and the cursor goes back if there is none. The innermost IF looks first, so an ELSE
      // belongs to the nearest IF.
      size_t save = i_;
      while (i_ < t_.size() && t_[i_].type == Tok::Semi) ++i_;
      if (i_ < t_.size() && t_[i_].is("ELSE")) {
        ++i_;
        n.body.push_back(one());
      } else {
        i_ = save;
      }
      return n;
    }
    // BEGIN TRAN has no END of its own: read as a block it would swallow the statements after it
    // and then fail for want of an END. TRY and CATCH openings likewise go to simple() as plain
    // statements.
    if (t.is("BEGIN") && i_ + 1 < t_.size() &&
        !(t_[i_ + 1].is("TRAN") || t_[i_ + 1].is("TRANSACTION") || t_[i_ + 1].is("DISTRIBUTED") ||
          t_[i_ + 1].is("TRY") || t_[i_ + 1].is("CATCH"))) {
      Node n;
      n.kind = Node::Block;
      ++i_;
      // Returns with the cursor on END or throws, so the step below passes over exactly that END.
      n.body = statements(true);
      ++i_;  // END
      return n;
    }
    return simple();
  }

  // Collects one statement up to a semicolon, an END or ELSE that belongs to an enclosing node, or
  // a word that startsNew accepts. The first token is taken without the word tests, so every call
  // moves the cursor on and the loop in statements() cannot stall.
  Node simple() {
    Node n;
    ScanState st;
    st.first = upper(t_[i_].v);
    int depth = 0;
    int caseDepth = 0;
    size_t start = i_;
    while (i_ < t_.size()) {
      const Tok& c = t_[i_];
      if (c.type == Tok::Semi && depth == 0) {
        ++i_;
        break;
      }
      if (c.op("(")) ++depth;
      else if (c.op(")")) --depth;
      else if (c.type == Tok::Word && i_ > start) {
        // CASE is counted so that its END is not taken for the end of a block. In BEGIN SELECT
        // CASE WHEN 1=1 THEN 2 END END the first END closes the CASE and the second stops the
        // statement. The count also shields the ELSE of a CASE.
        if (c.is("CASE")) {
          ++caseDepth;
        } else if (c.is("END")) {
          if (caseDepth == 0) break;
          --caseDepth;
        } else if (depth == 0 && caseDepth == 0) {
          if (c.is("ELSE")) break;
          if (isStatementWord(c)) {
            // The first such word after the CTEs does not split the statement but becomes its
            // `first`. WITH c AS (…) INSERT INTO t SELECT … is then judged by the rules for
            // INSERT, which keep the SELECT inside it.
            bool mainOfWith = st.first == "WITH" && (c.is("SELECT") || c.is("INSERT") || c.is("UPDATE") ||
                                                     c.is("DELETE") || c.is("MERGE"));
            if (mainOfWith) st.first = upper(c.v);  // after the CTEs: the statement proper
            else if (startsNew(st, &t_[i_ - 1], c)) break;
          }
          if (c.is("VALUES")) st.seenValues = true;
          if (c.is("SET")) st.seenSet = true;
          if (c.is("SELECT") && st.first != "SELECT") st.seenSelect = true;
        }
      }
      ++i_;
    }
    // When a semicolon ended the loop the cursor is already past it, so the range is cut back to
    // leave it out of the node.
    size_t end = i_;
    while (end > start && t_[end - 1].type == Tok::Semi) --end;
    n.toks.assign(t_.begin() + static_cast<ptrdiff_t>(start), t_.begin() + static_cast<ptrdiff_t>(end));
    return n;
  }

  const std::vector<Tok>& t_;
  size_t i_ = 0;
  int nesting_ = 0;
};

}  // namespace

std::vector<Node> parseBatch(const std::vector<Tok>& toks) {
  Parser p(toks);
  return p.statements(false);
}

std::vector<std::string> splitGo(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  // The test lets i equal the size, so a last line without a line break is still handled; after it
  // i is one past the size and the loop ends.
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(i, nl - i);
    std::string t = trim(line);
    // The whole trimmed line must be GO, in whatever case, so "GO 5" stays ordinary text. A GO
    // with nothing before it still yields an empty batch, whereas blank text left after the last
    // GO is dropped.
    if (iequals(t, "GO")) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.append(line);
      cur.push_back('\n');
    }
    i = nl + 1;
  }
  if (!trim(cur).empty()) out.push_back(cur);
  return out;
}

// ---------------------------------------------------------------------------
// Translation.

std::string sqliteAffinity(std::string_view type) {
  // Maps a type to the name used as a CAST target. The length or precision is cut off first, so
  // DECIMAL(18,2) gives NUMERIC and VARBINARY(MAX) gives BLOB. A type not listed, dates among
  // them, falls through to TEXT.
  std::string t = upper(type);
  auto p = t.find('(');
  if (p != std::string::npos) t = trim(t.substr(0, p));
  if (t == "INT" || t == "INTEGER" || t == "BIGINT" || t == "SMALLINT" || t == "TINYINT" || t == "BIT")
    return "INTEGER";
  if (t == "FLOAT" || t == "REAL") return "REAL";
  if (t == "DECIMAL" || t == "NUMERIC" || t == "MONEY" || t == "SMALLMONEY") return "NUMERIC";
  if (t == "BINARY" || t == "VARBINARY" || t == "IMAGE" || t == "ROWVERSION" || t == "TIMESTAMP") return "BLOB";
  return "TEXT";
}

namespace {

// Doubles embedded quotes, so a"b becomes "a""b". positional relies on this doubling to find where
// a quoted name ends.
std::string quoteId(std::string_view name) {
  std::string r = "\"";
  for (char c : name) {
    if (c == '"') r += "\"\"";
    else r.push_back(c);
  }
  return r + "\"";
}

// The literal counterpart of quoteId: it's becomes 'it''s'.
std::string quoteStr(std::string_view v) {
  std::string r = "'";
  for (char c : v) {
    if (c == '\'') r += "''";
    else r.push_back(c);
  }
  return r + "'";
}

// SQL Server's uniqueness with SQL Server's error: SQLite reports a failed
// UNIQUE constraint without the index's name or the duplicate value. Two
// triggers per unique index or constraint look for the key first and fail
// the statement through standin_duplicate(), whose text the error mapping
// passes on; SQLite's own index stays, for the lookup and as a backstop. As
// in SQL Server, NULL keys equal each other.
std::vector<std::string> uniqueTriggers(const std::string& table, const std::string& name, int number,
                                        const std::string& kind, const std::vector<std::string>& cols) {
  // CREATE INDEX passes no columns when a key is more than a plain column name; SQLite's own index
  // then enforces the uniqueness alone.
  if (cols.empty()) return {};
  // A trigger on a temporary table has to be a temporary one as well. The table name in the
  // message then goes without the dbo. prefix.
  const bool temp = !table.empty() && table[0] == '#';
  std::string match, values, columns;
  for (const auto& c : cols) {
    // IS instead of = makes two NULLs match. For columns a and b the test reads "a" IS NEW."a" AND
    // "b" IS NEW."b".
    match += (match.empty() ? "" : " AND ") + quoteId(c) + " IS NEW." + quoteId(c);
    values += ", NEW." + quoteId(c);
    columns += (columns.empty() ? "" : ", ") + quoteId(c);
  }
  const std::string fail = " BEGIN SELECT standin_duplicate(" + std::to_string(number) + ", " + quoteStr(kind) +
                           ", " + quoteStr((temp ? "" : "dbo.") + table) + ", " + quoteStr(name) + values + "); END";
  const std::string create = temp ? "CREATE TEMP TRIGGER " : "CREATE TRIGGER ";
  // The update trigger leaves out the row being changed, which would otherwise collide with itself
  // when its key is set to the same value; UPDATE OF fires it only for statements that set a key
  // column. Translator::drop rebuilds these trigger names from the index name, so the two places
  // must agree.
  return {create + quoteId("standin_unique:" + name + ":insert") + " BEFORE INSERT ON " + quoteId(table) +
              " WHEN EXISTS (SELECT 1 FROM " + quoteId(table) + " WHERE " + match + ")" + fail,
          create + quoteId("standin_unique:" + name + ":update") + " BEFORE UPDATE OF " + columns + " ON " +
              quoteId(table) + " WHEN EXISTS (SELECT 1 FROM " + quoteId(table) + " WHERE " + match +
              " AND rowid IS NOT OLD.rowid)" + fail};
}

// The name SQL Server gives a key constraint that was not named:
// PK__table__1A2B3C4D5E6F7A8B (the table name cut to eight characters).
std::string constraintName(const std::string& prefix, const std::string& table, const std::vector<std::string>& cols) {
  // Hashes the table name and each key column in order, in lower case, so the same definition gets
  // the same name on every run and casing does not alter the digits. A primary key on Customers is
  // named PK__Customer__ followed by 16 hex digits.
  uint64_t h = 1469598103934665603ull;
  for (const auto& part : cols) {
    for (char c : lower(table) + "." + lower(part)) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  }
  static const char* hex = "0123456789ABCDEF";
  std::string tail;
  for (int k = 15; k >= 0; --k) tail += hex[(h >> (4 * k)) & 0xF];
  return prefix + "__" + table.substr(0, 8) + "__" + tail;
}

// expr drops a WITH (…) whose first word is in this set. The entries must be in upper case, as the
// word is converted before the lookup.
const std::set<std::string> kTableHints = {
    "NOLOCK", "ROWLOCK", "UPDLOCK", "HOLDLOCK", "READPAST", "TABLOCK", "TABLOCKX", "XLOCK",
    "PAGLOCK", "READCOMMITTED", "READUNCOMMITTED", "NOWAIT", "SERIALIZABLE", "REPEATABLEREAD",
    "READCOMMITTEDLOCK", "FORCESEEK", "INDEX"};

// Expects an opening parenthesis at `open` and returns the index of its partner, which lies before
// e. Callers use that index as the exclusive end of the contents. Throws when the range ends
// first.
size_t matchParen(const std::vector<Tok>& t, size_t open, size_t e) {
  int depth = 0;
  for (size_t k = open; k < e; ++k) {
    if (t[k].op("(")) ++depth;
    else if (t[k].op(")") && --depth == 0) return k;
  }
  throw SqlError(102, "Incorrect syntax near '" + (open < t.size() ? t[open].v : std::string()) +
                          "'. A closing parenthesis is missing.");
}

// Splits [b, e) at commas of depth 0.
std::vector<std::pair<size_t, size_t>> splitCommas(const std::vector<Tok>& t, size_t b, size_t e) {
  // For a, f(b, c), d this gives three ranges. An empty input gives none and a trailing comma adds
  // none, but two commas in a row give a range with equal ends, so callers must be ready for an
  // empty item.
  std::vector<std::pair<size_t, size_t>> out;
  int depth = 0;
  int caseDepth = 0;
  size_t start = b;
  for (size_t k = b; k < e; ++k) {
    if (t[k].op("(")) ++depth;
    else if (t[k].op(")")) --depth;
    else if (t[k].is("CASE")) ++caseDepth;
    else if (t[k].is("END") && caseDepth) --caseDepth;
    else if (depth == 0 && caseDepth == 0 && t[k].op(",")) {
      out.push_back({start, k});
      start = k + 1;
    }
  }
  if (start < e) out.push_back({start, e});
  return out;
}

// Normalised T-SQL type text for tokens [b, e): NVARCHAR(50), DECIMAL(18,2), NVARCHAR(MAX).
std::string typeText(const std::vector<Tok>& t, size_t b, size_t e) {
  // A space goes only between two words, so decimal ( 18 , 2 ) becomes DECIMAL(18,2). The two
  // replacements at the end let later code deal with SYSNAME and DOUBLE PRECISION as ordinary
  // types.
  std::string r;
  for (size_t k = b; k < e; ++k) {
    if (t[k].isName() && !r.empty() && r.back() != '(' && r.back() != ',') r += ' ';
    if (t[k].isName()) r += upper(t[k].v);
    else r += t[k].v;
  }
  if (iequals(r, "SYSNAME")) r = "NVARCHAR(128)";
  if (r.rfind("DOUBLE PRECISION", 0) == 0) r = "FLOAT";
  return r;
}

bool isCharType(const std::string& type) {
  // The TEXT affinity alone is not enough, since dates have it too; the name must also point to
  // characters. columnDef gives a COLLATE clause to the types accepted here.
  std::string a = sqliteAffinity(type);
  std::string u = upper(type);
  return a == "TEXT" && (u.find("CHAR") != std::string::npos || u.find("TEXT") != std::string::npos ||
                         u == "SYSNAME" || u.find("XML") != std::string::npos);
}

// The SQLite spelling of a column type: the T-SQL text, quoted when SQLite
// would not take it as a type name (MAX lengths, several words).
std::string columnTypeSql(const std::string& type) {
  bool plain = true;
  for (char c : type)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == ',' || c == '_'))
      plain = false;
  if (upper(type).find("MAX") != std::string::npos) plain = false;
  return plain ? type : quoteId(type);
}

// The SQL being written, with its parameters. add() puts a space before a piece unless the text is
// empty or ends in a space or an opening parenthesis, or the piece starts with a closing
// parenthesis or a comma.
struct Out {
  std::string sql;
  std::vector<std::string> params;
  void add(std::string_view s) {
    if (!sql.empty() && sql.back() != ' ' && sql.back() != '(' && !s.empty() && s[0] != ')' && s[0] != ',')
      sql += ' ';
    sql += s;
  }
  std::unordered_map<std::string, size_t> index;  // name -> its number in params
  // Variable names ignore case in T-SQL, so they are stored in lower case and a repeated one gets
  // its first number again: @a + @B + @a is written ?1 + ?2 + ?1 with the list @a, @b.
  void param(const std::string& name) {
    std::string n = lower(name);
    auto [it, added] = index.emplace(n, params.size() + 1);
    if (added) params.push_back(n);
    add("?" + std::to_string(it->second));
  }
};

// Translates one statement, and an instance serves once, as out_, keys_ and from_ gather state
// along the way. run() picks the route; expr() is the general rewriter to which the other methods
// hand whatever needs no special treatment.
class Translator {
 public:
  explicit Translator(const std::vector<Tok>& t) : t_(t) {}

  Translation run() {
    Translation tr;
    if (t_.empty()) throw SqlError(102, "Incorrect syntax near ''.");
    std::string w = upper(t_[0].v);
    size_t e = t_.size();
    if (w == "SELECT") {
      tr.kind = Translation::Query;
      select(0, e, tr, true);
    } else if (w == "WITH") {
      // The kind starts as Query and is changed by an INSERT, UPDATE or DELETE word found anywhere
      // in the statement. The text then goes through expr and not select, so the column details
      // that select records are not filled in here.
      tr.kind = Translation::Query;
      // A CTE: the final statement decides the kind.
      for (size_t k = 0; k < e; ++k) {
        if (t_[k].is("INSERT")) tr.kind = Translation::Insert;
        if (t_[k].is("UPDATE")) tr.kind = Translation::Update;
        if (t_[k].is("DELETE")) tr.kind = Translation::Delete;
      }
      expr(0, e);
    } else if (w == "INSERT") {
      tr.kind = Translation::Insert;
      insert(tr);
    } else if (w == "UPDATE") {
      tr.kind = Translation::Update;
      // SQLite's UPDATE is close enough in form for expr to write the whole statement, its first
      // word included; the table name is just noted for the caller.
      if (e > 1 && t_[1].isName()) tr.table = lastNamePart(1, e);
      expr(0, e);
    } else if (w == "DELETE") {
      tr.kind = Translation::Delete;
      size_t k = 1;
      // FROM is optional in T-SQL but required by SQLite. It is written here in either case and
      // skipped in the input, so that it does not appear twice.
      out_.add("DELETE FROM");
      if (k < e && t_[k].is("FROM")) ++k;
      if (k < e && t_[k].isName()) tr.table = lastNamePart(k, e);
      expr(k, e);
    } else if (w == "CREATE") {
      tr.kind = Translation::Ddl;
      create(tr);
    } else if (w == "DROP") {
      tr.kind = Translation::Ddl;
      drop(tr);
    } else if (w == "ALTER") {
      tr.kind = Translation::Ddl;
      alter(tr);
    } else if (w == "TRUNCATE") {
      tr.kind = Translation::Ddl;
      if (e < 3 || !t_[1].is("TABLE")) throw SqlError(102, "Incorrect syntax near 'TRUNCATE'.");
      tr.table = lastNamePart(2, e);
      out_.add("DELETE FROM");
      name(2, e);
      // TRUNCATE restarts the identity numbers, while a DELETE in SQLite leaves the AUTOINCREMENT
      // counter as it was, so the counter's row is removed as well. The sqlite_sequence table
      // exists only once an AUTOINCREMENT table has been created, hence the flag for errors.
      tr.after.push_back(std::string("DELETE FROM ") + (tr.table[0] == '#' ? "temp" : "main") +
                         ".sqlite_sequence WHERE name = " + quoteStr(tr.table) + " COLLATE NOCASE");
      tr.ignoreAfterErrors = true;
    } else {
      throw SqlError(102, "Incorrect syntax near '" + t_[0].v + "'.");
    }
    tr.sql = out_.sql;
    tr.params = out_.params;
    return tr;
  }

  // Public together with out_ because translateExpr uses them directly, without run().
  void expr(size_t b, size_t e);
  Out out_;

 private:
  // Writes the (possibly qualified) name starting at k; returns the index after it.
  size_t name(size_t k, size_t e);
  std::string lastNamePart(size_t k, size_t e);
  bool textCallAt(size_t k, size_t e) const;
  bool textCallEndingAt(size_t k, size_t b) const;
  void select(size_t b, size_t e, Translation& tr, bool top);
  void insert(Translation& tr);
  void create(Translation& tr);
  void createTable(Translation& tr, size_t k);
  void drop(Translation& tr);
  void alter(Translation& tr);
  std::string columnDef(size_t b, size_t e, bool& identity, std::string& identityName,
                        std::string& seedSql, const std::string& table, bool tableHasIdentity);
  // The PRIMARY KEY and UNIQUE constraints of the table being created.
  struct Key {
    // An empty name makes createTable build one with constraintName.
    std::string name;  // as given, or empty
    bool primary;
    std::vector<std::string> cols;
  };
  std::vector<Key> keys_;
  // The tables named in the FROM clause of the select being translated, for
  // the declared type of a column that SUM adds up.
  std::vector<std::string> from_;

  // Translates [b, e) into a string of its own while continuing the parameter numbering: the list
  // and its index are copied in and moved back. If @a is already ?1, a new @b in the range becomes
  // ?2. Pieces may therefore be translated in one order and written in another, as select does
  // with TOP. from_ goes along so that a SUM inside the range still knows its tables.
  std::string sub(size_t b, size_t e) {
    Translator inner(t_);
    inner.from_ = from_;
    inner.out_.params = out_.params;
    inner.out_.index = out_.index;
    inner.expr(b, e);
    out_.params = std::move(inner.out_.params);
    out_.index = std::move(inner.out_.index);
    return inner.out_.sql;
  }

  const std::vector<Tok>& t_;
};

std::string itemType(const std::vector<Tok>& t, size_t b, size_t e);

size_t Translator::name(size_t k, size_t e) {
  // Gather a.b.c (with empty parts for a..c).
  std::vector<std::string> parts;
  std::vector<bool> quoted;
  size_t j = k;
  while (j < e) {
    if (t_[j].isName()) {
      parts.push_back(t_[j].v);
      quoted.push_back(t_[j].type == Tok::QuotedId);
      ++j;
    } else {
      parts.push_back("");
      quoted.push_back(false);
    }
    if (j < e && t_[j].op(".")) {
      ++j;
      continue;
    }
    break;
  }
  // A bare word is written as it is because keywords come through here too: quoted, FROM or WHERE
  // would turn into an identifier. Bracketed names and # names need the quotes.
  if (parts.size() == 1) {
    const std::string& n = parts[0];
    if (quoted[0] || n[0] == '#') out_.add(quoteId(n));
    else out_.add(n);
    return j;
  }
  std::string schema = lower(parts[parts.size() - 2]);
  const std::string& obj = parts.back();
  // The system schemas become a name prefix: sys.tables is written sys_tables, and
  // INFORMATION_SCHEMA.COLUMNS is written information_schema_columns.
  if (schema == "sys" || schema == "information_schema") {
    out_.add(schema + "_" + lower(obj));
  } else if (schema == "dbo" || schema.empty() || parts.size() >= 3) {
    // dbo and an empty schema vanish, and of three or more parts just the last one is kept: dbo.T,
    // Shop..T and Shop.dbo.T are all written "T".
    out_.add(quoteId(obj));
  } else {
    // alias.column
    std::string joined;
    // Two parts with another qualifier are kept, so o.Id stays o.Id. For o.* the second part is
    // empty: "o." is written here, and expr adds the star as the next token.
    for (size_t p = 0; p < parts.size(); ++p) {
      if (p) joined += ".";
      if (!parts[p].empty()) joined += quoted[p] ? quoteId(parts[p]) : parts[p];
    }
    out_.add(joined);
  }
  return j;
}

std::string Translator::lastNamePart(size_t k, size_t e) {
  // name(.name)*, with empty parts for a..b
  std::string last;
  // Returns the last part as plain text, without brackets: Shop..[My T] gives My T. The result is
  // empty when no name stands at k.
  while (k < e) {
    if (t_[k].isName()) last = t_[k++].v;
    if (k < e && t_[k].op(".")) {
      ++k;
      continue;
    }
    break;
  }
  return last;
}

namespace {

// Calls that make expr read a neighbouring + as concatenation. Entries are in upper case.
const std::set<std::string> kTextFunctions = {
    "LEFT", "RIGHT", "UPPER", "LOWER", "SUBSTRING", "LTRIM", "RTRIM", "TRIM", "REPLACE", "CONCAT",
    "REPLICATE", "SPACE", "STR", "NCHAR", "CHAR", "DB_NAME", "SUSER_SNAME", "USER_NAME", "NEWID", "FORMAT",
    "APPLOCK_MODE"};

bool textType(const std::string& type) {
  std::string u = upper(type);
  return u.find("CHAR") != std::string::npos || u.find("TEXT") != std::string::npos;
}

}  // namespace

// Whether a call of a function that gives text starts at k: LEFT(…), CAST(… AS NVARCHAR…).
bool Translator::textCallAt(size_t k, size_t e) const {
  // For CONVERT the type is the first argument; for CAST it follows AS. In both cases the token
  // there must name a character type, so CAST(a AS INT) does not count as text.
  if (k + 1 >= e || t_[k].type != Tok::Word || !t_[k + 1].op("(")) return false;
  std::string u = upper(t_[k].v);
  if (kTextFunctions.count(u)) return true;
  if (u == "CAST" || u == "TRY_CAST" || u == "CONVERT" || u == "TRY_CONVERT") {
    size_t close;
    // This method only answers a question, so an unbalanced parenthesis means "no" here and is not
    // an error.
    try {
      close = matchParen(t_, k + 1, e);
    } catch (const SqlError&) {
      return false;
    }
    if (u == "CONVERT" || u == "TRY_CONVERT") return k + 2 < close && textType(t_[k + 2].v);
    for (size_t j = k + 2; j < close; ++j)
      if (t_[j].is("AS")) return j + 1 < close && textType(t_[j + 1].v);
  }
  return false;
}

// Whether the ")" at k closes such a call.
bool Translator::textCallEndingAt(size_t k, size_t b) const {
  // Walks back from the closing parenthesis at k to its partner and lets textCallAt judge the word
  // before it. The loop tests j and then lowers it, so the unsigned index starts at k and stops at
  // b without wrapping.
  int depth = 0;
  for (size_t j = k + 1; j-- > b;) {
    if (t_[j].op(")")) ++depth;
    else if (t_[j].op("(") && --depth == 0) return j > b && textCallAt(j - 1, k + 1);
  }
  return false;
}

// Writes the tokens [b, e) one after another, replacing what SQLite spells differently. The loop
// adds one to k after every token, so a branch that consumes several must leave k on the last of
// them, not after it. That is why name()'s result is lowered by one below.
void Translator::expr(size_t b, size_t e) {
  for (size_t k = b; k < e; ++k) {
    const Tok& t = t_[k];
    bool call = k + 1 < e && t_[k + 1].op("(");
    switch (t.type) {
      case Tok::Word: {
        std::string u = upper(t.v);
        if (call) {
          // Looked up for every word followed by a parenthesis, IN and VALUES included, so an
          // unbalanced one fails here with a T-SQL error before SQLite sees the text.
          size_t close = matchParen(t_, k + 1, e);
          if (u == "SCOPE_IDENTITY") {
            // Becomes a parameter, so whoever binds the list must supply a value under the name
            // @@scope_identity.
            out_.param("@@scope_identity");
            k = close;
            continue;
          }
          if (u == "IDENT_CURRENT") {
            // The counter row that SQLite keeps for AUTOINCREMENT tables gives the last number. A
            // table without such a row yields NULL.
            out_.add("(SELECT seq FROM main.sqlite_sequence WHERE name = (" + sub(k + 2, close) + ") COLLATE NOCASE)");
            k = close;
            continue;
          }
          // The AS is sought outside parentheses, so that of a nested CAST is passed over. Only
          // the affinity is kept from the type: CAST(@x AS NVARCHAR(50)) becomes CAST(?1 AS TEXT).
          // TRY_CAST is written the same way.
          if (u == "CAST" || u == "TRY_CAST") {
            // CAST(expr AS type)
            size_t as = 0;
            int depth = 0;
            for (size_t j = k + 2; j < close; ++j) {
              if (t_[j].op("(")) ++depth;
              else if (t_[j].op(")")) --depth;
              else if (depth == 0 && t_[j].is("AS")) as = j;
            }
            if (!as) throw SqlError(102, "Incorrect syntax near 'CAST'.");
            out_.add("CAST(" + sub(k + 2, as) + " AS " + sqliteAffinity(typeText(t_, as + 1, close)) + ")");
            k = close;
            continue;
          }
          if (u == "CONVERT" || u == "TRY_CONVERT") {
            // The type comes first in CONVERT and last in CAST, so the arguments trade places:
            // CONVERT(INT, x) becomes CAST(x AS INTEGER). A third argument, the style, is not
            // used.
            auto args = splitCommas(t_, k + 2, close);
            if (args.size() < 2) throw SqlError(102, "Incorrect syntax near 'CONVERT'.");
            out_.add("CAST(" + sub(args[1].first, args[1].second) + " AS " +
                     sqliteAffinity(typeText(t_, args[0].first, args[0].second)) + ")");
            k = close;
            continue;
          }
          // The second condition means that the parentheses are empty. The result is text with
          // milliseconds: local time here, UTC in the next branch.
          if ((u == "GETDATE" || u == "SYSDATETIME") && close == k + 2) {
            out_.add("strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')");
            k = close;
            continue;
          }
          if ((u == "GETUTCDATE" || u == "SYSUTCDATETIME") && close == k + 2) {
            out_.add("strftime('%Y-%m-%d %H:%M:%f', 'now')");
            k = close;
            continue;
          }
          if ((u == "DATEADD" || u == "DATEDIFF" || u == "DATEDIFF_BIG" || u == "DATEPART" || u == "DATENAME") &&
              k + 3 < close && t_[k + 2].type == Tok::Word && t_[k + 3].op(",")) {
            // The date part is a bare word in T-SQL: it goes to the function as text.
            std::string args = sub(k + 4, close);
            const Tok& last = t_[close - 1];
            // The token before the literal must be a comma, so the literal is the whole last
            // argument, and a colon shows that it already has a time. DATEADD(day, 1,
            // '2024-01-31') passes '2024-01-31 00:00:00.000'. The sub() call stops before the
            // literal, so its text still ends in the separating comma.
            if (u == "DATEADD" && (last.type == Tok::Str || last.type == Tok::NStr) && t_[close - 2].op(",") &&
                last.v.find(':') == std::string::npos) {
              // A text literal is taken as datetime, so the sum is a datetime
              // even when the text names a day only.
              args = sub(k + 4, close - 1) + quoteStr(last.v + " 00:00:00.000");
            }
            out_.add("standin_" + lower(u == "DATEDIFF_BIG" ? std::string("DATEDIFF") : u) + "(" +
                     quoteStr(lower(t_[k + 2].v)) + ", " + args + ")");
            k = close;
            continue;
          }
          // SUM over DISTINCT or ALL, and SUM as a window function, are not redirected and stay
          // SQLite's own sum.
          if (u == "SUM" && k + 2 < close && !t_[k + 2].is("DISTINCT") && !t_[k + 2].is("ALL") &&
              !(close + 1 < e && t_[close + 1].is("OVER"))) {
            // SQL Server adds up an int column as int and fails past its
            // range (error 8115); SQLite would add in 64 bits. The sum is told
            // the argument's T-SQL type: the one an expression fixes (CAST,
            // CONVERT), or a bare column's declared type, looked up in the
            // tables of the FROM clause when the statement runs.
            std::string hint = itemType(t_, k + 2, close);
            const bool column = (close == k + 3 && t_[k + 2].isName()) ||
                                (close == k + 5 && t_[k + 2].isName() && t_[k + 3].op(".") && t_[k + 4].isName());
            if (hint.empty() && column) {
              // For SUM(l.Qty) with FROM Orders o JOIN Lines l the hint is
              // column:Qty:Orders:Lines. The alias before the dot is not passed on.
              hint = "column:" + t_[close - 1].v;
              for (const std::string& table : from_) hint += ":" + table;
            }
            out_.add("standin_sum(" + sub(k + 2, close) + ", " + quoteStr(hint) + ")");
            k = close;
            continue;
          }
          // From here on just the function's name is replaced; the next rounds of the loop write
          // the parenthesis and translate the arguments.
          if (u == "LOG" || u == "STRING_AGG" || u == "NCHAR") {
            // LOG is natural in T-SQL (SQLite's log is base 10).
            out_.add(u == "LOG" ? "ln" : u == "NCHAR" ? "char" : "group_concat");
            continue;
          }
          if (u == "ISNULL") {
            out_.add("ifnull");
            continue;
          }
          if (u == "COUNT_BIG") {
            out_.add("count");
            continue;
          }
          if (u == "CEILING") {
            out_.add("ceil");
            continue;
          }
          if (u == "LEFT" || u == "RIGHT") {
            out_.add("standin_" + lower(u));
            continue;
          }
          if (u == "LEN") {
            out_.add("standin_len");
            continue;
          }
        }
        if (u == "CURRENT_TIMESTAMP") {
          out_.add("strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')");
          continue;
        }
        // Table hints have no counterpart in SQLite, so t WITH (NOLOCK) is written as t. The first
        // word is checked because other uses of WITH must stay.
        if (u == "WITH" && k + 2 < e && t_[k + 1].op("(") && t_[k + 2].type == Tok::Word &&
            kTableHints.count(upper(t_[k + 2].v))) {
          k = matchParen(t_, k + 1, e);
          continue;
        }
        // Query hints are dropped along with their parentheses.
        if (u == "OPTION" && k + 1 < e && t_[k + 1].op("(")) {
          k = matchParen(t_, k + 1, e);
          continue;
        }
        k = name(k, e) - 1;
        continue;
      }
      case Tok::QuotedId:
        k = name(k, e) - 1;
        continue;
      case Tok::Str:
      case Tok::NStr: {
        // SQL Server compares a literal with the database's case-insensitive
        // default collation; SQLite would compare it binary. Against a
        // column, the column's own collation decides, as there.
        auto compares = [&](size_t op, size_t other, bool inside) {
          // Applies when a comparison operator touches the literal and the operand beyond it is
          // not a name. So @p = 'x' and UPPER(a) = 'x' get NOCASE, while Name = 'x' does not.
          // `inside` says whether the other operand lies within the range; without it t_[other]
          // must not be read.
          static const char* const kOps[] = {"=", "<>", "!=", "<", ">", "<=", ">="};
          bool isOp = false;
          for (const char* o : kOps) isOp = isOp || t_[op].op(o);
          return isOp && !(inside && t_[other].isName());
        };
        const bool nocase = (k >= b + 1 && compares(k - 1, k - 2, k >= b + 2)) ||
                            (k + 1 < e && compares(k + 1, k + 2, k + 2 < e));
        out_.add(quoteStr(t.v) + (nocase ? " COLLATE NOCASE" : ""));
        continue;
      }
      case Tok::Hex:
        // A blob literal needs an even number of digits, so 0xABC becomes X'0ABC'.
        out_.add("X'" + (t.v.size() % 2 ? "0" + t.v : t.v) + "'");
        continue;
      case Tok::Num:
        out_.add(t.v);
        continue;
      case Tok::Var:
      case Tok::SysVar:
        out_.param(t.v);
        continue;
      case Tok::Semi:
        continue;
      case Tok::Op: {
        // Tokens carry no types, so the immediate neighbours decide: a string literal or a call
        // known to give text makes it ||. Between two columns or two variables it stays +.
        if (t.v == "+") {
          bool textLeft = k > b && (t_[k - 1].type == Tok::Str || t_[k - 1].type == Tok::NStr ||
                                    (t_[k - 1].op(")") && textCallEndingAt(k - 1, b)));
          bool textRight = k + 1 < e && (t_[k + 1].type == Tok::Str || t_[k + 1].type == Tok::NStr ||
                                         textCallAt(k + 1, e));
          out_.add(textLeft || textRight ? "||" : "+");
          continue;
        }
        if (t.v == "!<") {
          out_.add(">=");
          continue;
        }
        if (t.v == "!>") {
          out_.add("<=");
          continue;
        }
        if (t.v == "." ) {
          // Appended directly, since add() would put a space before the dot.
          out_.sql += ".";
          continue;
        }
        if (t.v == "(" && k + 1 < e && t_[k + 1].is("VALUES")) {
          // (VALUES (…), …) [AS] v(a, b): a derived table whose columns are
          // named by the alias; SQLite names them column1, column2, …
          size_t close = matchParen(t_, k, e);
          size_t j = close + 1;
          if (j < e && t_[j].is("AS")) ++j;
          if (j + 1 < e && t_[j].isName() && t_[j + 1].op("(")) {
            size_t listClose = matchParen(t_, j + 1, e);
            std::string columns;
            // For (VALUES (1, 2)) AS v(a, b) the result is (SELECT column1 AS "a", column2 AS "b"
            // FROM (VALUES (1, 2))) AS "v". Without a column list the parenthesis is written like
            // any other.
            size_t n = 0;
            for (auto [cb, ce] : splitCommas(t_, j + 2, listClose)) {
              if (ce != cb + 1 || !t_[cb].isName()) throw SqlError(102, "Incorrect syntax near '" + t_[cb].v + "'.");
              columns += (n ? ", column" : "column") + std::to_string(n + 1) + " AS " + quoteId(t_[cb].v);
              ++n;
            }
            out_.add("(SELECT " + columns + " FROM (" + sub(k + 1, close) + ")) AS " + quoteId(t_[j].v));
            k = listClose;
            continue;
          }
        }
        if (t.v == "(" ) {
          out_.add("(");
          continue;
        }
        out_.add(t.v);
        continue;
      }
    }
  }
}

// The T-SQL type an expression fixes: SCOPE_IDENTITY(), CAST, CONVERT, COUNT.
std::string itemType(const std::vector<Tok>& t, size_t b, size_t e) {
  // An empty result means that the type is not known from the text. The type goes to the caller in
  // tr.types and into the hint for SUM.
  if (e - b == 1 && t[b].type == Tok::SysVar && iequals(t[b].v, "@@IDENTITY")) return "NUMERIC(38,0)";
  if (e - b >= 3 && t[b].type == Tok::Word && t[b + 1].op("(") && t[e - 1].op(")")) {
    size_t close;
    try {
      close = matchParen(t, b + 1, e);
    } catch (...) {
      return "";
    }
    // The call must span the whole expression: COUNT(*) gives INT, but COUNT(*) + 1 gives no type.
    if (close != e - 1) return "";
    std::string u = upper(t[b].v);
    if (u == "SCOPE_IDENTITY" || u == "IDENT_CURRENT") return "NUMERIC(38,0)";
    if (u == "COUNT") return "INT";
    if (u == "COUNT_BIG") return "BIGINT";
    if (u == "CAST" || u == "TRY_CAST") {
      int depth = 0;
      for (size_t j = b + 2; j < close; ++j) {
        if (t[j].op("(")) ++depth;
        else if (t[j].op(")")) --depth;
        else if (depth == 0 && t[j].is("AS")) return typeText(t, j + 1, close);
      }
    }
    if (u == "CONVERT" || u == "TRY_CONVERT") {
      auto args = splitCommas(t, b + 2, close);
      if (!args.empty()) return typeText(t, args[0].first, args[0].second);
    }
  }
  return "";
}

// Words that end the select list. select also uses them to end its search for table names, where
// FROM itself is let through.
const std::set<std::string> kListEnd = {"FROM", "INTO", "WHERE", "GROUP", "HAVING", "ORDER",
                                        "UNION", "EXCEPT", "INTERSECT", "OPTION", "FOR"};

// Works in order: DISTINCT, TOP, the extent of the select list, the tables, the list items, then
// the rest through expr. `top` is false for the SELECT of an INSERT or a view, whose columns are
// not the statement's own result; listKnown then stays false.
void Translator::select(size_t b, size_t e, Translation& tr, bool top) {
  size_t k = b + 1;
  std::string prefix = "SELECT";
  if (k < e && (t_[k].is("DISTINCT") || t_[k].is("ALL"))) prefix += " " + upper(t_[k++].v);
  std::string limit;
  if (k < e && t_[k].is("TOP")) {
    ++k;
    // TOP (expression) may hold whatever expression fits; without parentheses exactly one token is
    // the count. It is translated here but written at the very end as LIMIT.
    if (k < e && t_[k].op("(")) {
      size_t close = matchParen(t_, k, e);
      limit = sub(k + 1, close);
      k = close + 1;
    } else if (k < e) {
      limit = sub(k, k + 1);
      ++k;
    }
    if (k < e && t_[k].is("PERCENT")) throw SqlError(102, "TOP … PERCENT is not supported by the stand-in.");
    if (k + 1 < e && t_[k].is("WITH") && t_[k + 1].is("TIES")) k += 2;
  }
  // The select list.
  size_t listEnd = k;
  // Parentheses and CASE are tracked so that the FROM of a subquery within the list does not end
  // it.
  int depth = 0;
  int caseDepth = 0;
  for (; listEnd < e; ++listEnd) {
    const Tok& c = t_[listEnd];
    if (c.op("(")) ++depth;
    else if (c.op(")")) --depth;
    else if (c.is("CASE")) ++caseDepth;
    else if (c.is("END") && caseDepth) --caseDepth;
    else if (depth == 0 && caseDepth == 0 && c.type == Tok::Word && kListEnd.count(upper(c.v))) break;
  }
  if (listEnd < e && t_[listEnd].is("INTO"))
    throw SqlError(102, "SELECT … INTO is not supported by the stand-in.");
  // Has to be filled before the items are translated, because a SUM among them puts these names
  // into its hint. A derived table adds nothing, as a parenthesis and not a name follows FROM or
  // JOIN.
  from_.clear();
  if (listEnd < e && t_[listEnd].is("FROM")) {
    // FROM a [alias], b … JOIN c …: the names after FROM, commas and JOIN.
    int level = 0;
    for (size_t j = listEnd; j + 1 < e; ++j) {
      if (t_[j].op("(")) ++level;
      else if (t_[j].op(")")) --level;
      else if (level == 0 && (t_[j].is("FROM") || t_[j].is("JOIN") || t_[j].op(",")) && t_[j + 1].isName())
        from_.push_back(lastNamePart(j + 1, e));
      else if (level == 0 && t_[j].type == Tok::Word && kListEnd.count(upper(t_[j].v)) && !t_[j].is("FROM"))
        break;
    }
  }
  out_.add(prefix);
  auto items = splitCommas(t_, k, listEnd);
  bool star = false;
  bool first = true;
  for (auto [ib, ie] : items) {
    if (!first) out_.add(",");
    first = false;
    // With * or o.* the number of result columns cannot be told from the text, so listKnown
    // becomes false.
    if (ie - ib >= 1 && t_[ie - 1].op("*")) star = true;
    std::string alias;
    size_t xb = ib, xe = ie;
    // SELECT @v = expr assigns to a variable: the name is noted and the expression alone is
    // written, as SQLite would read the whole as a comparison.
    if (ie - ib >= 3 && t_[ib].type == Tok::Var && t_[ib + 1].op("=")) {
      tr.assignVars.push_back(lower(t_[ib].v));
      xb = ib + 2;
    } else if (ie - ib >= 3 && (t_[ib].isName() || t_[ib].type == Tok::Str || t_[ib].type == Tok::NStr) &&
               t_[ib + 1].op("=")) {
      // The form alias = expr, also a comparison to SQLite. It is written as expr AS "alias".
      alias = t_[ib].v;
      xb = ib + 2;
    } else if (ie - ib >= 3 && t_[ie - 2].is("AS") &&
               (t_[ie - 1].isName() || t_[ie - 1].type == Tok::Str || t_[ie - 1].type == Tok::NStr)) {
      alias = t_[ie - 1].v;
      xe = ie - 2;
    } else if (ie - ib >= 2 && (t_[ie - 1].isName() || t_[ie - 1].type == Tok::Str) &&
               !(t_[ie - 1].type == Tok::Word && (t_[ie - 1].is("END") || t_[ie - 1].is("NULL")))) {
      // expr alias, without AS
      const Tok& prev = t_[ie - 2];
      // A final name is an alias unless an operator comes before it: Price p and COUNT(*) n have
      // one, while in a + b and o.Id the last name belongs to the expression. END and NULL were
      // ruled out above, as they can close one too.
      if (prev.type != Tok::Op || prev.op(")")) {
        alias = t_[ie - 1].v;
        xe = ie - 1;
      }
    }
    expr(xb, xe);
    if (!alias.empty()) out_.add("AS " + quoteId(alias));
    // aliases, types and simpleColumn get one entry per item, an empty one included, so that the
    // same index fits all three.
    tr.aliases.push_back(alias);
    tr.types.push_back(itemType(t_, xb, xe));
    bool simple = (xe - xb == 1 && t_[xb].isName()) ||
                  (xe - xb == 3 && t_[xb].isName() && t_[xb + 1].op(".") && t_[xb + 2].isName());
    tr.simpleColumn.push_back(simple);
  }
  if (items.empty()) throw SqlError(102, "Incorrect syntax near 'SELECT'.");
  tr.listKnown = top && !star;
  // The rest, with OFFSET … FETCH turned into LIMIT … OFFSET.
  size_t offsetAt = e;
  // Only an OFFSET outside parentheses belongs to this select; one in a subquery is passed over.
  depth = 0;
  for (size_t j = listEnd; j < e; ++j) {
    if (t_[j].op("(")) ++depth;
    else if (t_[j].op(")")) --depth;
    else if (depth == 0 && t_[j].is("OFFSET")) {
      offsetAt = j;
      break;
    }
  }
  expr(listEnd, offsetAt);
  if (offsetAt < e) {
    // OFFSET n ROW[S] [FETCH FIRST|NEXT m ROW[S] ONLY]
    size_t j = offsetAt + 1;
    size_t nEnd = j;
    while (nEnd < e && !t_[nEnd].is("ROW") && !t_[nEnd].is("ROWS")) ++nEnd;
    std::string offset = sub(j, nEnd);
    // SQLite has no OFFSET without LIMIT, and a negative limit means none. OFFSET 20 ROWS FETCH
    // NEXT 10 ROWS ONLY becomes LIMIT 10 OFFSET 20; without FETCH it is LIMIT -1 OFFSET 20. When
    // OFFSET is present a TOP value is not written.
    std::string fetch = "-1";
    j = nEnd + 1;
    if (j < e && t_[j].is("FETCH")) {
      j += 2;
      size_t mEnd = j;
      while (mEnd < e && !t_[mEnd].is("ROW") && !t_[mEnd].is("ROWS")) ++mEnd;
      fetch = sub(j, mEnd);
    }
    out_.add("LIMIT " + fetch + " OFFSET " + offset);
  } else if (!limit.empty()) {
    out_.add("LIMIT " + limit);
  }
}

// Writes the target and its column list, holds back the OUTPUT list as RETURNING, then writes the
// source: a SELECT, DEFAULT VALUES or VALUES. Whatever else follows the target is a syntax error.
void Translator::insert(Translation& tr) {
  size_t e = t_.size();
  size_t k = 1;
  if (k < e && t_[k].is("INTO")) ++k;
  if (k >= e || !t_[k].isName()) throw SqlError(102, "Incorrect syntax near 'INSERT'.");
  tr.table = lastNamePart(k, e);
  out_.add("INSERT INTO");
  k = name(k, e);
  // Table hints right after the name.
  if (k + 2 < e && t_[k].is("WITH") && t_[k + 1].op("(")) k = matchParen(t_, k + 1, e) + 1;
  if (k < e && t_[k].op("(")) {
    size_t close = matchParen(t_, k, e);
    if (close == k + 1) throw SqlError(102, "Incorrect syntax near ')'.");
    for (auto [cb, ce] : splitCommas(t_, k + 1, close))
      tr.insertColumns.push_back(lastNamePart(cb, ce));
    out_.add("(" + sub(k + 1, close) + ")");
    k = close + 1;
  } else if (k < e && (t_[k].is("VALUES") || t_[k].is("SELECT"))) {
    // The place in the SQL right after the table name, where a column list can still be put in; it
    // is noted when the statement has none. positional corrects it if the text before it shrinks.
    tr.columnListAt = out_.sql.size();
  }
  // OUTPUT INSERTED.col, …: SQLite's RETURNING, written after the values.
  std::string returning;
  if (k < e && t_[k].is("OUTPUT")) {
    if (tr.columnListAt == out_.sql.size()) tr.columnListAt = std::string::npos;
    size_t ob = ++k;
    int depth = 0;
    while (k < e) {
      if (t_[k].op("(")) ++depth;
      else if (t_[k].op(")")) --depth;
      else if (depth == 0 && (t_[k].is("VALUES") || t_[k].is("SELECT") || t_[k].is("DEFAULT") || t_[k].is("INTO")))
        break;
      ++k;
    }
    if (k < e && t_[k].is("INTO")) throw SqlError(50000, "OUTPUT … INTO is not supported by the stand-in.");
    std::string list;
    for (auto [ib, ie] : splitCommas(t_, ob, k)) {
      size_t xb = ib;
      // INSERTED.Id becomes Id, because RETURNING already speaks of the new row; INSERTED.*
      // becomes a plain star.
      if (ie - xb >= 2 && t_[xb].is("INSERTED") && t_[xb + 1].op(".")) xb += 2;
      std::string item = xb < ie && t_[xb].op("*") ? std::string("*") : sub(xb, ie);
      list += (list.empty() ? "" : ", ") + item;
    }
    if (list.empty()) throw SqlError(102, "Incorrect syntax near 'OUTPUT'.");
    returning = " RETURNING " + list;
    if (k < e && (t_[k].is("VALUES") || t_[k].is("SELECT")) && tr.insertColumns.empty())
      tr.columnListAt = out_.sql.size();
  }
  if (k < e && t_[k].is("SELECT")) {
    // What select records describes the rows being inserted, not a result of this statement, so it
    // goes into a throwaway object.
    Translation ignored;
    select(k, e, ignored, false);
    out_.sql += returning;
    return;
  }
  if (k + 1 < e && t_[k].is("DEFAULT") && t_[k + 1].is("VALUES")) {
    out_.add("DEFAULT VALUES");
    out_.sql += returning;
    return;
  }
  if (k < e && t_[k].is("VALUES")) {
    // VALUES(...) with empty lists is a syntax error in T-SQL as in SQLite.
    expr(k, e);
    out_.sql += returning;
    return;
  }
  throw SqlError(102, "Incorrect syntax near '" + (k < e ? t_[k].v : std::string("INSERT")) + "'.");
}

void Translator::create(Translation& tr) {
  size_t e = t_.size();
  size_t k = 1;
  bool unique = false;
  if (k < e && t_[k].is("UNIQUE")) {
    unique = true;
    ++k;
  }
  // SQLite does not tell clustered from nonclustered indexes, so the word is skipped.
  if (k < e && (t_[k].is("CLUSTERED") || t_[k].is("NONCLUSTERED"))) ++k;
  if (k < e && t_[k].is("TABLE") && !unique) {
    createTable(tr, k + 1);
    return;
  }
  if (k < e && t_[k].is("INDEX")) {
    ++k;
    if (k >= e || !t_[k].isName()) throw SqlError(102, "Incorrect syntax near 'INDEX'.");
    std::string index = t_[k].v;
    ++k;
    if (k >= e || !t_[k].is("ON")) throw SqlError(102, "Incorrect syntax near '" + index + "'.");
    ++k;
    tr.table = lastNamePart(k, e);
    out_.add(std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + quoteId(index) + " ON");
    k = name(k, e);
    if (k >= e || !t_[k].op("(")) throw SqlError(102, "Incorrect syntax near '" + tr.table + "'.");
    size_t close = matchParen(t_, k, e);
    out_.add("(" + sub(k + 1, close) + ")");
    // Names for the duplicate check. A key item that is not a bare name with an optional ASC or
    // DESC empties the list, and no triggers are made then.
    std::vector<std::string> keyCols;
    for (auto [cb, ce] : splitCommas(t_, k + 1, close)) {
      bool plain = ce > cb && t_[cb].isName() && (ce == cb + 1 || (ce == cb + 2 && (t_[cb + 1].is("ASC") || t_[cb + 1].is("DESC"))));
      if (!plain) {
        keyCols.clear();
        break;
      }
      keyCols.push_back(t_[cb].v);
    }
    bool filtered = false;
    for (size_t w = close + 1; w < e; ++w)
      if (t_[w].is("WHERE")) filtered = true;
    // The triggers look at the whole table, so for a filtered index they would refuse duplicates
    // that lie outside its WHERE; such an index is left to SQLite. 2601 is SQL Server's number for
    // a duplicate in a unique index, while constraints use 2627.
    if (unique && !filtered) tr.after = uniqueTriggers(tr.table, index, 2601, "", keyCols);
    k = close + 1;
    // INCLUDE (...), WITH (...), ON filegroup are storage details; WHERE is kept.
    while (k < e) {
      if (t_[k].is("INCLUDE") || t_[k].is("WITH")) {
        if (k + 1 < e && t_[k + 1].op("(")) k = matchParen(t_, k + 1, e) + 1;
        else ++k;
      } else if (t_[k].is("ON")) {
        // Steps over ON and the filegroup, and then over the column of a partition scheme, as in
        // ON scheme(col).
        k += 2;
        if (k < e && t_[k].op("(")) k = matchParen(t_, k, e) + 1;
      } else if (t_[k].is("WHERE")) {
        size_t w = k;
        while (k < e && !t_[k].is("WITH") && !t_[k].is("ON")) ++k;
        expr(w, k);
      } else {
        throw SqlError(102, "Incorrect syntax near '" + t_[k].v + "'.");
      }
    }
    return;
  }
  if (k < e && (t_[k].is("VIEW"))) {
    ++k;
    tr.table = lastNamePart(k, e);
    out_.add("CREATE VIEW");
    k = name(k, e);
    if (k < e && t_[k].op("(")) {
      size_t close = matchParen(t_, k, e);
      out_.add("(" + sub(k + 1, close) + ")");
      k = close + 1;
    }
    if (k >= e || !t_[k].is("AS")) throw SqlError(102, "Incorrect syntax near 'VIEW'.");
    out_.add("AS");
    ++k;
    // A body that begins with SELECT goes through select, so that TOP and the alias forms are
    // rewritten; one that begins with WITH goes through expr.
    if (k < e && t_[k].is("SELECT")) {
      Translation ignored;
      select(k, e, ignored, false);
    } else {
      expr(k, e);
    }
    return;
  }
  throw SqlError(50000, "The SQL Server stand-in does not support this statement: " + joinTokens(t_, 0, std::min<size_t>(e, 4)) + " ...");
}

// Returns the SQLite definition of one column, whose name stands at b. identity, identityName and
// seedSql are shared by the calls for one table, which is how a second identity column is noticed.
// Keys declared on the column are added to keys_ for createTable to turn into triggers. The
// options are read in the order they come but written in a fixed one.
std::string Translator::columnDef(size_t b, size_t e, bool& identity, std::string& identityName,
                                  std::string& seedSql, const std::string& table,
                                  bool tableHasIdentity) {
  std::string col = t_[b].v;
  size_t k = b + 1;
  if (k < e && t_[k].is("AS")) {
    // A computed column.
    return quoteId(col) + " AS (" + sub(k + 1, e) + ")";
  }
  size_t typeStart = k;
  if (k < e && t_[k].isName()) {
    ++k;
    while (k < e && t_[k].isName() && (t_[k].is("PRECISION") || t_[k].is("VARYING"))) ++k;
    if (k < e && t_[k].op("(")) k = matchParen(t_, k, e) + 1;
  }
  std::string type = typeText(t_, typeStart, k);
  if (type.empty()) throw SqlError(102, "Incorrect syntax near '" + col + "'.");
  bool notNull = false, pk = false, uniq = false, ident = false;
  std::string def, check, refs, collate, constraint;
  long long seed = 1;
  while (k < e) {
    const Tok& t = t_[k];
    if (t.is("IDENTITY")) {
      ident = true;
      ++k;
      if (k < e && t_[k].op("(")) {
        size_t close = matchParen(t_, k, e);
        // The tokenizer splits off a minus sign, so a negative seed takes two tokens. The second
        // argument, the increment, is not used.
        if (close > k + 1 && t_[k + 1].type == Tok::Num) seed = std::stoll(t_[k + 1].v);
        if (close > k + 2 && t_[k + 1].op("-") && t_[k + 2].type == Tok::Num) seed = -std::stoll(t_[k + 2].v);
        k = close + 1;
      }
    } else if (t.is("NOT") && k + 1 < e && t_[k + 1].is("NULL")) {
      notNull = true;
      k += 2;
    } else if (t.is("NOT") && k + 2 < e && t_[k + 1].is("FOR") && t_[k + 2].is("REPLICATION")) {
      k += 3;
    } else if (t.is("NULL")) {
      ++k;
    } else if (t.is("PRIMARY") && k + 1 < e && t_[k + 1].is("KEY")) {
      pk = true;
      k += 2;
      while (k < e && (t_[k].is("CLUSTERED") || t_[k].is("NONCLUSTERED") || t_[k].is("ASC") || t_[k].is("DESC"))) ++k;
    } else if (t.is("UNIQUE")) {
      uniq = true;
      ++k;
      while (k < e && (t_[k].is("CLUSTERED") || t_[k].is("NONCLUSTERED"))) ++k;
    } else if (t.is("CONSTRAINT")) {
      // The name matters where it appears in the duplicate error, so it is kept when PRIMARY or
      // UNIQUE follows; the name of a DEFAULT or CHECK is skipped.
      if (k + 1 < e && (k + 2 >= e || t_[k + 2].is("PRIMARY") || t_[k + 2].is("UNIQUE"))) constraint = t_[k + 1].v;
      k += 2;
    } else if (t.is("DEFAULT")) {
      ++k;
      // The extent of the default is found by its form: a parenthesised expression, a signed
      // value, a function call or a single token. It is written in parentheses, which SQLite
      // requires for anything but a plain literal: DEFAULT GETDATE() becomes DEFAULT
      // (strftime(…)).
      size_t db = k;
      if (k < e && t_[k].op("(")) {
        k = matchParen(t_, k, e) + 1;
      } else if (k + 1 < e && (t_[k].op("-") || t_[k].op("+"))) {
        k += 2;
      } else if (k + 1 < e && t_[k].type == Tok::Word && t_[k + 1].op("(")) {
        k = matchParen(t_, k + 1, e) + 1;
      } else {
        ++k;
      }
      def = "DEFAULT (" + sub(db, k) + ")";
    } else if (t.is("CHECK")) {
      ++k;
      if (k >= e || !t_[k].op("(")) throw SqlError(102, "Incorrect syntax near 'CHECK'.");
      size_t close = matchParen(t_, k, e);
      check = "CHECK (" + sub(k + 1, close) + ")";
      k = close + 1;
    } else if (t.is("REFERENCES") || t.is("FOREIGN")) {
      // rb marks where the written text begins. For FOREIGN KEY REFERENCES it moves two words on,
      // since a column in SQLite takes just the REFERENCES part; the actions after ON DELETE and
      // ON UPDATE are included.
      size_t rb = k;
      if (t.is("FOREIGN")) rb = k += 2;
      ++k;
      while (k < e && (t_[k].isName() || t_[k].op("."))) ++k;
      if (k < e && t_[k].op("(")) k = matchParen(t_, k, e) + 1;
      while (k + 1 < e && t_[k].is("ON") && (t_[k + 1].is("DELETE") || t_[k + 1].is("UPDATE"))) {
        k += 2;
        while (k < e && (t_[k].is("CASCADE") || t_[k].is("NO") || t_[k].is("ACTION") || t_[k].is("SET") ||
                         t_[k].is("NULL") || t_[k].is("DEFAULT")))
          ++k;
      }
      refs = sub(rb, k);
    } else if (t.is("COLLATE")) {
      // A collation name containing _CS is case-sensitive and becomes BINARY; others become
      // NOCASE.
      if (k + 1 < e) collate = upper(t_[k + 1].v).find("_CS") != std::string::npos ? "BINARY" : "NOCASE";
      k += 2;
    } else if (t.is("ROWGUIDCOL") || t.is("SPARSE") || t.is("FILESTREAM") || t.is("PERSISTED")) {
      ++k;
    } else {
      throw SqlError(102, "Incorrect syntax near '" + t.v + "'.");
    }
  }
  if (ident) {
    if (identity) throw SqlError(2744, "Multiple identity columns specified for table '" + table + "'. Only one identity column per table is allowed.");
    // The identity column becomes the table's primary key whether or not it was declared as one,
    // since AUTOINCREMENT demands that. The return below comes before keys_ is touched, so it gets
    // no duplicate triggers.
    identity = true;
    identityName = col;
    // AUTOINCREMENT hands out one more than the stored number, so IDENTITY(1000,1) stores 999 and
    // the first row gets 1000. A seed of 1 is what SQLite does by itself.
    if (seed != 1)
      seedSql = std::string("INSERT INTO ") + (table[0] == '#' ? "temp" : "main") +
                ".sqlite_sequence(name, seq) VALUES(" + quoteStr(table) + ", " + std::to_string(seed - 1) + ")";
    // SQLite's rowid alias must be declared INTEGER: the T-SQL type stays in a comment,
    // which SQLite keeps with the table's definition.
    return quoteId(col) + " INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL /*standin:" + type + "*/";
  }
  std::string r = quoteId(col) + " " + columnTypeSql(type);
  // SQL Server refuses a value longer than the column (error 2628); SQLite would keep it.
  {
    std::string u = upper(type);
    auto open = u.find('(');
    // A type without a length or with MAX gets no check. NVARCHAR(50) gives length(…) <= 50, which
    // counts characters for text and bytes for a blob; NULL passes, as a CHECK fails only on a
    // false result.
    bool sized = open != std::string::npos && u.find("MAX") == std::string::npos &&
                 (u.find("CHAR") != std::string::npos || u.find("BINARY") != std::string::npos);
    if (sized) {
      int len = std::atoi(u.c_str() + open + 1);
      if (len > 0)
        r += " CONSTRAINT " + quoteId("standin_len:" + table + "." + col) + " CHECK (length(" + quoteId(col) +
             ") <= " + std::to_string(len) + ")";
    }
    // … and an integer beyond the column's range (error 8115).
    const char* lo = nullptr;
    const char* hi = nullptr;
    if (u == "INT" || u == "INTEGER") lo = "-2147483648", hi = "2147483647";
    else if (u == "SMALLINT") lo = "-32768", hi = "32767";
    else if (u == "TINYINT") lo = "0", hi = "255";
    // The typeof test lets NULL and other non-integers through, so the limits apply to integers
    // alone. BIGINT needs no check because SQLite's integers have the same 64 bits. The
    // constraint's name carries the table, column and type.
    if (lo)
      r += " CONSTRAINT " + quoteId("standin_range:" + table + "." + col + ":" + lower(u)) + " CHECK (typeof(" +
           quoteId(col) + ") <> 'integer' OR " + quoteId(col) + " BETWEEN " + lo + " AND " + hi + ")";
  }
  if (notNull) r += " NOT NULL";
  // SQLite allows one PRIMARY KEY per table, and an identity column already takes it; another
  // column's key is then written as UNIQUE. keys_ still records it as primary, so the error text
  // calls it a primary key.
  if (pk) r += tableHasIdentity ? " UNIQUE" : " PRIMARY KEY";
  if (uniq) r += " UNIQUE";
  if (pk || uniq) keys_.push_back({constraint, pk, {col}});
  if (!def.empty()) r += " " + def;
  if (!check.empty()) r += " " + check;
  if (!refs.empty()) r += " " + refs;
  // Without a COLLATE clause text columns ignore case, like SQL Server's usual default; SQLite's
  // own default would compare bytes.
  if (isCharType(type)) r += " COLLATE " + (collate.empty() ? std::string("NOCASE") : collate);
  return r;
}

// Sorts the items of the parenthesised list into keys, foreign keys and checks, indexes and
// columns. Columns and constraints make up the CREATE TABLE text; the seed, the indexes and the
// triggers need the table to exist and go into `after`.
void Translator::createTable(Translation& tr, size_t k) {
  size_t e = t_.size();
  if (k >= e || !t_[k].isName()) throw SqlError(102, "Incorrect syntax near 'TABLE'.");
  tr.table = lastNamePart(k, e);
  bool temp = !tr.table.empty() && tr.table[0] == '#';
  size_t nameStart = k;
  // Finds the parenthesis after the name without writing anything. A name not followed by a dot
  // ends the walk; name() writes it later from nameStart.
  while (k < e && (t_[k].isName() || t_[k].op(".")) && !t_[k].op("(")) {
    bool wasName = t_[k].isName();
    ++k;
    if (wasName && !(k < e && t_[k].op("."))) break;
  }
  if (k >= e || !t_[k].op("(")) throw SqlError(102, "Incorrect syntax near '" + tr.table + "'.");
  size_t close = matchParen(t_, k, e);
  auto items = splitCommas(t_, k + 1, close);
  // Which column is the identity: known before the keys are written.
  bool hasIdentity = false;
  for (auto [ib, ie] : items)
    for (size_t j = ib; j < ie; ++j)
      if (t_[j].is("IDENTITY")) hasIdentity = true;
  std::vector<std::string> defs;
  bool identity = false;
  std::string identityName, seedSql;
  for (auto [ib, ie] : items) {
    if (ib >= ie) throw SqlError(102, "Incorrect syntax near ','.");
    size_t j = ib;
    std::string constraint;
    // j moves past CONSTRAINT and its name so that the tests below see the kind of constraint,
    // while ib stays at the start of the item.
    if (t_[j].is("CONSTRAINT")) {
      if (j + 1 < ie) constraint = t_[j + 1].v;
      j += 2;
    }
    if (j < ie && ((t_[j].is("PRIMARY") && j + 1 < ie && t_[j + 1].is("KEY")) || t_[j].is("UNIQUE"))) {
      bool primary = t_[j].is("PRIMARY");
      j += primary ? 2 : 1;
      while (j < ie && (t_[j].is("CLUSTERED") || t_[j].is("NONCLUSTERED"))) ++j;
      if (j >= ie || !t_[j].op("(")) throw SqlError(102, "Incorrect syntax near 'KEY'.");
      size_t pc = matchParen(t_, j, ie);
      std::vector<std::string> cols;
      for (auto [cb, ce] : splitCommas(t_, j + 1, pc))
        if (cb < ce) cols.push_back(t_[cb].v);
      // For Id INT IDENTITY, CONSTRAINT PK_T PRIMARY KEY (Id) the column's definition already says
      // PRIMARY KEY, and SQLite refuses a second one, so the constraint is skipped.
      if (primary && hasIdentity && cols.size() == 1) {
        // Find whether it names the identity column: then it is that column's key already.
        bool isIdent = false;
        for (auto [cb2, ce2] : items)
          if (ce2 > cb2 && iequals(t_[cb2].v, cols[0]))
            for (size_t q = cb2; q < ce2; ++q)
              if (t_[q].is("IDENTITY")) isIdent = true;
        if (isIdent) continue;
      }
      std::string list;
      for (const auto& c : cols) list += (list.empty() ? "" : ", ") + quoteId(c);
      // A primary key on other columns, or on several, becomes UNIQUE when the table has an
      // identity column.
      defs.push_back(std::string(primary && !hasIdentity ? "PRIMARY KEY" : "UNIQUE") + " (" + list + ")");
      keys_.push_back({constraint, primary, cols});
      continue;
    }
    if (j < ie && (t_[j].is("FOREIGN") || t_[j].is("CHECK"))) {
      // Begins at j, so the constraint's own name is not written.
      defs.push_back(sub(j, ie));
      continue;
    }
    if (j < ie && t_[j].is("INDEX")) {
      // INDEX name [NONCLUSTERED] (cols): a separate index.
      if (j + 1 >= ie) throw SqlError(102, "Incorrect syntax near 'INDEX'.");
      std::string index = t_[j + 1].v;
      size_t q = j + 2;
      while (q < ie && !t_[q].op("(")) ++q;
      if (q >= ie) throw SqlError(102, "Incorrect syntax near '" + index + "'.");
      size_t pc = matchParen(t_, q, ie);
      // SQLite has no index clause inside CREATE TABLE, so this becomes a statement that runs once
      // the table exists.
      tr.after.push_back("CREATE INDEX " + quoteId(index) + " ON " + quoteId(tr.table) + " (" + sub(q + 1, pc) + ")");
      continue;
    }
    if (!t_[ib].isName()) throw SqlError(102, "Incorrect syntax near '" + t_[ib].v + "'.");
    defs.push_back(columnDef(ib, ie, identity, identityName, seedSql, tr.table, hasIdentity));
  }
  // Storage options after the list (ON [PRIMARY], TEXTIMAGE_ON, WITH (...)) are dropped.
  out_.add(temp ? "CREATE TEMP TABLE" : "CREATE TABLE");
  name(nameStart, e);
  std::string body;
  for (const auto& d : defs) body += (body.empty() ? "" : ", ") + d;
  out_.add("(" + body + ")");
  // Runs after the CREATE, since that is what brings sqlite_sequence into being, and ahead of the
  // indexes already in the list.
  if (!seedSql.empty()) tr.after.insert(tr.after.begin(), seedSql);
  // A table of another schema lives in an attached database, where triggers
  // of the main one cannot reach: it keeps SQLite's own uniqueness.
  bool otherSchema = nameStart + 2 < e && t_[nameStart + 1].op(".") && t_[nameStart + 2].isName() &&
                     !t_[nameStart].is("dbo") && !(nameStart + 3 < e && t_[nameStart + 3].op("."));
  for (const auto& key : otherSchema ? std::vector<Key>{} : keys_) {
    // An unnamed key gets a generated name beginning with PK__ or UQ__. The name goes into the
    // triggers' names and into the text of error 2627.
    std::string name = key.name.empty() ? constraintName(key.primary ? "PK" : "UQ", tr.table, key.cols) : key.name;
    for (auto& trigger : uniqueTriggers(tr.table, name, 2627, key.primary ? "PRIMARY KEY" : "UNIQUE KEY", key.cols))
      tr.after.push_back(std::move(trigger));
  }
}

void Translator::drop(Translation& tr) {
  size_t e = t_.size();
  size_t k = 1;
  if (k >= e) throw SqlError(102, "Incorrect syntax near 'DROP'.");
  std::string what = upper(t_[k].v);
  ++k;
  bool ifExists = false;
  if (k + 1 < e && t_[k].is("IF") && t_[k + 1].is("EXISTS")) {
    ifExists = true;
    k += 2;
  }
  if (what == "TABLE" || what == "VIEW") {
    auto names = splitCommas(t_, k, e);
    bool firstName = true;
    // SQLite drops one object per statement: for DROP TABLE a, b the first goes into the main SQL
    // and the second into `after`. A table's triggers disappear with it, so they need no statement
    // of their own.
    for (auto [nb, ne] : names) {
      std::string n = lastNamePart(nb, ne);
      std::string s = "DROP " + what + (ifExists ? " IF EXISTS " : " ") + quoteId(n);
      if (firstName) {
        out_.add(s);
        tr.table = n;
      } else {
        tr.after.push_back(s);
      }
      firstName = false;
    }
    return;
  }
  if (what == "INDEX") {
    // DROP INDEX name ON table | DROP INDEX table.name
    std::string index;
    if (k + 1 < e && t_[k + 1].is("ON")) index = t_[k].v;
    else index = lastNamePart(k, e);
    out_.add(std::string("DROP INDEX ") + (ifExists ? "IF EXISTS " : "") + quoteId(index));
    // Without this the triggers would go on refusing duplicates after their index was gone. IF
    // EXISTS is needed because a non-unique index has none.
    for (const char* when : {"insert", "update"})
      tr.after.push_back("DROP TRIGGER IF EXISTS " + quoteId("standin_unique:" + index + ":" + when));
    return;
  }
  throw SqlError(50000, "The SQL Server stand-in does not support DROP " + what + ".");
}

// Handles ADD of columns and DROP COLUMN; other forms throw. SQLite changes one column per
// statement, so the first goes into the main SQL and further ones into `after`.
void Translator::alter(Translation& tr) {
  size_t e = t_.size();
  if (e < 4 || !t_[1].is("TABLE")) throw SqlError(50000, "The SQL Server stand-in supports only ALTER TABLE … ADD/DROP COLUMN.");
  size_t k = 2;
  tr.table = lastNamePart(k, e);
  while (k < e && !t_[k].is("ADD") && !t_[k].is("DROP")) ++k;
  if (k < e && t_[k].is("ADD")) {
    ++k;
    if (k < e && (t_[k].is("CONSTRAINT") || t_[k].is("PRIMARY") || t_[k].is("UNIQUE") || t_[k].is("FOREIGN")))
      throw SqlError(50000, "The SQL Server stand-in does not support ALTER TABLE … ADD CONSTRAINT.");
    bool identity = false;
    std::string identityName, seedSql;
    bool firstCol = true;
    for (auto [cb, ce] : splitCommas(t_, k, e)) {
      std::string s = "ALTER TABLE " + quoteId(tr.table) + " ADD COLUMN " +
                      columnDef(cb, ce, identity, identityName, seedSql, tr.table, false);
      if (firstCol) out_.add(s);
      else tr.after.push_back(s);
      firstCol = false;
    }
    // SQLite cannot add a primary key column to an existing table, which is what columnDef makes
    // of an identity. Throwing discards the statements built so far.
    if (identity) throw SqlError(50000, "The SQL Server stand-in cannot add an IDENTITY column to a table.");
    return;
  }
  if (k + 1 < e && t_[k].is("DROP") && t_[k + 1].is("COLUMN")) {
    k += 2;
    bool firstCol = true;
    for (auto [cb, ce] : splitCommas(t_, k, e)) {
      std::string s = "ALTER TABLE " + quoteId(tr.table) + " DROP COLUMN " + quoteId(t_[cb].v);
      (void)ce;
      if (firstCol) out_.add(s);
      else tr.after.push_back(s);
      firstCol = false;
    }
    return;
  }
  throw SqlError(50000, "The SQL Server stand-in supports only ALTER TABLE … ADD/DROP COLUMN.");
}

}  // namespace

// SQLite looks the name of a numbered parameter (?NNN) up by a linear search
// each time it codes one, so a statement with thousands of them (a multi-row
// insert) takes quadratic time to prepare. The final text numbers its
// parameters by position instead: each ?NNN becomes ?, and the list names
// the variable of each position (a variable used twice is listed twice).
void positional(Translation& tr) {
  std::string sql;
  sql.reserve(tr.sql.size());
  std::vector<std::string> params;
  const std::string& in = tr.sql;
  size_t shift = 0;  // characters dropped before columnListAt
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    // Literals and quoted names are copied whole, so a ?1 inside 'what?1' is not taken for a
    // parameter. A doubled quote does not end the text.
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < in.size()) {
        if (in[j] == c) {
          if (j + 1 < in.size() && in[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, in.size());
      sql.append(in, i, j - i);
      i = j;
      continue;
    }
    // a = ?1 OR b = ?2 OR c = ?1 with the list @a, @b becomes a = ? OR b = ? OR c = ? with the
    // list @a, @b, @a.
    if (c == '?' && i + 1 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1]))) {
      size_t j = i + 1;
      size_t n = 0;
      while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j]))) n = n * 10 + static_cast<size_t>(in[j++] - '0');
      // Numbers start at 1 and come from Out::param; one outside the list means that a piece of
      // SQL was joined without its parameters.
      if (n == 0 || n > tr.params.size()) throw SqlError(50000, "The SQL Server stand-in lost a parameter.");
      params.push_back(tr.params[n - 1]);
      sql.push_back('?');
      // Each replacement loses the digits of its number, so ?12 moves the text after it two
      // characters to the left.
      if (tr.columnListAt != std::string::npos && i < tr.columnListAt) shift += j - i - 1;
      i = j;
      continue;
    }
    sql.push_back(c);
    ++i;
  }
  if (tr.columnListAt != std::string::npos) tr.columnListAt -= shift;
  tr.sql = std::move(sql);
  tr.params = std::move(params);
}

Translation translate(const std::vector<Tok>& stmt) {
  Translator t(stmt);
  Translation tr = t.run();
  // Must follow run(), which delivers the finished SQL and the columnListAt that this step
  // adjusts.
  positional(tr);
  return tr;
}

// Translates the range [b, e) as a bare expression. Of the result just the SQL and the parameters
// are set; the other fields keep their defaults.
Translation translateExpr(const std::vector<Tok>& toks, size_t b, size_t e) {
  Translator t(toks);
  t.expr(b, e);
  Translation tr;
  tr.sql = t.out_.sql;
  tr.params = t.out_.params;
  positional(tr);
  return tr;
}

}  // namespace standin::sql
