// The INSERT statements behind Tx::insert and Tx::insertRows (database.h),
// built from a table's columns as the catalogue spells them: under a
// case-sensitive collation no other spelling would do. Where the values go:
// each column of the table that receives one, in column order. A key takes
// the column of the same name, else the one that matches it loosely; a time
// column (created/updated at) takes the current local time whether or not a
// key names it; a key that matches no column is dropped.
//
// Thread-safety: values only; the functions keep no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/pipeline.h"

namespace snstock::db {

// A table as the catalogue spells it, with its columns in column order.
struct TableColumns {
  std::string table;
  std::vector<std::string> columns;
};

// INSERT INTO t(a,b) VALUES(?,?) for one row of `values`.
std::pair<std::string, Params> insertStatement(const TableColumns& table, const ColumnMap& values);

// One statement for many rows, in chunks of at most kRowsPerStatement rows
// (fewer when the row's values would pass SQL Server's 2,100 parameters):
//   INSERT INTO t(a,b,c) SELECT ?,v.c1,v.c2 FROM (VALUES (1,?,?),(2,?,?)) v(n,c1,c2) ORDER BY v.n
// The shared values are bound once; the row number keeps the rows (and the
// identities the server gives them) in the order given. Every row of `rows`
// has one value per column of it. The trace and an error show a chunk's
// first rows and how many there were.
class RowsInsert {
 public:
  RowsInsert(const TableColumns& table, const ColumnMap& shared, const RowSet& rows);
  // Set when no statement can carry a row (too many columns).
  const Error& error() const { return error_; }
  size_t chunks() const;
  Prepared chunk(size_t i) const;

 private:
  std::string rowsText(size_t first, size_t count, Params& params) const;

  const RowSet& set_;
  Error error_;
  std::string head_, tail_, headTraced_;
  Params sharedParams_;         // the shared values in the order of their marks
  std::vector<size_t> rowKeys_;  // per row column sent: its index in each row
  size_t perStatement_ = 1;
};

}  // namespace snstock::db
