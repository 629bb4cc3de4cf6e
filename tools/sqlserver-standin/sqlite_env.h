// The SQLite side of the stand-in: T-SQL types of declared columns, the
// functions and catalogue views every connection gets, and SQLite's errors
// as SQL Server numbers them.
#pragma once

#include <sqlite3.h>

#include <string>

#include "tds.h"
#include "util.h"

namespace standin {

// The result column for a declared T-SQL type; false when the type is unknown.
bool columnFor(const std::string& typeText, tds::Column& c);

// The T-SQL type of a table's identity column, kept in a comment of its definition.
std::string identityTypeIn(const std::string& tableSql);

// Registers the T-SQL functions and creates the catalogue views (INFORMATION_SCHEMA,
// sys.*) on a new connection. db_name() and suser_sname() read *database and *user.
void prepareConnection(sqlite3* db, const std::string* database, const std::string* user);

// SQLite's error on db as SQL Server would report it.
SqlError mapError(sqlite3* db, int rc, const std::string& database);

// Errors after which SQL Server goes on with the next statement of the batch.
bool statementLevel(int number);

}  // namespace standin
