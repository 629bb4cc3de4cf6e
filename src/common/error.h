// Error: the service's failure value. Either "no error" or an error that
// carries a text (which may be empty: an empty text is still an error).
// Cheap to copy; operations return it beside their results.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace snstock {

class Error {
 public:
  Error() = default;  // no error
  static Error of(std::string text) {
    Error e;
    e.text_ = std::move(text);
    return e;
  }

  // True when this is an error.
  explicit operator bool() const { return text_.has_value(); }
  bool ok() const { return !text_.has_value(); }
  // The error's text; empty for "no error".
  const std::string& text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<std::string> text_;
};

}  // namespace snstock
