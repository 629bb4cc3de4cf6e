/*
 * Starts the simulator as a child process and makes its TLS files with the openssl tool. Both
 * functions hand a failure back in their result, a null pointer or an error text, which the
 * fixture turns into a failed assertion.
 */
#include "sim_support.h"

#include <chrono>

namespace snstock::testing {

std::unique_ptr<Child> startSimulator(int& port, const std::filesystem::path& log,
                                      const std::vector<std::string>& extra) {
  port = freePort();
  std::vector<std::string> argv{SNSTOCK_SIM_BIN, "--listen", "127.0.0.1:" + std::to_string(port),
                                "--user",        kSimUser,   "--password",
                                kSimPassword};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto sim = std::make_unique<Child>(argv, log);
  // On failure `sim` is destroyed on the way out, but `port` keeps the number that was tried.
  if (!waitForPort(port)) return nullptr;
  return sim;
}

std::string makeCertificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  writeFile(dir / "ext.cnf",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The order counts: the last step signs server.csr with ca.key and takes the host names from
  // ext.cnf. -nodes leaves the keys without a passphrase, so nothing has to prompt for one.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem",
       "-days", "2", "-subj", "/CN=snstock test CA"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
       "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2",
       "-extfile", d + "/ext.cnf"},
  };
  for (const auto& argv : steps) {
    std::string output;
    if (run(argv, output, {}, std::chrono::seconds(30)) != 0) {
      return "openssl " + argv[1] + " failed: " + output;
    }
  }
  return {};
}

}  // namespace snstock::testing
