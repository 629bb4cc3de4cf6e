// Decoding of packageRules. We walk the text with nlohmann's SAX interface
// rather than building a json tree first: the tree would forget whether a
// number was written as an integer (1000 and 1e3 both become numbers) and
// which of two duplicate keys came last, and both decide whether a rule
// list is accepted.
#include "replenish/rescode.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace snstock {
namespace {

using Json = nlohmann::json;

enum class Field { None, GTIN, Level, Type, Threshold, Prefix };

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

Field fieldOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"GTIN", Field::GTIN},           {"Level", Field::Level}, {"Type", Field::Type},
      {"Threshold", Field::Threshold}, {"Prefix", Field::Prefix},
  };
  for (const auto& [name, field] : kFields) {
    if (equalsAsciiFold(key, name)) return field;
  }
  return Field::None;
}

bool isText(Field f) { return f == Field::GTIN || f == Field::Prefix; }

// The most of an offending token an error quotes. The text is logged at every
// run, and a value may be megabytes long.
constexpr size_t kQuoteBytes = 32;

// `token` as an error quotes it: whole when short, otherwise its first
// kQuoteBytes bytes (not splitting a UTF-8 character) and its length.
std::string shortToken(std::string_view token) {
  if (token.size() <= kQuoteBytes) return std::string(token);
  size_t cut = kQuoteBytes;
  while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", token.substr(0, cut), token.size());
}

// Follows the parser's events. Depth counts the open containers: 1 is the
// rule array, 2 a rule object, anything deeper lies inside the value of a key
// we do not know and is skipped whole.
class RuleHandler final : public nlohmann::json_sax<Json> {
 public:
  std::vector<Rescode> rules;
  std::string failure;  // set when a callback refused the text

  bool null() override {
    if (depth_ == 0) return true;  // the literal null: no rules
    if (depth_ == 1) {
      rules.emplace_back();
      return true;
    }
    // A null for a known key leaves the field as it stands.
    return true;
  }

  bool boolean(bool value) override {
    return scalar(value ? "true" : "false");
  }

  bool number_integer(number_integer_t value) override {
    return integer(value >= std::numeric_limits<int32_t>::min() &&
                       value <= std::numeric_limits<int32_t>::max(),
                   static_cast<int32_t>(value), fmt::to_string(value));
  }

  bool number_unsigned(number_unsigned_t value) override {
    return integer(value <= static_cast<number_unsigned_t>(std::numeric_limits<int32_t>::max()),
                   static_cast<int32_t>(value), fmt::to_string(value));
  }

  bool number_float(number_float_t, const string_t& text) override {
    return scalar(shortToken(text));
  }

  bool string(string_t& value) override {
    if (depth_ == 2 && isText(field_)) {
      textField() = value;
      return true;
    }
    return scalar("a string");
  }

  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override { return open("an object", true); }
  bool end_object() override {
    if (depth_ == 2) rules.push_back(current_);
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open("an array", false); }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ == 2) {
      field_ = fieldOf(k);
      key_ = k;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::detail::exception& ex) override {
    // The library's text quotes the token it stopped at in full.
    failure = ex.what();
    const std::string token = "'" + lastToken + "'";
    if (lastToken.size() > kQuoteBytes)
      if (size_t at = failure.find(token); at != std::string::npos)
        failure.replace(at, token.size(), "'" + shortToken(lastToken) + "'");
    return false;
  }

 private:
  // A value that is never right where a rule field or element is expected;
  // inside an unknown key's value it is simply passed over.
  bool scalar(std::string_view what) {
    if (depth_ == 0) return fail(fmt::format("packageRules must be a JSON array or null, found {}", what));
    if (depth_ == 1) return fail(fmt::format("rule {}: must be an object or null, found {}", index(), what));
    if (depth_ == 2 && field_ != Field::None) return wrongValue(what);
    return true;
  }

  bool integer(bool inRange, int32_t value, const std::string& text) {
    if (depth_ == 2 && field_ != Field::None && !isText(field_)) {
      if (!inRange) return wrongValue(text);
      intField() = value;
      return true;
    }
    return scalar(text);
  }

  bool open(std::string_view what, bool isObject) {
    if (depth_ == 0 && isObject) {
      return fail(fmt::format("packageRules must be a JSON array or null, found {}", what));
    }
    if (depth_ == 1) {
      if (!isObject) return fail(fmt::format("rule {}: must be an object or null, found {}", index(), what));
      current_ = Rescode{};
      field_ = Field::None;
    }
    if (depth_ == 2 && field_ != Field::None) return wrongValue(what);
    ++depth_;
    return true;
  }

  bool wrongValue(std::string_view what) {
    return fail(fmt::format("rule {}: \"{}\" takes {}, found {}", index(), key_,
                            isText(field_) ? "a string" : "an integer within the 32-bit range", what));
  }

  bool fail(std::string text) {
    failure = std::move(text);
    return false;
  }

  // The 1-based position of the element being read.
  size_t index() const { return rules.size() + 1; }

  std::string& textField() { return field_ == Field::GTIN ? current_.GTIN : current_.Prefix; }
  int32_t& intField() {
    if (field_ == Field::Level) return current_.Level;
    if (field_ == Field::Type) return current_.Type;
    return current_.Threshold;
  }

  int depth_ = 0;
  Rescode current_;
  Field field_ = Field::None;
  std::string key_;
};

}  // namespace

RescodeList decodeRescodes(std::string_view json) {
  RuleHandler handler;
  bool ok = false;
  try {
    ok = Json::sax_parse(json.data(), json.data() + json.size(), &handler);
  } catch (const std::exception& e) {
    // The parser reports through parse_error; this only guards against a
    // library path that throws instead.
    handler.failure = e.what();
  }
  if (!ok || !handler.failure.empty()) {
    if (handler.failure.empty()) handler.failure = "packageRules could not be decoded";
    return RescodeList{{}, Error::of(handler.failure)};
  }
  return RescodeList{std::move(handler.rules), Error{}};
}

}  // namespace snstock
