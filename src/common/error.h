// Error: the service's failure value. Either "no error" or an error that
// carries a text (which may be empty: an empty text is still an error).
// Cheap to copy; operations return it beside their results.
//
// An error also has a kind, for callers that must decide whether trying the
// same work again later can succeed. The layer that knows the cause sets it;
// everything else is Passing, the safe assumption for work that must not be
// given up (a received batch is kept for a later attempt rather than dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace snstock {

enum class ErrorKind : uint8_t {
  Passing,     // may succeed later unchanged: a lost link, a time limit, a lock
  Permanent,   // the same input fails the same way every time: a refused answer,
               // a serial number too short, a number stored twice
  LocalWrite,  // a file of this host could not be written (a folder that cannot
               // be made, a full disk): passing, but the next answer of the run
               // could not be kept either
  Refused,     // the service refused the credentials (HTTP 401 or 403): that
               // answer reads the same every time, and every further request
               // of the run would carry the same credentials
  LoginRefused,  // the database server refused the login: every run fails the
                 // same way until the password or the login is put right; an
                 // answer received before is still kept for later (not
                 // permanent)
  Unanswered,  // the request reached the serial-number service and no usable
               // answer came back (a time limit, a connection cut mid-answer,
               // an answer too large or unreadable, a gateway's time-out): the
               // service may have issued numbers that nobody holds
  Unreachable,   // no connection to the database server could be made (not
                 // listening, not resolved, blocked): passing, but every run
                 // fails the same way until the server or the settings change
};

class Error {
 public:
  Error() = default;  // no error
  static Error of(std::string text, ErrorKind kind = ErrorKind::Passing) {
    Error e;
    e.text_ = std::move(text);
    e.kind_ = kind;
    return e;
  }
  static Error permanent(std::string text) { return of(std::move(text), ErrorKind::Permanent); }

  // True when this is an error.
  explicit operator bool() const { return text_.has_value(); }
  bool ok() const { return !text_.has_value(); }
  // The error's text; empty for "no error".
  const std::string& text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  bool isPermanent() const {
    return text_ && (kind_ == ErrorKind::Permanent || kind_ == ErrorKind::Refused);
  }
  // The kind of an error; Passing for "no error".
  ErrorKind kind() const { return text_ ? kind_ : ErrorKind::Passing; }
  // The same failure told in other words (a wrapper adding context keeps the
  // cause's kind).
  Error withText(std::string text) const { return of(std::move(text), kind_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<std::string> text_;
  ErrorKind kind_ = ErrorKind::Passing;
};

}  // namespace snstock
