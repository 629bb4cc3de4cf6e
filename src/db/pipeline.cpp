/*
 * Turns a statement with `?` marks and its parameters into numbered placeholders, a flat parameter
 * list and a readable trace. prepare() makes two passes: the first settles how many marks each
 * list needs, the second numbers them and writes both texts together. declaration() numbers the
 * same flat list by position, so its order must stay as prepare() left it. The UTF conversions
 * replace malformed input instead of failing, and declaration() uses one of them to measure text.
 */
#include "db/pipeline.h"

#include <fmt/format.h>

#include "common/convert.h"

namespace snstock::db {

namespace {

bool isList(const Param& p) { return std::holds_alternative<Param::List>(p.v); }

void flatten(const Param& p, Params& out) {
  if (const auto* l = std::get_if<Param::List>(&p.v)) {
    for (const auto& e : *l) flatten(e, out);
  } else {
    out.push_back(p);
  }
}

// Counts marks inside quoted literals too, because the numbering pass in prepare() also replaces
// those.
size_t countMarks(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '?';
  return n;
}

}  // namespace

// Lists recurse and join with commas, so 1, null and a'b give 1,null,'a\'b'. The result is for
// reading only; bytes go in unchanged between the quotes.
std::string traceValue(const Param& p) {
  struct V {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return formatNumber(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return quote(s); }
    std::string operator()(const Bytes& b) const { return quote(std::string(b.begin(), b.end())); }
    std::string operator()(const Param::List& l) const {
      std::string out;
      for (const auto& e : l) {
        if (!out.empty()) out += ",";
        out += traceValue(e);
      }
      return out;
    }
    static std::string quote(std::string_view s) {
      std::string out = "'";
      for (char c : s) {
        if (c == '\'') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('\'');
      return out;
    }
  };
  return std::visit(V{}, p.v);
}

Prepared prepare(std::string_view statement, const Params& params) {
  Prepared out;
  // 1. Spread lists. A lone list with as many elements as the statement has
  // marks pairs one to one; any other list stands for a run of marks
  // ("in (?)" with three values becomes "in (?,?,?)").
  std::string expanded;
  if (params.size() == 1 && isList(params[0]) &&
      std::get<Param::List>(params[0].v).size() == countMarks(statement)) {
    flatten(params[0], out.params);
    expanded = statement;
  } else {
    size_t mark = 0;
    for (char c : statement) {
      // `mark` indexes the unflattened parameters, so a whole list uses up one mark here. An empty
      // list adds no mark and no parameter: "in (?)" becomes "in ()".
      if (c == '?' && mark < params.size() && isList(params[mark])) {
        Params spread;
        flatten(params[mark], spread);
        for (size_t i = 0; i < spread.size(); ++i) expanded += i ? ",?" : "?";
        ++mark;
        continue;
      }
      if (c == '?') ++mark;
      expanded.push_back(c);
    }
    for (const auto& p : params) flatten(p, out.params);
  }
  // 2./3. Placeholders left to right, double quotes dropped.
  size_t n = 0;
  for (char c : expanded) {
    // Only the statement's own double quotes are dropped; those inside a value stay in both the
    // parameter and the trace.
    if (c == '"') continue;
    if (c == '?') {
      ++n;
      out.text += fmt::format("@p{}", n);
      // A mark without a parameter keeps its @pN name in the trace. Values are appended to the
      // output and not scanned again, so a `?` inside one is never numbered.
      out.traced += n <= out.params.size() ? traceValue(out.params[n - 1]) : fmt::format("@p{}", n);
      continue;
    }
    out.text.push_back(c);
    out.traced.push_back(c);
  }
  return out;
}

std::string declaration(const Params& flat) {
  std::string out;
  for (size_t i = 0; i < flat.size(); ++i) {
    const auto& v = flat[i].v;
    // Null has no type of its own and keeps this default, as does text of up to 4000 UTF-16 units.
    // Length is measured after conversion: 2001 characters outside the basic plane take 4002 units
    // and need nvarchar(max).
    std::string type = "nvarchar(4000)";
    if (std::holds_alternative<int64_t>(v)) type = "bigint";
    else if (std::holds_alternative<double>(v)) type = "float";
    else if (std::holds_alternative<bool>(v)) type = "bit";
    else if (std::holds_alternative<Bytes>(v)) type = "varbinary(max)";
    else if (const auto* s = std::get_if<std::string>(&v); s && toUtf16(*s).size() > 4000)
      type = "nvarchar(max)";
    if (i) out += ", ";
    out += fmt::format("@p{} {}", i + 1, type);
  }
  return out;
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    char32_t cp = 0xFFFD;
    // Stays 1 unless a whole sequence proves valid, so a bad lead byte costs one U+FFFD and
    // decoding resumes at the very next byte.
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      size_t need = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (need && i + need <= s.size()) {
        // The mask keeps the lead byte's payload bits. For E2 82 AC, `need` is 3 and the mask
        // 0x0F, giving 2, then 0x82, then 0x20AC.
        char32_t v = c & (0x7F >> need);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          if ((byte(i + k) & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (byte(i + k) & 0x3F);
        }
        // Smallest code point for each length, indexed by `need`; it rejects overlong forms such
        // as C0 80, which decodes to 0 but needs at least 0x80.
        static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= kMin[need] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into the pair D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string toUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // Only a high surrogate directly followed by a low one is joined, and the extra step skips the
    // second half. Any other surrogate becomes U+FFFD, since UTF-8 cannot carry it.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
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
  return out;
}

}  // namespace snstock::db
