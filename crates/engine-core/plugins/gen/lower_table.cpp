// Build-time generator of the full lower-case mapping table: reads the
// Unicode Character Database's UnicodeData.txt (simple mappings, field 13)
// and SpecialCasing.txt (its unconditional lower mappings, which replace the
// simple ones) and writes a C++ source with one sorted row per code point
// whose lower case differs from itself.
//
//   qor_lower_table_gen UnicodeData.txt SpecialCasing.txt out.cpp

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string trim_field(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (const char ch : line) {
    if (ch == ';') {
      out.push_back(trim_field(cur));
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  out.push_back(trim_field(cur));
  return out;
}

bool parse_points(const std::string& text, std::vector<std::uint32_t>& out) {
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    std::size_t used = 0;
    unsigned long v = 0;
    try {
      v = std::stoul(word, &used, 16);
    } catch (...) {
      return false;
    }
    if (used != word.size() || v > 0x10FFFF) return false;
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qor_lower_table_gen UnicodeData.txt SpecialCasing.txt out.cpp\n";
    return 2;
  }
  std::map<std::uint32_t, std::vector<std::uint32_t>> rows;

  std::ifstream data(argv[1]);
  if (!data) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string line;
  std::size_t data_lines = 0;
  while (std::getline(data, line)) {
    if (line.empty()) continue;
    const auto f = split_fields(line);
    if (f.size() < 14) {
      std::cerr << "malformed line in " << argv[1] << ": " << line << "\n";
      return 1;
    }
    ++data_lines;
    if (f[13].empty()) continue;
    std::vector<std::uint32_t> cp, lower;
    if (!parse_points(f[0], cp) || cp.size() != 1 || !parse_points(f[13], lower) || lower.size() != 1) {
      std::cerr << "malformed line in " << argv[1] << ": " << line << "\n";
      return 1;
    }
    if (lower[0] != cp[0]) rows[cp[0]] = lower;
  }
  if (data_lines < 1000) {
    std::cerr << argv[1] << " holds too few characters\n";
    return 1;
  }

  std::ifstream special(argv[2]);
  if (!special) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 1;
  }
  while (std::getline(special, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    if (trim_field(line).empty()) continue;
    const auto f = split_fields(line);
    if (f.size() < 4) {
      std::cerr << "malformed line in " << argv[2] << ": " << line << "\n";
      return 1;
    }
    // A fifth field names a condition (a context or a language): such
    // mappings are not part of the per-character full mapping.
    if (f.size() > 4 && !f[4].empty()) continue;
    std::vector<std::uint32_t> cp, lower;
    if (!parse_points(f[0], cp) || cp.size() != 1 || !parse_points(f[1], lower) || lower.empty() || lower.size() > 3) {
      std::cerr << "malformed line in " << argv[2] << ": " << line << "\n";
      return 1;
    }
    if (lower.size() == 1 && lower[0] == cp[0]) {
      rows.erase(cp[0]);
    } else {
      rows[cp[0]] = lower;
    }
  }

  std::ofstream out(argv[3], std::ios::trunc);
  out << "// Generated from the Unicode Character Database by qor_lower_table_gen. Do not edit.\n"
      << "#include \"kick_role/lower.hpp\"\n\n"
      << "namespace qor_engine_core::kick_role::lower {\n\n"
      << "const Row kRows[] = {\n";
  for (const auto& [cp, to] : rows) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "    {0x%04X, {0x%04X, 0x%04X, 0x%04X}, %zu},\n", cp, to[0],
                  to.size() > 1 ? to[1] : 0, to.size() > 2 ? to[2] : 0, to.size());
    out << buf;
  }
  out << "};\n\nconst std::size_t kRowCount = " << rows.size() << ";\n\n"
      << "}  // namespace qor_engine_core::kick_role::lower\n";
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
