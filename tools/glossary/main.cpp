// glossary: keeps the log glossary of docs/OPERATING.md made from the
// message catalogue itself, so that the guide and the program cannot drift.
//
//   glossary --check OPERATING.md   exit 1 (and the rows that differ) when
//                                   the glossary is not what the catalogue makes
//   glossary --write OPERATING.md   rewrites the glossary in place
//
// The table's key, text and English columns come from the catalogue, in its
// order; the meaning, the level and what to do are prose kept by hand in the
// guide, per key (a key new to the catalogue gets a row with them empty).
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "messages/message.h"

namespace {

constexpr char kHeader[] = "| key | text | English (`language = \"en\"`) | meaning | level | what you do |";
constexpr char kRule[] = "|---|---|---|---|---|---|";

std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string inner = row.substr(2, row.size() - 4);  // "| a | b |" -> "a | b"
  size_t start = 0;
  for (size_t at; (at = inner.find(" | ", start)) != std::string::npos; start = at + 3)
    out.push_back(inner.substr(start, at - start));
  out.push_back(inner.substr(start));
  return out;
}

// The document with its glossary table made anew; empty when it has none.
std::string regenerate(const std::string& doc) {
  std::istringstream in(doc);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("| key | text |")) {
      first = i;
      break;
    }
  if (first == lines.size()) return {};
  size_t end = first;
  while (end < lines.size() && lines[end].starts_with("|")) ++end;

  // The prose of each key, from a table with or without the English column.
  const bool hadEnglish = cells(lines[first]).size() == 6;
  std::map<std::string, std::vector<std::string>, std::less<>> prose;
  for (size_t i = first + 2; i < end; ++i) {
    std::vector<std::string> c = cells(lines[i]);
    const size_t from = hadEnglish ? 3 : 2;
    if (c.size() < from + 3) continue;
    prose[c[0]] = {c.begin() + static_cast<long>(from), c.end()};
  }

  std::vector<std::string> table{kHeader, kRule};
  for (const snstock::CatalogueEntry& e : snstock::catalogueEntries()) {
    const std::string key = "`" + std::string(e.key) + "`";
    std::vector<std::string> p = prose.count(key) ? prose[key] : std::vector<std::string>{"", "", ""};
    std::string row = "| " + key + " | " + e.text + " | " + (e.english ? e.english : "") + " |";
    for (const std::string& c : p) row += " " + c + " |";
    table.push_back(row);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == first)
      for (const std::string& t : table) out += t + "\n";
    if (i >= first && i < end) continue;
    out += lines[i] + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "--check" && std::string(argv[1]) != "--write")) {
    std::cerr << "usage: glossary --check|--write OPERATING.md\n";
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  std::stringstream read;
  read << file.rdbuf();
  const std::string doc = read.str();
  const std::string made = regenerate(doc);
  if (made.empty()) {
    std::cerr << "glossary: no glossary table (a line beginning \"| key | text |\") in " << argv[2] << "\n";
    return 2;
  }
  if (std::string(argv[1]) == "--write") {
    std::ofstream(argv[2], std::ios::binary | std::ios::trunc) << made;
    return 0;
  }
  if (made == doc) return 0;
  std::cerr << "glossary: the glossary in " << argv[2]
            << " is not what the catalogue makes; run scripts/glossary. Rows that differ:\n";
  std::istringstream a(doc), b(made);
  std::map<std::string, int> seen;
  for (std::string l; std::getline(a, l);) ++seen[l];
  for (std::string l; std::getline(b, l);)
    if (--seen[l] < 0) std::cerr << "  want: " << l << "\n";
  return 1;
}
