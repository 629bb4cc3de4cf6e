/*
 * Offers a fixed list of one driver name in static storage, so the returned span stays valid.
 */
#include "platform/sql_server_drivers.h"

namespace snstock::platform {

namespace {

constexpr std::string_view kSqlServerDrivers[] = {"FreeTDS"};

}  // namespace

std::span<const std::string_view> sqlServerDrivers() { return kSqlServerDrivers; }

}  // namespace snstock::platform
