// The serial-number service client: the request document, the exchange with
// its answer archive, and the reading of the answer.
//
// Thread-safety: one call at a time per process is how the service uses
// them; they share no state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace snstock {

// The SOAP request document for one batch: SSCC by company prefix when
// `type` is 1, SGTIN by GTIN otherwise. Reads apply.info.Sender and
// apply.info.Receiver at every call.
std::string applyXml(int32_t type, int32_t batchSize, std::string_view resCode);

struct SoapResult {
  std::vector<std::string> serials;  // in document order; empty on failure
  std::string archivePath;           // relative archive path; empty on failure
  Error error;
  int32_t httpStatus = 0;            // the answer's status; 0 when none came
  // The raw answer when it came but could not be archived (error LocalWrite):
  // the service has issued its numbers, and the caller keeps it elsewhere.
  std::string unarchived;
};

// Told where the answer is archived, so the caller can journal it: first,
// before the answer reaches the disk, with the path it is about to be
// written to; again, as it creates the file, if the archive had to take
// another name (one taken meanwhile within the same second). An archived answer is thus
// never without its journal entry, even if the process dies in between.
using ArchivedHook = std::function<void(const std::string& archivePath)>;

// Asks the configured environment of the serial-number service for one
// batch, archives the raw answer under doc/request/YYYYMM/ and reads the
// serial numbers out of it. Logs its own messages. An answer that was
// archived but holds no serial numbers gives a Permanent error (Refused for a
// 401 or 403): it will read the same way every time; Unanswered when the
// service may have issued numbers all the same (a 2xx answer that is none of
// the service's, a gateway's 504), as for an exchange that failed after the
// request had gone out (postDocument). An answer that cannot be archived
// gives a LocalWrite error and comes back as `unarchived`.
SoapResult Soapreq(int32_t type, int32_t batchSize, std::string_view resCode,
                   const ArchivedHook& onArchived = {});

struct CheckResult {
  std::vector<std::string> serials;
  Error error;
  // The answer is none of the service's own (answer_reader.h).
  bool unreadable = false;
};

// Reads an answer of the serial-number service: `isText` set, `input` is the
// answer itself; clear, the path of a file holding it.
CheckResult Checkxml(std::string_view input, bool isText);

namespace soap {

// Checkxml for an answer that came with `httpStatus` (0: not over HTTP):
// when the status is not 2xx and the answer is unreadable, the error names
// the status (a 401 as refused credentials) and the answer's first bytes,
// and is logged as APLY_SOAPPARSE_READERR. Logs like Checkxml otherwise. A
// 401 or 403 without serial numbers is a Refused error.
CheckResult checkAnswer(std::string_view answer, int32_t httpStatus);

// The first bytes of an answer as they may stand in a log line: at most
// `limit` bytes, cut at a character boundary, control characters as blanks.
std::string excerpt(std::string_view answer, size_t limit = 160);

bool isSuccess(int32_t httpStatus);

}  // namespace soap

}  // namespace snstock
