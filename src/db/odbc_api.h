// The ODBC API as this system's driver manager offers it, and the ODBC
// drivers for SQL Server the service looks for here. Include this instead of
// <sql.h>: on Windows the ODBC headers need <windows.h> before them.
//
// Text crosses the API wide: SQLWCHAR is UTF-16 on both systems (unixODBC's
// unsigned short, Windows' wchar_t), so a std::u16string's data serves as
// SQLWCHAR text.
//
// Thread-safety: declarations and constants only.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#endif

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <array>
#include <string_view>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager must speak UTF-16");

namespace snstock::platform {

// The SQL Server drivers, the preferred first, for a configuration that
// names none. On Windows: the vendor's drivers, newest first, then FreeTDS
// (which is what a Windows build run under wine finds on its host). Elsewhere
// FreeTDS alone: with a single name the service takes it without asking the
// driver manager.
#ifdef _WIN32
inline constexpr std::array<std::string_view, 4> kSqlServerDrivers = {
    "ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server", "SQL Server", "FreeTDS"};
#else
inline constexpr std::array<std::string_view, 1> kSqlServerDrivers = {"FreeTDS"};
#endif

}  // namespace snstock::platform
