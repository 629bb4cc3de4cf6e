// The SQLite side of the stand-in: T-SQL types of declared columns, the
// functions and catalogue views every connection gets, and SQLite's errors
// as SQL Server numbers them.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "tds.h"
#include "util.h"

namespace standin {

// The result column for a declared T-SQL type; false when the type is unknown.
bool columnFor(const std::string& typeText, tds::Column& c);

// The T-SQL type of a table's identity column, kept in a comment of its definition.
std::string identityTypeIn(const std::string& tableSql);

// What the catalogue views show.
struct Catalog {
  // Names compare with regard to letter case, as under a database collation
  // such as Latin1_General_CS_AS (the tables and columns themselves are still
  // found without regard to case).
  bool caseSensitive = false;
  // Schemas besides dbo: each an attached SQLite database of that name.
  std::vector<std::string> schemas;
};

// Registers the T-SQL functions and creates the catalogue views (INFORMATION_SCHEMA,
// sys.*) on a new connection. db_name() and suser_sname() read *database and *user.
void prepareConnection(sqlite3* db, const std::string* database, const std::string* user,
                       const Catalog& catalog);
// Creates the catalogue views again (after a schema was added).
void createCatalogViews(sqlite3* db, const Catalog& catalog);

// A schema's name: letters, digits and underscores, not a reserved one.
bool validSchemaName(const std::string& name);
// The SQLite file of a schema, beside the database file.
std::string schemaFile(const std::string& databaseFile, const std::string& schema);
// The schemas whose files lie beside the database file.
std::vector<std::string> schemaNames(const std::string& databaseFile);

// SQLite's error on db as SQL Server would report it.
SqlError mapError(sqlite3* db, int rc, const std::string& database);

// Errors after which SQL Server goes on with the next statement of the batch.
bool statementLevel(int number);

}  // namespace standin
