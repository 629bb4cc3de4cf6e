// Credentials over plain HTTP: a SoapUrl with http:// to a host other than
// this machine's loopback sends Basic credentials readable on the way. It
// needs SoapAllowPlainHttp = true in the environment's section; without it no
// request is sent, with it the service warns.
//
// Thread-safety: functions without state.
#pragma once

#include <string>
#include <string_view>

namespace snstock::soap {

inline constexpr std::string_view kAllowPlainHttpKey = "SoapAllowPlainHttp";

// The host of `url` when it is http:// (any letter case) to a host other
// than localhost, 127.0.0.0/8 or ::1; empty otherwise.
std::string plainHttpHost(std::string_view url);

// Whether a key's text says yes ("true", "1", "yes", "on").
bool saysYes(std::string_view text);

// What the refusal and the warning say; `section` as "[apply.test]".
std::string plainHttpRefusal(std::string_view host, std::string_view section);
std::string plainHttpWarning(std::string_view host, std::string_view section);

}  // namespace snstock::soap
