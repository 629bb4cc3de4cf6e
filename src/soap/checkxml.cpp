// Checkxml: reads an answer of the serial-number service (the text itself,
// or a file holding it) and logs the message each outcome calls for.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "soap/answer_reader.h"
#include "soap/soap.h"
#include "messages/message.h"
#include "platform/file_io.h"

namespace snstock {

namespace {

// What a status says to the operator when its answer cannot be read.
std::string statusText(int32_t httpStatus) {
  switch (httpStatus) {
    case 401: return "HTTP 401: the service refused the credentials (check SoapUser and SoapPass)";
    case 403: return "HTTP 403: the service refused access to this account (check SoapUser and SoapPass)";
    case 404: return "HTTP 404: no service at the configured SoapUrl";
    default: return fmt::format("HTTP {}", httpStatus);
  }
}

CheckResult logged(soap::AnswerReading read) {
  switch (read.log) {
    case soap::AnswerLog::none: break;
    case soap::AnswerLog::readError: logMsg("APLY_SOAPPARSE_READERR", "err", read.error.text()); break;
    case soap::AnswerLog::xmlError: logMsg("APLY_SOAPPARSE_XMLERROR", "err"); break;
  }
  return CheckResult{std::move(read.serials), std::move(read.error), read.unreadable};
}

}  // namespace

CheckResult Checkxml(std::string_view input, bool isText) {
  std::string fileContent;
  std::string_view text = input;
  if (!isText) {
    const std::string path(input);
    Error e = platform::readWholeFile(path, fileContent).error(path);
    if (e) {
      logMsg("APLY_SOAPPARSE_READERR", "err", e.text());
      return CheckResult{{}, std::move(e), false};
    }
    text = fileContent;
  }

  return logged(soap::readAnswer(text));
}

namespace soap {

CheckResult checkAnswer(std::string_view answer, int32_t httpStatus) {
  AnswerReading read = readAnswer(answer);
  if (read.unreadable && httpStatus != 0 && !isSuccess(httpStatus)) {
    // The status is the news here (refused credentials, a gateway's error
    // page); what the reader made of the body comes second, and the body's
    // first bytes say whose page it is.
    const std::string body =
        answer.empty() ? std::string("the answer is empty")
                       : fmt::format("the answer cannot be read: {}; it begins: {}",
                                     read.error.text(), excerpt(answer));
    read.error = Error::of(statusText(httpStatus) + "; " + body);
    read.log = AnswerLog::readError;
  }
  if (read.error && (httpStatus == 401 || httpStatus == 403))
    read.error = Error::of(read.error.text(), ErrorKind::Refused);
  return logged(std::move(read));
}

bool isSuccess(int32_t httpStatus) { return httpStatus >= 200 && httpStatus < 300; }

std::string excerpt(std::string_view answer, size_t limit) {
  size_t end = std::min(answer.size(), limit);
  // Not in the middle of a UTF-8 sequence.
  if (end < answer.size())
    while (end > 0 && (static_cast<unsigned char>(answer[end]) & 0xC0) == 0x80) --end;
  std::string out(answer.substr(0, end));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  if (end < answer.size()) out += "...";
  return out;
}

}  // namespace soap

}  // namespace snstock
