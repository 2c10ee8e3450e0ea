/*
 * Gives the scan record tests a temporary folder that is deleted at the end of its scope,
 * whole-file reads and writes, and ready-made values. The builders feed one another: a description
 * goes into a verdict, the verdict into an entry, and entries into a map keyed by path. Tests
 * start from an entry that is valid throughout and change the field they are about.
 */
#pragma once
// Small fixtures of the scan record tests: a folder of their own, entries,
// descriptions and files.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qor_engine_core/plugins/scan_record/record.hpp"

namespace scan_fixture {

namespace fs = std::filesystem;
using namespace qor_engine_core::scan_record;

struct Folder {
  fs::path path;
  Folder() {
    std::string t = (fs::temp_directory_path() / "qor-scan-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs t's own writable buffer.
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Description vst3_desc(std::string name = "Echo") {
  Description d;
  d.name = d.descriptiveName = std::move(name);
  d.pluginFormatName = "VST3";
  d.manufacturer = "Acme";
  d.fileOrIdentifier = "/p/Echo.vst3";
  d.classId = "000102030405060708090a0b0c0d0e0f";
  // Has to agree with classId: -1857421112 is 914a00c8 as unsigned hex, the value index::check
  // derives from that id. Change one alone and the class is refused.
  d.uniqueId = -1857421112;
  d.deprecatedUid = -456626168;
  return d;
}

inline Verdict ok_verdict(std::vector<Description> list) {
  return Verdict{qor_bridge::codec::VerdictOk<Description>{std::move(list)}};
}
inline Verdict failed_verdict(std::string_view word, std::string detail = {}) {
  return Verdict{qor_bridge::codec::VerdictFailed{qor_bridge::codec::ScanFailure::from_word(word), std::move(detail)}};
}
inline Verdict crashed_verdict() { return Verdict{qor_bridge::codec::VerdictCrashed{11, std::nullopt}}; }

/// An entry with an ok verdict, a digest and a stamp.
inline record::Entry ok_entry(std::string path, std::vector<Description> list = {vst3_desc()}) {
  record::Entry e;
  e.path = std::move(path);
  e.format = e.path.ends_with(".component") ? Format::Au : Format::Vst3;
  e.probe.level = e.format == Format::Au ? 2 : 1;
  e.result = ok_verdict(std::move(list));
  e.scannedAt = 5;
  e.digest = std::string(64, 'a');
  e.stamp = Stamp{10, 2, 30, 40};
  return e;
}

inline record::Entries entries_of(std::initializer_list<record::Entry> list) {
  record::Entries out;
  // emplace keeps the first entry of a path and ignores later ones.
  for (const auto& e : list) out.emplace(e.path, e);
  return out;
}

}  // namespace scan_fixture
