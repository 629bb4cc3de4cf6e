/*
 * Serves a fixed list of ODBC driver names as a span over static storage, so it stays valid
 * throughout the program.
 */
#include "platform/sql_server_drivers.h"

namespace snstock::platform {

namespace {

constexpr std::string_view kSqlServerDrivers[] = {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server",
                                                  "SQL Server", "FreeTDS"};

}  // namespace

std::span<const std::string_view> sqlServerDrivers() { return kSqlServerDrivers; }

}  // namespace snstock::platform
