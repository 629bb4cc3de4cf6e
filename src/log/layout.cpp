#include "log/layout.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>

#include "log/stack_trace.h"

namespace snstock::log {

int levelColour(int level) {
  switch (level) {
    case 16: return 33;
    case 32: return 32;
    case 64: return 36;
    case 128: return 35;
    case 256: return 31;
    case 512:
    case 1024:
    case 2048: return 91;
    default: return 0;
  }
}

std::string_view baseName(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/' || path[i - 1] == '\\') return path.substr(i);
  }
  return path;
}

namespace {

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits with leading zeros, `width` of them at least; formatted by
// hand into the caller's buffer since every entry has several.
char* putDigits(char* at, int value, int width) {
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  if (v < 100 && width == 2) {
    std::memcpy(at, kPairs + 2 * v, 2);
    return at + 2;
  }
  if (v < 1000 && width == 3) {
    *at = static_cast<char>('0' + v / 100);
    std::memcpy(at + 1, kPairs + 2 * (v % 100), 2);
    return at + 3;
  }
  char buf[12];
  const auto n = static_cast<int>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
  for (int i = n; i < width; ++i) *at++ = '0';
  std::memcpy(at, buf, static_cast<size_t>(n));
  return at + n;
}

// The date and time of an entry as the flags ask for them.
char* putStamp(char* at, const platform::LocalTime& t, int flags) {
  char* const start = at;
  if (flags & kFlagDate) {
    at = putDigits(at, t.year, 4);
    *at++ = '-';
    at = putDigits(at, t.month, 2);
    *at++ = '-';
    at = putDigits(at, t.day, 2);
  }
  if (flags & (kFlagTimeMs | kFlagTime)) {
    if (at != start) *at++ = ' ';
    at = putDigits(at, t.hour, 2);
    *at++ = ':';
    at = putDigits(at, t.minute, 2);
    *at++ = ':';
    at = putDigits(at, t.second, 2);
  }
  return at;
}

// The stamp up to the second changes once a second: each thread keeps the
// last one it formatted.
struct StampCache {
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
  int flags = -1;
  char text[80];
  size_t size = 0;

  std::string_view get(const platform::LocalTime& t, int stampFlags) {
    if (t.second != second || t.minute != minute || t.hour != hour || t.day != day ||
        t.month != month || t.year != year || stampFlags != flags) {
      size = static_cast<size_t>(putStamp(text, t, stampFlags) - text);
      year = t.year, month = t.month, day = t.day, hour = t.hour, minute = t.minute;
      second = t.second, flags = stampFlags;
    }
    return {text, size};
  }
};

// The base name of a source location's file: the same few names come again
// and again, and file_name() points at text that never changes, so each
// thread keeps the last one it worked out.
std::string_view shortFileName(const char* file) {
  thread_local const char* lastFile = nullptr;
  thread_local std::string_view lastBase;
  if (file != lastFile) {
    lastBase = baseName(file);
    lastFile = file;
  }
  return lastBase;
}

// Collects the pieces of a line in a buffer on the stack and hands them to
// the line in as few appends as possible: an entry has a dozen small pieces.
class LineBuilder {
 public:
  explicit LineBuilder(std::string& out) : out_(out) { out_.clear(); }
  LineBuilder(const LineBuilder&) = delete;
  LineBuilder& operator=(const LineBuilder&) = delete;

  bool empty() const { return size_ == 0 && out_.empty(); }
  void put(char c) {
    if (size_ == sizeof buf_) flush();
    buf_[size_++] = c;
  }
  void put(std::string_view text) {
    if (text.size() > sizeof buf_ - size_) {
      flush();
      if (text.size() > sizeof buf_) {
        out_.append(text);
        return;
      }
    }
    std::memcpy(buf_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  // Room for `n` characters written straight into the buffer; `n` is small.
  char* room(size_t n) {
    if (n > sizeof buf_ - size_) flush();
    return buf_ + size_;
  }
  void commit(char* end) { size_ = static_cast<size_t>(end - buf_); }
  std::string& flush() {
    out_.append(buf_, size_);
    size_ = 0;
    return out_;
  }

 private:
  std::string& out_;
  size_t size_ = 0;
  char buf_[256];
};

}  // namespace

void formatEntryInto(std::string& out, const Settings& settings, const LevelTags& tags,
                     const EntryParts& p, bool colour) {
  out.reserve(p.message.size() + p.stack.size() + 96);
  LineBuilder line(out);
  // Each part that is not empty is preceded by one blank unless it is the
  // first.
  auto blank = [&line] {
    if (!line.empty()) line.put(' ');
  };
  auto part = [&](std::string_view text) {
    if (text.empty()) return;
    blank();
    line.put(text);
  };
  if (settings.headerPrint) {
    const auto& t = p.time;
    const int stampFlags = p.flags & (kFlagDate | kFlagTime | kFlagTimeMs);
    if (stampFlags != 0) {
      thread_local StampCache stamps;
      line.put(stamps.get(t, stampFlags));
      if (p.flags & kFlagTimeMs) {
        char* at = line.room(16);
        *at++ = '.';
        line.commit(putDigits(at, t.millisecond, 3));
      }
    }
    const std::string* tag = tags.find(p.level);
    if (tag != nullptr) {
      int code = levelColour(p.level);
      blank();
      if (colour && code != 0) {
        fmt::format_to(std::back_inserter(line.flush()), "\x1b[{}m[{}]\x1b[0m", code, *tag);
      } else {
        line.put('[');
        line.put(*tag);
        line.put(']');
      }
    }
    part(settings.prefix);
    if (p.location != nullptr) {
      if (p.flags & kFlagFunction) {
        blank();
        fmt::format_to(std::back_inserter(line.flush()), "[{}]",
                       qualifiedName(p.location->function_name()));
      }
      if (p.flags & (kFlagShortFile | kFlagLongFile)) {
        blank();
        const char* file = p.location->file_name();
        line.put((p.flags & kFlagShortFile) ? shortFileName(file) : std::string_view(file));
        char* at = line.room(16);
        *at++ = ':';
        at = putDigits(at, static_cast<int>(p.location->line()), 1);
        *at++ = ':';
        line.commit(at);
      }
    }
  }
  // The message goes in unchanged, line feeds and all; the entry's closing
  // blank and line feed come after its last character.
  part(p.message);
  if (!p.stack.empty()) {
    if (p.message.empty() || p.message.back() != '\n') line.put(" \n");
    line.put(p.stack);
  }
  line.put(" \n");
  line.flush();
}

LevelTags::LevelTags(const Settings& settings) : settings_(&settings) {
  for (int i = 0; i < 8; ++i) {
    auto it = settings.levelPrefixes.find(16 << i);
    if (it != settings.levelPrefixes.end() && !it->second.empty()) standard_[i] = &it->second;
  }
}

const std::string* LevelTags::find(int level) const {
  // A power of two from 16 to 2048 is one of the standard levels.
  if (level >= 16 && level <= 2048 && (level & (level - 1)) == 0) {
    return standard_[std::countr_zero(static_cast<unsigned>(level)) - 4];
  }
  auto it = settings_->levelPrefixes.find(level);
  return it != settings_->levelPrefixes.end() && !it->second.empty() ? &it->second : nullptr;
}

std::string expandFileName(std::string_view pattern, const platform::LocalTime& t) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t open = pattern.find('{', i);
    size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (close == std::string_view::npos) {
      out.append(pattern.substr(i));
      break;
    }
    out.append(pattern.substr(i, open - i));
    for (char c : pattern.substr(open + 1, close - open - 1)) {
      switch (c) {
        case 'Y': fmt::format_to(std::back_inserter(out), "{:04}", t.year); break;
        case 'm': fmt::format_to(std::back_inserter(out), "{:02}", t.month); break;
        case 'd': fmt::format_to(std::back_inserter(out), "{:02}", t.day); break;
        case 'H': fmt::format_to(std::back_inserter(out), "{:02}", t.hour); break;
        case 'i': fmt::format_to(std::back_inserter(out), "{:02}", t.minute); break;
        case 's': fmt::format_to(std::back_inserter(out), "{:02}", t.second); break;
        default: out.push_back(c);
      }
    }
    i = close + 1;
  }
  return out;
}

}  // namespace snstock::log
