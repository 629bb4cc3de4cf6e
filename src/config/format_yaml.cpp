// The YAML reader behind config::parse (config/formats.h).
#include "config/format_parsers.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace snstock::config::formats {

namespace {

// An empty view does not count as digits, which is how the callers turn away forms such as "1e",
// "-" and a bare "0x". Bases other than 8 and 16 are read as decimal.
bool isDigits(std::string_view s, int base) {
  // Bytes are taken as unsigned char because std::isdigit and std::isxdigit are undefined for the
  // negative values that non-ASCII bytes give where char is signed.
  return !s.empty() && std::all_of(s.begin(), s.end(), [base](unsigned char c) {
    if (base == 8) return c >= '0' && c <= '7';
    if (base == 16) return std::isxdigit(c) != 0;
    return std::isdigit(c) != 0;
  });
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isYamlDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The exponent is cut off first, so a dot counts only in the mantissa: "1.5e3" splits into "1.5"
  // and "3", while "1e2.5" fails because "2.5" is not all digits.
  size_t exp = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exp);
  if (exp != std::string_view::npos) {
    std::string_view e = s.substr(exp + 1);
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    if (!isDigits(e, 10)) return false;
  }
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return isDigits(mantissa, 10);
  std::string_view whole = mantissa.substr(0, dot), part = mantissa.substr(dot + 1);
  // ".5" passes here and "5." below, but a lone "." has no digits on either side and is refused.
  if (whole.empty()) return isDigits(part, 10);
  return isDigits(whole, 10) && (part.empty() || isDigits(part, 10));
}

// A plain scalar as a number, in the YAML 1.2 core schema. Checked by hand:
// scalars can be long, and a regular expression would recurse through them.
std::optional<double> yamlNumber(const std::string& s) {
  // The form is checked before std::strtod, which alone would also take leading blanks, "inf" or
  // just the numeric start of a longer text.
  if (isYamlDecimal(s)) return std::strtod(s.c_str(), nullptr);
  const bool octal = s.rfind("0o", 0) == 0 && isDigits(std::string_view(s).substr(2), 8);
  const bool hex = s.rfind("0x", 0) == 0 && isDigits(std::string_view(s).substr(2), 16);
  if (octal || hex) {
    // Summing in a double lets a long literal lose precision rather than wrap round as an integer
    // would. "0x1F" gives 1, then 1 * 16 + 15 = 31; "0o17" gives 1 * 8 + 7 = 15.
    double v = 0;
    for (char c : s.substr(2))
      v = v * (octal ? 8 : 16) +
          (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    return v;
  }
  std::string_view unsignedPart(s);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) unsignedPart.remove_prefix(1);
  if (unsignedPart == ".inf" || unsignedPart == ".Inf" || unsignedPart == ".INF") return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  // Compared with any sign still in place, so "-.nan" is no number and stays a text, unlike
  // "-.inf".
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  return std::nullopt;
}

// yaml-cpp tags a plain scalar "?" and a quoted one "!", so a bare null or ~ is null while "null"
// in quotes stays a text.
bool yamlNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || n.Tag() != "?") return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Recurses once per level of nesting and copies aliased nodes in full, so it relies on YamlLimits
// having passed the same text first.
Value fromYaml(const YAML::Node& n) {
  if (n.IsMap()) {
    Table out;
    for (const auto& kv : n) {
      // Skipped here, the key never enters the table, so a lookup finds nothing rather than an
      // empty text.
      if (yamlNull(kv.second)) continue;
      if (!kv.first.IsScalar())
        throw YAML::ParserException(kv.first.Mark(), "only plain keys are supported, not lists or mappings");
      out.insert_or_assign(kv.first.Scalar(), fromYaml(kv.second));
    }
    return Value(std::move(out));
  }
  if (n.IsSequence()) {
    List out;
    for (const auto& e : n) out.push_back(yamlNull(e) ? Value(std::string()) : fromYaml(e));
    return Value(std::move(out));
  }
  if (!n.IsScalar()) return Value(std::string());
  const std::string& s = n.Scalar();
  // Quoted and block scalars (tag "!") and explicit strings stay texts.
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
  // Just these spellings are booleans; "yes", "no", "on" and "off" stay texts.
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (auto d = yamlNumber(s)) return Value(*d);
  return Value(s);
}

// Follows the events of a YAML document before it is loaded, and throws at
// the first thing that loading and converting it could not survive: nesting
// beyond kMaxNesting, an alias inside the node it names (the tree would be
// infinite), or aliases that multiply the document beyond kMaxYamlValues
// values or kMaxYamlTextBytes of text. Sizes are counted as the tree would
// hold them, every alias expanded, without expanding anything.
class YamlLimits final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { leaf(mark, anchor, 0); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    leaf(mark, anchor, value.size());
  }
  // The alias costs as much as the whole node it names. For "a: &x [1, 2]" then "b: *x", the
  // mapping, key a, the list and its two items make 5 values; key b makes 6, and the alias adds 3
  // for 9.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].complete)
      throw YAML::ParserException(mark, "an alias refers to the node that contains it");
    add(mark, anchors_[anchor].size);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Size {
    uint64_t values = 0;
    uint64_t bytes = 0;
    // 0 for a scalar, 1 for a list of scalars, one more for each container around that.
    size_t height = 0;  // containers down its deepest path
  };
  struct Anchored {
    Size size;
    bool complete = false;
  };
  struct Open {
    YAML::anchor_t anchor;
    Size size;
  };

  // Added before it is named, so the limits are checked before an alias can refer to it.
  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor, size_t bytes) {
    const Size size{1, bytes, 0};
    add(mark, size);
    name(anchor, size);
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (stack_.size() + 1 > static_cast<size_t>(kMaxNesting)) throw YAML::ParserException(mark, tooDeep());
    // The total grows as soon as the container opens, so a breach is reported at its own mark. Its
    // children add themselves to the total as they arrive.
    count(mark, Size{1, 0, 1});
    // Held as incomplete until close() names it; an alias met in between must lie inside this very
    // node.
    if (anchor != YAML::NullAnchor) slot(anchor) = Anchored{};
    stack_.push_back({anchor, Size{1, 0, 1}});
  }

  void close() {
    const Open done = stack_.back();
    stack_.pop_back();
    name(done.anchor, done.size);
    // Passes the finished size up to the parent but leaves total_ alone, since open() and the
    // children have already counted there.
    if (!stack_.empty()) merge(stack_.back().size, done.size);
  }

  // A finished node (a leaf or an alias) inside the open container.
  void add(const YAML::Mark& mark, const Size& size) {
    // An alias brings its own depth along: with 255 containers open, an alias to a list of lists
    // (height 2) reaches 257 and is refused at a limit of 256.
    if (stack_.size() + size.height > static_cast<size_t>(kMaxNesting))
      throw YAML::ParserException(mark, tooDeep());
    count(mark, size);
    if (!stack_.empty()) merge(stack_.back().size, size);
  }

  void count(const YAML::Mark& mark, const Size& size) {
    // The sums cannot wrap: an alias adds at most what was already counted, and the check after
    // every addition stops the growth.
    total_.values += size.values;
    total_.bytes += size.bytes;
    if (total_.values > kMaxYamlValues)
      throw YAML::ParserException(
          mark, fmt::format("with its aliases expanded the document holds more than {} values", kMaxYamlValues));
    if (total_.bytes > kMaxYamlTextBytes)
      throw YAML::ParserException(mark, fmt::format("with its aliases expanded the document holds more than {} MiB of text",
                                                    kMaxYamlTextBytes >> 20));
  }

  static void merge(Size& into, const Size& child) {
    into.values += child.values;
    into.bytes += child.bytes;
    into.height = std::max(into.height, child.height + 1);
  }

  void name(YAML::anchor_t anchor, const Size& size) {
    if (anchor != YAML::NullAnchor) slot(anchor) = Anchored{size, true};
  }

  Anchored& slot(YAML::anchor_t anchor) {
    // Resizing may move the elements, so the returned reference is good only until the next call.
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    return anchors_[anchor];
  }

  std::vector<Open> stack_;
  std::vector<Anchored> anchors_;  // by the parser's anchor number
  Size total_;
};

}  // namespace

Error parseYaml(std::string_view content, Value& out) {
  try {
    {
      // A first pass over the events alone, with a stream of its own. It has to finish before
      // YAML::Load, because a small text with nested aliases can stand for a huge tree.
      std::istringstream in{std::string(content)};
      YAML::Parser parser(in);
      YamlLimits limits;
      parser.HandleNextDocument(limits);
    }
    YAML::Node root = YAML::Load(std::string(content));
    // A document of comments alone has a null root and counts as an empty configuration, not as an
    // error.
    if (yamlNull(root)) {
      out = Value(Table{});
      return Error();
    }
    if (!root.IsMap()) return Error::of(kTopLevelNotTable);
    out = fromYaml(root);
    return Error();
  } catch (const YAML::Exception& e) {
    return Error::of(e.what());
  }
}

}  // namespace snstock::config::formats
