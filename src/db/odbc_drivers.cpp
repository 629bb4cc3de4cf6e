// The SQL Server drivers this system offers: the ones the service prefers,
// and the ones the driver manager lists.
#include <algorithm>

#include "db/odbc.h"
#include "db/odbc_api.h"
#include "db/pipeline.h"

namespace snstock::db::odbc {

namespace {

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The driver manager writes into the string's own buffer, so the string must have its full size
// before the call.
SQLWCHAR* w(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

#ifdef _WIN32
constexpr std::string_view kSqlServerDrivers[] = {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server",
                                                  "SQL Server", "FreeTDS"};
#else
constexpr std::string_view kSqlServerDrivers[] = {"FreeTDS"};
#endif

}  // namespace

std::span<const std::string_view> sqlServerDrivers() { return kSqlServerDrivers; }

// Without an environment the list is empty; when a later call fails, the names read before it are
// returned along with `error`.
std::vector<std::string> installedDrivers(Error& error) {
  std::vector<std::string> names;
  std::shared_ptr<Env> env = Env::create(error);
  if (!env) return names;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  // Bounded: a broken driver list must not keep the service here.
  for (int i = 0; i < 256; ++i) {
    std::u16string name(256, u'\0');
    std::u16string attributes(1024, u'\0');
    SQLSMALLINT nameLen = 0, attributesLen = 0;
    SQLRETURN rc = SQLDriversW(env->handle(), direction, w(name), static_cast<SQLSMALLINT>(name.size()),
                               &nameLen, w(attributes), static_cast<SQLSMALLINT>(attributes.size()),
                               &attributesLen);
    // The end of the list is not among the codes ok() accepts, so it is tested first; otherwise a
    // normal end would be reported as an error.
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) {
      error = Error::of("the ODBC driver manager could not list its drivers");
      break;
    }
    direction = SQL_FETCH_NEXT;
    // For a name cut to fit the buffer, nameLen can give the full length: 300 is brought down to
    // 255, the most that fits before the terminator.
    name.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(nameLen, 0)), name.size() - 1));
    names.push_back(toUtf8(name));
  }
  return names;
}

}  // namespace snstock::db::odbc
