// One HTTP POST of a request document to the serial-number service, over a
// fresh libcurl easy handle that lives for the one call. The answer's body is
// read whole into memory, whatever the status code (which is handed back for
// the reader's error text); only a failure to send,
// to receive or to read (including the time limits and the size bound) is an
// error, carrying libcurl's text.
//
// Thread-safety: calls are independent; curl_global_init runs once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace snstock::soap {

struct PostSettings {
  std::string url;
  std::string user;
  std::string password;
  long connectTimeoutSeconds = 30;
  long timeoutSeconds = 300;    // the whole exchange
  size_t maxAnswerBytes = 64u * 1024u * 1024u;
  std::string caFile;           // empty: the system's CA store
  std::string section;          // where the keys are, for the fixes an error names: "[apply.test]"
  // The settings cannot be used (a password file that cannot be read, a
  // password given two ways): postDocument returns it and sends nothing.
  Error error;
};

// Posts `body`, unless requests were cancelled; on success `answer` holds the whole body of the answer and
// `status` its HTTP status code.
Error postDocument(const PostSettings& settings, std::string_view body, std::string& answer,
                   int32_t& status);

// Process-wide, for a stop that can wait no longer: every exchange under
// way ends at once (libcurl's progress callback aborts it) and none starts
// from then on; postDocument then fails with kCancelledText. Safe from any
// thread.
void cancelRequests();
bool requestsCancelled();
// How many exchanges are under way now.
int32_t requestsInFlight();
inline constexpr const char* kCancelledText = "the request was cancelled: the process is stopping";

// The settings of the configured environment (apply.info.ENVIRONMENT and its
// Soap* keys), read now: what Soapreq posts with. The password is SoapPass,
// else the file SoapPassFile names, else the credential "soap-pass.<env>"
// (config/secret.h), read at every call.
PostSettings settingsFromConfig();

}  // namespace snstock::soap
