/*
 * Preparing does nothing here, and adding a section fails whatever its arguments, with an error
 * naming two ways to go on.
 */
#include "platform/freetds_config.h"

namespace snstock::platform {

void prepareFreeTdsConfig() {}

Error addFreeTdsSection(std::string_view, std::string_view) {
  return Error::of(
      "the FreeTDS driver cannot be given the CA on Windows, so it cannot verify the server's certificate: "
      "use Microsoft's \"ODBC Driver 18 for SQL Server\", or set trustServerCertificate = true");
}

}  // namespace snstock::platform
