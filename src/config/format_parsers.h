// The readers of the five configuration formats behind config::parse
// (config/formats.h), one file each, and the limits they share. For the
// config room's own use.
//
// The file is edited by hand while the service runs, and every read after an
// edit parses it again: a slip must come back as a parse failure, never as a
// crash, a hang or exhausted memory. Real files stay far below every limit.
//
// Thread-safety: the functions keep no state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/value.h"

namespace snstock::config::formats {

inline constexpr const char* kTopLevelNotTable = "the top level of the file is not a table of keys";

// Tables and lists inside one another, the top-level table counted. Parsers
// and the tree recurse once per level, so this bounds the stack.
inline constexpr int kMaxNesting = 256;
// A YAML alias repeats the node it names; with every alias expanded, the tree
// may hold at most this many values and bytes of text.
inline constexpr uint64_t kMaxYamlValues = 100'000;
inline constexpr uint64_t kMaxYamlTextBytes = uint64_t{16} << 20;
// The XML library compares each attribute of an element, the defaults its DTD
// declares included, with every other one: keep both counts small.
inline constexpr int kMaxXmlAttributes = 256;
inline constexpr int kMaxXmlAttributeDefaults = 32;

// Whether `s` is white space alone.
bool blank(std::string_view s);
// "tables and lists nested more than 256 deep"
std::string tooDeep();
// Line and column (from 1) of a byte offset, for the reports of the limits.
std::string positionOf(std::string_view s, size_t offset);

// Each parses a non-blank `content` into `out` (a table at the root), or
// says why it cannot.
Error parseToml(std::string_view content, Value& out);
Error parseYaml(std::string_view content, Value& out);
Error parseJson(std::string_view content, Value& out);
Error parseIni(std::string_view content, Value& out);
Error parseXml(std::string_view content, Value& out);

}  // namespace snstock::config::formats
