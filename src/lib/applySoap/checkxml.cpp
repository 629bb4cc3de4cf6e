// Checkxml: reads an answer of the serial-number service (the text itself,
// or a file holding it) and logs the message each outcome calls for.

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "lib/applySoap/answer_reader.h"
#include "lib/applySoap/soap.h"
#include "lib/message/message.h"

namespace snstock {

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string errnoText(int e) { return std::generic_category().message(e); }

// The file form: opened for reading only, read whole, closed.
Error readWholeFile(const std::string& path, std::string& out) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Error::of(fmt::format("open {}: {}", path, errnoText(errno)));
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) return Error::of(fmt::format("read {}: {}", path, errnoText(errno)));
  return Error();
}

}  // namespace

CheckResult Checkxml(std::string_view input, bool isText) {
  std::string fileContent;
  std::string_view text = input;
  if (!isText) {
    Error e = readWholeFile(std::string(input), fileContent);
    if (e) {
      logMsg("APLY_SOAPPARSE_READERR", "err", e.text());
      return CheckResult{{}, std::move(e)};
    }
    text = fileContent;
  }

  soap::AnswerReading read = soap::readAnswer(text);
  switch (read.log) {
    case soap::AnswerLog::none: break;
    case soap::AnswerLog::readError: logMsg("APLY_SOAPPARSE_READERR", "err", read.error.text()); break;
    case soap::AnswerLog::xmlError: logMsg("APLY_SOAPPARSE_XMLERROR", "err"); break;
  }
  return CheckResult{std::move(read.serials), std::move(read.error)};
}

}  // namespace snstock
