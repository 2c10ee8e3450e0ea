#pragma once
// The program's only writers of its JSON lines. Each writes one compact
// object (keys in ascending byte order), a line feed, and flushes. Text that
// is not valid UTF-8 is written with U+FFFD in place of the bad bytes, so a
// line is always written.

#include <string>

namespace qor_stem_splitter {

/// {"status":"ok","type":"ping","version":V} on stdout.
void emit_ping(const std::string& version);
/// {"percent":P,"stage":S,"type":"progress"} on stdout.
void emit_progress(const std::string& stage, int percent);
/// {"code":C,"message":M,"severity":S,"type":"error"} on stderr.
void emit_error(const std::string& code, const std::string& message, const std::string& severity);
/// An already serialised JSON text on stdout.
void emit_result_json(const std::string& text);

}  // namespace qor_stem_splitter
