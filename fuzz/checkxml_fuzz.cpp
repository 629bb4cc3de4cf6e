// Fuzzes the answer reader with arbitrary bytes. Besides crashes, leaks and
// undefined behaviour it checks what the reader promises its caller: a
// success carries no error and logs nothing, a failure carries no serial
// numbers, and "XML PARSE ERROR" is the only error without a read message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "soap/answer_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  snstock::soap::AnswerReading r = snstock::soap::readAnswer(text);
  using snstock::soap::AnswerLog;
  if (!r.error) {
    if (r.log != AnswerLog::none) std::abort();
  } else {
    if (!r.serials.empty()) std::abort();
    if (r.log == AnswerLog::xmlError && r.error.text() != "XML PARSE ERROR") std::abort();
    if (r.log == AnswerLog::none && r.error.text() != "XML PARSE ERROR") std::abort();
  }
  return 0;
}
