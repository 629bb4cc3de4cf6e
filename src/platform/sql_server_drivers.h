// The SQL Server ODBC drivers the service prefers on this system, the first
// preferred, for a configuration that names none. On Windows: the vendor's
// drivers, newest first, then FreeTDS (which is what a Windows build run
// under wine finds on its host). Elsewhere FreeTDS alone: with a single name
// the service takes it without asking the driver manager.
//
// Thread-safety: constants only.
#pragma once

#include <span>
#include <string_view>

namespace snstock::platform {

std::span<const std::string_view> sqlServerDrivers();

}  // namespace snstock::platform
