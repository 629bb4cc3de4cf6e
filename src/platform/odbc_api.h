// The ODBC API as this system's driver manager offers it, for db's ODBC
// file alone (db/odbc.cpp): the rest of the service sees ODBC only through
// db/odbc.h, which carries no system header. Include this instead of
// <sql.h>: on Windows the ODBC headers need <windows.h> before them.
//
// Text crosses the API wide: SQLWCHAR is UTF-16 on both systems (unixODBC's
// unsigned short, Windows' wchar_t), so a std::u16string's data serves as
// SQLWCHAR text.
//
// Thread-safety: declarations only.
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

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager must speak UTF-16");
