/*
 * Picks the format of a configuration text and hands the text to the matching parser, turning
 * whatever goes wrong into an Error. The extension decides first and the first visible character
 * only after that. The position, blank-text and nesting-message helpers serve the format parsers
 * as well.
 */
#include "config/formats.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <string>

#include <fmt/format.h>

#include "common/path.h"
#include "config/format_parsers.h"

namespace snstock::config {

namespace formats {

std::string tooDeep() { return fmt::format("tables and lists nested more than {} deep", kMaxNesting); }

std::string positionOf(std::string_view s, size_t offset) {
  offset = std::min(offset, s.size());
  const size_t line = 1 + static_cast<size_t>(std::count(s.begin(), s.begin() + static_cast<ptrdiff_t>(offset), '\n'));
  const size_t lineStart = s.rfind('\n', offset == 0 ? 0 : offset - 1);
  const size_t column = offset == 0 || lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
  return fmt::format("line {}, column {}", line, column);
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace formats

Format formatOf(std::string_view fileName, std::string_view content) {
  std::string ext = pathText(toPath(fileName).extension());
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".toml") return Format::toml;
  if (ext == ".yaml" || ext == ".yml") return Format::yaml;
  if (ext == ".json") return Format::json;
  if (ext == ".ini") return Format::ini;
  if (ext == ".xml") return Format::xml;
  // Reached only without a known extension. A text opening with "[" goes to TOML, where it can be
  // a table header.
  auto first = std::find_if(content.begin(), content.end(), [](unsigned char c) { return !std::isspace(c); });
  if (first != content.end() && *first == '<') return Format::xml;
  if (first != content.end() && *first == '{') return Format::json;
  return Format::toml;
}

Error parse(Format format, std::string_view content, Value& out) {
  out = Value(Table{});
  if (formats::blank(content)) return Error();
  // Parsers fill a separate tree, so one that fails halfway leaves `out` as the empty table set
  // above.
  Value tree;
  Error err;
  // Each parser turns its library's own failures into an error; this only
  // keeps anything else a library may throw from leaving the reader.
  try {
    switch (format) {
      case Format::toml: err = formats::parseToml(content, tree); break;
      case Format::yaml: err = formats::parseYaml(content, tree); break;
      case Format::json: err = formats::parseJson(content, tree); break;
      case Format::ini: err = formats::parseIni(content, tree); break;
      case Format::xml: err = formats::parseXml(content, tree); break;
    }
  } catch (const std::bad_alloc&) {
    err = Error::of("not enough memory to hold the parsed file");
  } catch (const std::exception& e) {
    err = Error::of(fmt::format("the parser failed: {}", e.what()));
  }
  if (!err) out = std::move(tree);
  return err;
}

}  // namespace snstock::config
