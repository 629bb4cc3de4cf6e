// The serial-number service simulator as the suites start it, and the TLS
// files it serves HTTPS with.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace snstock::testing {

// The simulator's service login in the suites.
inline constexpr const char* kSimUser = "svc";
inline constexpr const char* kSimPassword = "svc-secret";

// Starts the simulator on a free loopback port with the suites' login, its
// output (one line per request) in `log`, and `extra` options after the
// others (a later option wins); sets `port` and waits until it listens.
// Null when it did not come up.
std::unique_ptr<Child> startSimulator(int& port, const std::filesystem::path& log,
                                      const std::vector<std::string>& extra = {});

// A CA (ca.pem, ca.key) and a certificate for 127.0.0.1 signed by it
// (server.pem, server.key), made with the openssl tool in `dir`. Empty when
// they were made; otherwise what openssl said.
std::string makeCertificates(const std::filesystem::path& dir);

}  // namespace snstock::testing
