// The configuration file formats: each parser turns the text of one file into
// a configuration tree (a table at the root; numbers as double).
//
//   TOML  tables, arrays, strings, numbers, booleans; dates and times become
//         texts in their TOML notation.
//   YAML  mappings, sequences, scalars; plain scalars that read as YAML numbers
//         or booleans become numbers or booleans, quoted ones stay texts.
//   JSON  objects, arrays, strings, numbers, booleans.
//   INI   [section] headers become tables, a dotted header such as
//         [apply.level] nested tables; every key is a text value; keys before
//         the first header sit at the root.
//   XML   the root element's children become the root table; an element with
//         text only is a text value, one with child elements or attributes a
//         table (attributes as keys, its own text under "#text"); repeated
//         sibling names become a list.
// A null (YAML, JSON) is absent in a table and an empty text in a list, so
// the positions of the other elements stay. An empty file is an empty tree.
//
// Thread-safety: the functions keep no state; any thread may call them.
#pragma once

#include <string_view>

#include "common/error.h"
#include "config/value.h"

namespace snstock::config {

enum class Format { toml, yaml, json, ini, xml };

// The format for a file name by its extension (letter case ignored); for a
// name without a known extension, the content decides: "<" XML, "{" JSON,
// anything else TOML.
Format formatOf(std::string_view fileName, std::string_view content);

// Parses `content` (without a byte-order mark) into `out`. On failure `out`
// is left empty and the error carries the parser's own description, or says
// which limit the text goes beyond: tables and lists nested more than 256
// deep; YAML aliases inside the node they name or expanding the tree beyond
// 100,000 values or 16 MiB of text; XML elements with more than 256
// attributes, DTDs with more than 32 attribute defaults.
Error parse(Format format, std::string_view content, Value& out);

}  // namespace snstock::config
