/*
 * Converts text between UTF-8, UTF-16LE and code page 1252, prints values as T-SQL literals, and
 * turns date and time text into counts and back. The encoding functions meet in the middle at a
 * single code point: one helper reads it from UTF-8, another writes it. Dates pass through a day
 * number from 0001-01-01, and times are ticks of 100 ns since midnight. Nothing is kept between
 * calls; the only shared data are constant tables.
 */
#include "util.h"

#include <cctype>
#include <cstdio>

namespace standin {

namespace {

// The ranges pick one to four bytes, with the high bits in the lead byte and six bits in each byte
// after it: U+20AC becomes E2 82 AC. Surrogates and values above 0x10FFFF are not checked here, so
// callers must pass a valid code point.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point of UTF-8 at s[i], advancing i; invalid bytes give U+FFFD.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  // Needs i < s.size(). At least one byte is consumed on every call, which is what lets the
  // callers' loops end on malformed text.
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return 0xFFFD;
    auto n = static_cast<unsigned char>(s[i]);
    // The offending byte is left unread, so the next call decodes it afresh: C3 41 yields U+FFFD
    // and then 'A'.
    if ((n & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (n & 0x3F);
    ++i;
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

// Indexed by byte minus 0x80, for bytes 0x80 to 0x9F. 0xFFFD marks a byte without a mapping.
const uint16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

}  // namespace

std::string utf16leToUtf8(const uint8_t* p, size_t bytes) {
  std::string out;
  out.reserve(bytes / 2);
  // An odd last byte is dropped.
  size_t n = bytes / 2;
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = p[2 * k] | (p[2 * k + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < n) {
        uint32_t v = p[2 * k + 2] | (p[2 * k + 3] << 8);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // U+1F600. The extra ++k skips the low half, which would otherwise be read again as
          // unpaired.
          appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          ++k;
          continue;
        }
      }
      // Only the high surrogate is replaced; the unit after it is decoded on its own in the next
      // round.
      appendUtf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

size_t appendUtf16le(std::vector<uint8_t>& out, std::string_view s) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = nextCodePoint(s, i);
    if (cp >= 0x10000) {
      // The inverse of the pairing in utf16leToUtf8: U+1F600 leaves 0xF600, whose top ten bits
      // give D83D and low ten bits DE00. Low bytes go out first.
      cp -= 0x10000;
      uint16_t hi = static_cast<uint16_t>(0xD800 + (cp >> 10));
      uint16_t lo = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
      out.push_back(static_cast<uint8_t>(hi & 0xFF));
      out.push_back(static_cast<uint8_t>(hi >> 8));
      out.push_back(static_cast<uint8_t>(lo & 0xFF));
      out.push_back(static_cast<uint8_t>(lo >> 8));
      units += 2;
    } else {
      out.push_back(static_cast<uint8_t>(cp & 0xFF));
      out.push_back(static_cast<uint8_t>(cp >> 8));
      units += 1;
    }
  }
  return units;
}

size_t utf16Units(std::string_view s) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) units += nextCodePoint(s, i) >= 0x10000 ? 2 : 1;
  return units;
}

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    nextCodePoint(s, i);
    ++n;
  }
  return n;
}

// Bytes below 0x80 and from 0xA0 up equal their code points; just the 32 between them need the
// table.
std::string cp1252ToUtf8(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    uint8_t c = p[k];
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else if (c < 0xA0) appendUtf8(out, kCp1252High[c - 0x80]);
    else appendUtf8(out, c);
  }
  return out;
}

std::string utf8ToCp1252(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = nextCodePoint(s, i);
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    char c = '?';
    for (int k = 0; k < 32; ++k) {
      // Without the 0xFFFD test, a replacement character would match the first unmapped slot and
      // come out as byte 0x81 instead of '?'.
      if (kCp1252High[k] == cp && cp != 0xFFFD) {
        c = static_cast<char>(0x80 + k);
        break;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string r(s);
  // Works byte by byte under the C locale. The cast matters because tolower is undefined for
  // negative char values, which UTF-8 bytes can be.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Value::literal() const {
  switch (kind) {
    case Kind::Null:
      return "NULL";
    case Kind::Int:
      return std::to_string(i);
    case Kind::Real: {
      char buf[64];
      // 17 significant digits are enough to read the same double back.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    case Kind::Text: {
      std::string r = "N'";
      for (char c : s) {
        // Quotes are doubled so that the text stays one literal: O'Brien becomes N'O''Brien'.
        if (c == '\'') r += "''";
        else r.push_back(c);
      }
      return r + "'";
    }
    case Kind::Blob: {
      static const char* hex = "0123456789ABCDEF";
      std::string r = "0x";
      // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F. An empty blob prints
      // as 0x.
      for (unsigned char c : s) {
        r.push_back(hex[c >> 4]);
        r.push_back(hex[c & 15]);
      }
      return r;
    }
  }
  return "NULL";
}

// Howard Hinnant's civil-date algorithms, shifted to count from 0001-01-01.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year; (153 * month + 2) / 5 gives the days before each month: 0 for
  // March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 0001-01-01, era is 0 and doe is 306, so 306 -
  // 719468 + 719162 = 0.
  int64_t fromEpoch = era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
  return fromEpoch + 719162;                                              // since 0001-01-01
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z -= 719162;
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative z, keeping doe within 0 to
  // 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where it would otherwise reach 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

namespace {

// Reads exactly count digits. On failure i may already have moved and out holds a partial number.
bool digits(std::string_view s, size_t& i, int count, int& out) {
  out = 0;
  for (int k = 0; k < count; ++k) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i++] - '0');
  }
  return true;
}

// Reads hh:mm with optional :ss and, after seconds only, an optional fraction. nanos is written
// only on success.
bool parseTime(std::string_view s, size_t& i, int64_t& nanos) {
  int hh, mm, ss = 0;
  if (!digits(s, i, 2, hh)) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!digits(s, i, 2, mm)) return false;
  int64_t frac = 0;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(s, i, 2, ss)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      int n = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Digits past the seventh are skipped, not rounded, and shorter fractions are padded
        // below: .5 becomes 5000000 units.
        if (n < 7) {
          frac = frac * 10 + (s[i] - '0');
          ++n;
        }
        ++i;
      }
      for (; n < 7; ++n) frac *= 10;
    }
  }
  if (hh > 23 || mm > 59 || ss > 59) return false;
  // 10:11:12.5 is 36672 seconds, giving 366720000000 + 5000000 units.
  nanos = ((hh * 60LL + mm) * 60 + ss) * 10000000LL + frac;
  return true;
}

}  // namespace

bool parseDateTime(std::string_view text, DateTime& out) {
  std::string t = trim(text);
  std::string_view s = t;
  // Resets what an earlier call left. After a false return, out may still hold a parsed date, so
  // callers must check the result first.
  out = DateTime{};
  size_t i = 0;
  // The two dashes decide between a date and a bare time. Blank text takes the time branch and
  // fails there.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    int y, m, d;
    if (!digits(s, i, 4, y)) return false;
    ++i;
    if (!digits(s, i, 2, m)) return false;
    ++i;
    if (!digits(s, i, 2, d)) return false;
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    out.days = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    out.hasDate = true;
    if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
      ++i;
      if (!parseTime(s, i, out.nanos)) return false;
      out.hasTime = true;
    }
  } else {
    if (!parseTime(s, i, out.nanos)) return false;
    out.hasTime = true;
  }
  // A zone suffix (Z, +hh:mm) is accepted and ignored.
  if (i < s.size() && s[i] != 'Z' && s[i] != '+' && s[i] != '-' && s[i] != ' ') return false;
  return true;
}

std::string formatDateTime(const DateTime& dt, int fractionDigits, bool withDate, bool withTime) {
  char buf[64];
  std::string r;
  if (withDate) {
    int64_t y;
    unsigned m, d;
    civilFromDays(dt.days, y, m, d);
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    r += buf;
  }
  if (withTime) {
    // The space separates date from time, so a time on its own gets none.
    if (!r.empty()) r += ' ';
    int64_t secs = dt.nanos / 10000000;
    int64_t frac = dt.nanos % 10000000;
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    r += buf;
    if (fractionDigits > 0) {
      std::snprintf(buf, sizeof buf, "%07lld", static_cast<long long>(frac));
      r += '.';
      // Cuts the seven-digit fraction without rounding: 1234567 with three digits prints .123.
      // fractionDigits must not exceed 7, the digits placed in buf.
      r += std::string(buf, static_cast<size_t>(fractionDigits));
    }
  }
  return r;
}

}  // namespace standin
