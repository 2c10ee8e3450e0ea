/*
 * Loads, checks, extends and shortens JSON logs with one object per line and consecutive seqs, and
 * builds the manifest entries that commit them. A log is held raw, as bytes plus line ends, or
 * parsed, as values plus marks that pair a seq with its end offset and running hash. Strict loads
 * go through from_bytes and parse_tail, which match the committed prefix against the manifest and
 * treat the rest as a tail. Appends write the file first and then memory; rewrite_tail, compact
 * and append_held change memory alone until rewrite_done. Lines, size, hash and marks must change
 * together, because entry_at reads them as one state.
 */
#include "qor_package/log.hpp"

#include <algorithm>

#include <sys/stat.h>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_package/canon.hpp"

namespace qor_package::log {
namespace {

using qor_json::Value;

// Line ends of a raw log are stored as 32-bit offsets, so no end may lie above this value.
constexpr std::uint64_t kRawMax = 0xffffffffu;

// Gives nothing both when the field is absent and when it is not an unsigned integer; callers that
// need to tell these apart use header().
std::optional<std::uint64_t> seq_of(const Value& v) {
  const Value* s = v.find("seq");
  return s ? s->get_u64() : std::nullopt;
}

// The line feed belongs to the encoded line: sizes, hashes and marks all count it.
Result<std::string> encode_line(const Value& v) {
  std::string out;
  if (auto w = canon::compact_into(v, out); !w) return std::unexpected(PackageError{error::Canon{w.error().text}});
  out += '\n';
  return out;
}

// One walk over a log file against its manifest entry.
struct Walk {
  // Stays empty for a raw walk, which keeps offsets instead.
  std::vector<Value> values;            // parsed form
  // Offset just past each line's line feed, so line i runs from ends[i - 1] (or 0) to ends[i].
  std::vector<std::uint32_t> ends;      // raw form
  std::uint64_t first = 0;
  // Why the walk stopped at a bad line after the committed prefix; unset when every complete line
  // was accepted.
  std::optional<std::string> tail;
  // Offset past the last accepted line. It is below `complete` exactly when a bad line ended the
  // walk.
  std::uint64_t good_end = 0;
  // Offset past the last line feed in the bytes. What lies beyond is a line whose end was never
  // written.
  std::uint64_t complete = 0;
  hash::Sha256 hash;                    // of the lines up to good_end
  std::deque<Mark> marks;               // parsed form: where a commit may stop
};

// `prefix`, when given, is the state at the end of the committed prefix,
// which the bytes are known to hold: its lines are parsed but not hashed.
std::expected<Walk, std::string> parse_tail(std::string_view bytes, const std::optional<manifest::LogEntry>& entry,
                                            bool raw, const std::string& name, const hash::Sha256* prefix) {
  Walk w;
  // Only lines closed by a line feed are walked, so the search for the next one inside the loop
  // cannot fail.
  std::size_t lf = bytes.rfind('\n');
  w.complete = lf == std::string_view::npos ? 0 : lf + 1;
  // With nothing committed there is no prefix to protect, so from the first line on a bad line is
  // a tail and not an error.
  bool committed_seen = !entry || entry->size == 0;
  // The marks are taken on this walk, which hashes every line anyway.
  const std::uint64_t committed = entry ? entry->last_seq : 0;
  hash::Sha256& h = w.hash;
  // A log committed empty after seqs it no longer holds may stop where it was.
  if (!raw && (committed == 0 || entry->size == 0)) w.marks.push_back(Mark{committed, 0, h});
  std::uint64_t pos = 0, line_no = 0;
  std::optional<std::uint64_t> prev;
  while (pos < w.complete) {
    std::size_t e = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, e - pos);
    ++line_no;
    std::string bad;
    std::optional<std::uint64_t> seq;
    Value v;
    // The raw form checks that a line is an object with a seq and keeps no parsed value.
    if (raw) {
      auto hd = header(line);
      if (!hd) bad = fmt::format("line {}: {}", line_no, hd.error());
      else if (!*hd) bad = fmt::format("line {} has no seq", line_no);
      else seq = **hd;
    } else {
      auto p = qor_json::parse(line);
      if (!p) bad = fmt::format("line {}: {}", line_no, p.error().message());
      else if (!(seq = seq_of(*p))) bad = fmt::format("line {} has no seq", line_no);
      else v = std::move(*p);
    }
    if (bad.empty()) {
      // The first line may start at any seq but 0, since earlier lines may have been compacted
      // away. Each later line must be one higher than the last: after 5 and 6, a line with 8 is
      // bad because 7 was due.
      std::uint64_t due = prev ? *prev + 1 : (*seq == 0 ? 0 : *seq);
      if (*seq != due || *seq == 0) bad = fmt::format("seq {} where {} was due", *seq, due);
    }
    // An offset too large for `ends` fails the whole load, even in the tail, where other faults
    // merely end the walk.
    if (bad.empty() && raw && e + 1 > kRawMax) return std::unexpected(fmt::format("{} holds at most 4 GiB", name));
    if (!bad.empty()) {
      // Behind the committed prefix a bad line ends the log there and the lines before it stand.
      // Inside the prefix it is an error, because the manifest vouches for those bytes.
      if (committed_seen) {
        w.tail = std::move(bad);
        break;
      }
      return std::unexpected(std::move(bad));
    }
    pos = e + 1;
    // The update takes one byte more than the line to cover its line feed. When a prefix state was
    // given, lines inside the prefix are skipped, and the state is put in place at the line that
    // ends at entry->size. This must come before the mark and the manifest check below, as both
    // read h.
    if (prefix == nullptr || committed_seen) h.update(line.data(), line.size() + 1);
    else if (pos == entry->size) h = *prefix;
    if (!prev) w.first = *seq;
    prev = seq;
    if (raw) {
      w.ends.push_back(static_cast<std::uint32_t>(pos));
    } else {
      w.values.push_back(std::move(v));
      // No mark is taken below the committed seq, since a commit may not go back. It also keeps
      // out the hash states of prefix lines that were not hashed when `prefix` is given.
      if (*seq >= std::max<std::uint64_t>(committed, 1)) w.marks.push_back(Mark{*seq, pos, h});
    }
    w.good_end = pos;
    // The check runs once, at the line that ends exactly on the committed size. If none does,
    // committed_seen stays false and the load fails after the loop.
    if (entry && !committed_seen && pos == entry->size) {
      // The digest and the seq of the last line both have to agree with the manifest entry.
      if (h.hex() != entry->sha256 || *seq != entry->last_seq)
        return std::unexpected(std::string("the committed prefix does not match the manifest"));
      committed_seen = true;
    }
  }
  if (!committed_seen)
    return std::unexpected(fmt::format("shorter than the manifest says (lastSeq {}, {} bytes committed; {} complete bytes on disk)",
                                       entry->last_seq, entry->size, w.complete));
  return w;
}

}  // namespace

// Has three outcomes: an error for a line that is no JSON object or has a seq of the wrong type,
// an empty optional for an object without a seq, and the seq itself. The first byte must be the
// brace, so a line with leading blanks is refused before it is parsed.
std::expected<std::optional<std::uint64_t>, std::string> header(std::string_view line) {
  if (line.empty() || line[0] != '{') return std::unexpected(std::string("not a JSON object"));
  auto p = qor_json::parse(line);
  if (!p) return std::unexpected(p.error().message());
  if (!p->is_object()) return std::unexpected(std::string("not a JSON object"));
  const Value* s = p->find("seq");
  // A null seq counts as no seq, not as one of the wrong type.
  if (s == nullptr || s->is_null()) return std::optional<std::uint64_t>{};
  auto u = s->get_u64();
  if (!u) return std::unexpected(std::string("seq is not an unsigned integer"));
  return std::optional<std::uint64_t>(*u);
}

// Reads the batch field in either of two forms: {"first":5,"n":3} and [5,3] both give Batch{5, 3}.
// A line that does not parse, a missing field and a wrong shape all give nothing, so a caller
// cannot tell them apart.
std::optional<Batch> line_batch(std::string_view line) {
  auto p = qor_json::parse(line);
  if (!p) return std::nullopt;
  const Value* b = p->find("batch");
  if (b == nullptr) return std::nullopt;
  if (b->is_object()) {
    const Value* f = b->find("first");
    const Value* n = b->find("n");
    auto fu = f ? f->get_u64() : std::nullopt;
    auto nu = n ? n->get_u64() : std::nullopt;
    if (fu && nu) return Batch{*fu, *nu};
  } else if (const auto* a = b->get_array(); a != nullptr && a->size() == 2) {
    auto fu = (*a)[0].get_u64();
    auto nu = (*a)[1].get_u64();
    if (fu && nu) return Batch{*fu, *nu};
  }
  return std::nullopt;
}

// Recomputes marks, hash and size from `content`, which must hold exactly one line for each of
// entries_, in the same order. Callers therefore replace entries_ first and call this second.
void Log::rebuild_marks(std::string_view content) {
  marks_.clear();
  hash::Sha256 h;
  // While nothing is committed, a commit may also stop before the first line, at seq 0 and offset
  // 0.
  if (committed_ == 0) marks_.push_back(Mark{0, 0, h});
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t e = content.find('\n', pos);
    // The state runs over all lines from the start, even those that get no mark, because each mark
    // has to hold the digest of the full prefix up to its line.
    h.update(content.data() + pos, e + 1 - pos);
    pos = e + 1;
    auto s = entry_seq(i);
    if (s && *s >= std::max<std::uint64_t>(committed_, 1)) marks_.push_back(Mark{*s, pos, h});
  }
  hash_ = h;
  size_ = pos;
}

// Checks that the bytes begin with what the entry committed, and returns the hash state at that
// point so that a later walk need not hash the prefix again. Length, closing line feed, digest and
// the last line's seq must all fit.
std::optional<hash::Sha256> prefix_state(std::string_view bytes, const manifest::LogEntry& e) {
  hash::Sha256 state;
  // An empty commit matches any bytes; its state is that of a hash fed nothing.
  if (e.size == 0) return state;
  // The length test comes first because it guards the index that follows it.
  if (bytes.size() < e.size || bytes[e.size - 1] != '\n') return std::nullopt;
  state.update(bytes.substr(0, e.size));
  if (state.hex() != e.sha256) return std::nullopt;
  // The final line feed is left off so that the backward search finds the one before the last
  // line. For "A\nB\n" with size 4, head is "A\nB", the search gives 1 and the last line is "B".
  std::string_view head = bytes.substr(0, e.size - 1);
  std::size_t s = head.rfind('\n');
  auto h = header(s == std::string_view::npos ? head : head.substr(s + 1));
  if (!(h && *h && **h == e.last_seq)) return std::nullopt;
  return state;
}

bool holds_prefix(std::string_view bytes, const manifest::LogEntry& e) { return prefix_state(bytes, e).has_value(); }

// A file that does not exist loads as an empty log, which fails only if the manifest says bytes
// were committed. A symlink is refused, and any other read error is passed on.
Result<Log> Log::load_as(const io::Root& root, std::string name, const std::optional<manifest::LogEntry>& entry,
                         bool repair, bool raw, const io::Io& io, std::string_view source) {
  const std::string file = source.empty() ? name : std::string(source);
  // Repair truncates and syncs the file called `name`, so it is switched off when the bytes come
  // from a different source file.
  repair = repair && file == name;
  auto st = io::lstat(root, file);
  if (st && *st && (*st)->is_symlink) return std::unexpected(PackageError{error::Symlink{root.full(file)}});
  std::string bytes;
  if (auto r = io::read(root, file); r) {
    bytes = std::move(*r);
  } else if (!r.error().is(ENOENT)) {
    return std::unexpected(error::io(fmt::format("read {}", root.full(file).string()), r.error()));
  }
  return from_bytes(root, std::move(name), entry, repair, raw, io, bytes, nullptr);
}

// Builds the log from bytes the caller has already read. `read.prefix` has to be the hash state
// over their first entry.size bytes, as prefix_state returns it: the walk compares its digest with
// the manifest but does not hash those bytes itself.
Result<Log> Log::load_read(const io::Root& root, std::string name, const manifest::LogEntry& entry, bool repair,
                           bool raw, const io::Io& io, Read read) {
  return from_bytes(root, std::move(name), entry, repair, raw, io, read.bytes, &read.prefix);
}

// Shared end of both strict loads: runs the walk, repairs a torn end if asked, and moves the
// result into the raw or the parsed form.
Result<Log> Log::from_bytes(const io::Root& root, std::string name, const std::optional<manifest::LogEntry>& entry,
                            bool repair, bool raw, const io::Io& io, const std::string& bytes,
                            const hash::Sha256* prefix) {
  auto w = parse_tail(bytes, entry, raw, name, prefix);
  if (!w) return std::unexpected(error::log(name, w.error()));
  Log log;
  log.name_ = std::move(name);
  log.committed_ = entry ? entry->last_seq : 0;
  // A log committed empty at seq 7 holds no line, yet its numbering goes on from there; the floor
  // makes last_seq() answer 7.
  if (entry && entry->size == 0 && !raw) log.floor_ = entry->last_seq;
  log.tail_error_ = w->tail;
  // Counted only when no bad line stopped the walk. With 120 bytes and the last line feed ending
  // at 100, 20 bytes are torn.
  log.torn_bytes_ = w->tail ? 0 : bytes.size() - w->complete;
  // Only an unfinished last line is cut off. A complete but bad line stays on disk and is reported
  // through tail_error_.
  if (!w->tail && bytes.size() > w->complete && repair) {
    if (auto t = io.truncate(root, log.name_, w->complete); !t) return std::unexpected(t.error());
    if (auto f = io.fsync(root, log.name_); !f) return std::unexpected(f.error());
  }
  std::string_view good(bytes.data(), w->good_end);
  if (raw) {
    Raw r;
    r.bytes = std::string(good);
    r.ends = std::move(w->ends);
    r.first = r.ends.empty() ? 0 : w->first;
    log.raw_ = std::move(r);
    log.hash_ = w->hash;  // of the lines up to good_end
    log.size_ = good.size();
  } else {
    log.entries_ = std::move(w->values);
    log.marks_ = std::move(w->marks);
    log.hash_ = w->hash;
    log.size_ = good.size();
  }
  // Lines past the committed size may never have been synced by whoever wrote them, so a repairing
  // load marks the log for the next sync.
  log.unsynced_ = repair && w->good_end > (entry ? entry->size : 0);
  return log;
}

namespace {

// The first later line from `pos` on that names a seq: that seq, and how
// many lines on from the one before `pos` it stands (empty lines hold no
// place). A line with no seq, or no JSON, holds one place.
struct Ahead {
  std::uint64_t seq;
  std::uint64_t lines;
  std::size_t end;  // past the line
};
std::optional<Ahead> next_named(std::string_view bytes, std::size_t pos) {
  std::uint64_t lines = 0;
  while (pos < bytes.size()) {
    std::size_t e = bytes.find('\n', pos);
    // A last line without a line feed is no evidence for its neighbours' places.
    if (e == std::string_view::npos) return std::nullopt;
    std::string_view line = bytes.substr(pos, e - pos);
    pos = e + 1;
    if (line.empty()) continue;
    ++lines;
    if (auto p = qor_json::parse(line))
      if (auto s = seq_of(*p)) return Ahead{*s, lines, pos};
  }
  return std::nullopt;
}

}  // namespace

// Loads as much as can be read and never fails: a symlink or a file that cannot be read gives an
// empty log. It fills in lines but no marks, size, hash or committed seq, so the result serves
// reading and not commits.
Log Log::load_lenient(const io::Root& root, std::string name, bool raw, std::string_view source) {
  Log log;
  log.name_ = std::move(name);
  // Set even for an empty file, because the other methods tell the two forms apart by whether raw_
  // is present.
  if (raw) log.raw_ = Raw{};
  const std::string file = source.empty() ? log.name_ : std::string(source);
  auto st = io::lstat(root, file);
  if (st && *st && (*st)->is_symlink) return log;
  auto r = io::read(root, file);
  if (!r) return log;
  std::string_view bytes = *r;
  std::optional<std::uint64_t> prev;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t e = bytes.find('\n', pos);
    bool terminated = e != std::string_view::npos;
    std::string_view line = bytes.substr(pos, terminated ? e - pos : std::string_view::npos);
    std::size_t next = terminated ? e + 1 : bytes.size();
    if (raw) {
      // A raw log takes whole lines only, and stops before an end offset would outgrow 32 bits.
      if (!terminated || next > kRawMax) break;
      auto hd = header(line);
      // Raw lines get no second chance: the first one without a due, non-zero seq ends the log. No
      // line is held as unreadable in this form.
      if (!hd || !*hd || (prev && **hd != *prev + 1) || **hd == 0) break;
      if (!prev) log.raw_->first = **hd;
      prev = **hd;
      log.raw_->bytes.append(line.data(), line.size() + 1);
      log.raw_->ends.push_back(static_cast<std::uint32_t>(log.raw_->bytes.size()));
    } else if (!line.empty()) {
      // Unlike in the raw form, a last line without its line feed is still accepted if it parses
      // and its seq fits.
      auto p = qor_json::parse(line);
      std::optional<std::uint64_t> s = p ? seq_of(*p) : std::nullopt;
      // A line that follows is read once, when this one is not as due or is
      // the first, to tell its place by its neighbours: the seq after the
      // line before, or the one the next named seq counts back to.
      std::optional<Ahead> ahead;
      std::optional<std::uint64_t> place;
      if (prev) place = *prev + 1;
      if (!s || !prev || *s != *place) ahead = next_named(bytes, next);
      // The seq must exceed the line count so that the subtraction below gives at least 1 and
      // cannot wrap.
      if (!prev && ahead && ahead->seq > ahead->lines) {
        // A first line that names a seq is judged only by the two lines right
        // after it, when they follow each other: either may be the damaged
        // one, and past a damaged one lines may be missing.
        std::optional<Ahead> then;
        if (s && ahead->lines == 1) then = next_named(bytes, ahead->end);
        // If the first line names no seq and the next names 5, its place is 5 - 1 = 4. If it names
        // 9 while the next two name 5 and 6, those two outvote it and its place is 4 as well.
        // Followed by 10 and 11, its place is 9, just as it says.
        if (!s || (then && then->lines == 1 && then->seq == ahead->seq + 1)) place = ahead->seq - ahead->lines;
      }
      std::string why;
      // While `why` stays empty the line is taken as it stands; a text marks it as damaged.
      if (!p) why = fmt::format("the line is not JSON: {}", p.error().message());
      else if (!s) why = "the line names no seq";
      else if (place && *s != *place) {
        // The lines after it follow its own seq: lines are missing before
        // it, and the run ends here.
        if (prev && ahead && ahead->seq == *s + ahead->lines) break;
        // After seq 4, a line naming 9 and followed by 6 lands here and is recorded as damaged at
        // 5. Had it named 6 and been followed by 7, the break above would have ended the log at 4.
        why = fmt::format("the line names seq {} where {} was due", *s, *place);
      }
      if (!why.empty()) {
        // A whole line damaged (a flipped bit) holds its seq's place: whoever
        // reads the log names it, and the lines after it still count.
        if (!terminated || !place || *place == 0) break;
        log.unreadable_.insert_or_assign(*place, Unreadable{std::string(line), std::move(why)});
        log.entries_.push_back(Value(qor_json::Object{{"seq", Value(*place)}}));
        // The next line is then judged against this place, not against the seq the damaged line
        // named.
        prev = place;
        pos = next;
        continue;
      }
      prev = s;
      log.entries_.push_back(std::move(*p));
    }
    pos = next;
  }
  return log;
}

// Stands for a file that does not match its manifest entry. It carries the entry and no lines;
// append_lines, rewrite_tail and cut refuse it, compact drops nothing, and entry_at hands the same
// entry back.
Log Log::kept_as(std::string name, const manifest::LogEntry& entry) {
  Log log;
  log.name_ = std::move(name);
  log.committed_ = entry.last_seq;
  log.size_ = entry.size;
  log.kept_ = entry;
  return log;
}

// An empty log that carries on another's numbering. After continuing_after(name, 12), last_seq()
// is 12, first_seq() is empty, and the mark at offset 0 lets entry_at(12) commit it with size 0.
Log Log::continuing_after(std::string name, std::uint64_t seq) {
  Log log;
  log.name_ = std::move(name);
  log.committed_ = seq;
  log.floor_ = seq;
  log.marks_.push_back(Mark{seq, 0, hash::Sha256()});
  return log;
}

std::optional<std::uint64_t> Log::entry_seq(std::size_t i) const { return seq_of(entries_[i]); }

// A floor is not a held line, so an empty log may have a last seq and still no first one.
std::optional<std::uint64_t> Log::first_seq() const {
  if (kept_) return kept_->last_seq == 0 ? std::nullopt : std::optional(kept_->first_seq);
  if (raw_) return raw_->ends.empty() ? std::nullopt : std::optional(raw_->first);
  if (entries_.empty()) return std::nullopt;
  return entry_seq(0);
}

std::optional<std::uint64_t> Log::last_seq() const {
  if (kept_) return kept_->last_seq == 0 ? std::nullopt : std::optional(kept_->last_seq);
  // Raw lines are consecutive, so the last seq follows from the count: first 10 with three ends
  // gives 12.
  if (raw_) return raw_->ends.empty() ? std::nullopt : std::optional(raw_->first + raw_->ends.size() - 1);
  if (entries_.empty()) return floor_ == 0 ? std::nullopt : std::optional(floor_);
  return entry_seq(entries_.size() - 1);
}

Result<std::uint64_t> Log::append_seq(const io::Root& root, Value value, std::optional<std::uint64_t> given,
                                      const io::Io& io) {
  std::vector<Value> one;
  one.push_back(std::move(value));
  return append_lines(root, std::move(one), given, io);
}

// Numbers the lines from next_seq() on, encodes them all, writes them in one append and returns
// the first seq. Memory changes only after the write has succeeded. `given` does not choose the
// seq; it must equal the next one or the call fails.
Result<std::uint64_t> Log::append_lines(const io::Root& root, std::vector<Value> values,
                                        std::optional<std::uint64_t> given, const io::Io& io) {
  if (kept_) return std::unexpected(err("the file does not hold what the manifest committed; it is kept as found"));
  const std::uint64_t next = next_seq();
  if (given && *given != next) return std::unexpected(err(fmt::format("seq {} given where {} is next", *given, next)));
  std::string bytes;
  std::vector<std::size_t> ends;
  ends.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    Value& v = values[i];
    if (!v.is_object()) return std::unexpected(err("a line is a JSON object"));
    // Replaces any seq the caller put into the value.
    v.as_object().insert_or_assign("seq", Value(next + i));
    if (auto w = canon::compact_into(v, bytes); !w) return std::unexpected(PackageError{error::Canon{w.error().text}});
    bytes += '\n';
    ends.push_back(bytes.size());
  }
  // An empty batch touches no file and reports the seq that would come next.
  if (values.empty()) return next;
  // The handle is opened at the first append and kept for later ones, and missing parent folders
  // are made then.
  if (!file_) {
    if (auto slash = name_.rfind('/'); slash != std::string::npos) {
      if (auto m = io.mkdir_all(root, std::string_view(name_).substr(0, slash)); !m) return std::unexpected(m.error());
    }
    auto fd = io.open_append(root, name_);
    if (!fd) return std::unexpected(fd.error());
    file_ = std::move(*fd);
  }
  // Tested before the write, so the file never gets bytes whose ends raw_ could not store.
  if (raw_ && raw_->bytes.size() + bytes.size() > kRawMax) return std::unexpected(err("a raw log holds at most 4 GiB"));
  // The file's own length, not `size_`: a pending rewrite makes them differ.
  struct stat st{};
  if (::fstat(file_.get(), &st) != 0)
    return std::unexpected(error::io(fmt::format("append {}", root.full(name_).string()), qor_ffi::os::Error::last()));
  if (auto a = io.append(file_.get(), root, name_, bytes); !a) {
    // A write cut short (a full disk, a file-size limit) left the first lines
    // whole: the lines go in together or not at all.
    (void)io.truncate(root, name_, static_cast<std::uint64_t>(st.st_size));
    // The caller gets the error of the append; the outcome of the truncate does not replace it.
    return std::unexpected(a.error());
  }
  unsynced_ = true;
  std::size_t from = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view line = std::string_view(bytes).substr(from, ends[i] - from);
    from = ends[i];
    size_ += line.size();
    hash_.update(line);
    if (raw_) {
      if (raw_->ends.empty()) raw_->first = next + i;
      raw_->bytes += line;
      raw_->ends.push_back(static_cast<std::uint32_t>(raw_->bytes.size()));
    } else {
      // A pending rewrite will replace the whole file, so a line appended meanwhile has to go into
      // its content as well or it would vanish when the rewrite lands.
      if (pending_) *pending_ += line;
      // Taken after size_ and hash_ have moved on, so that the mark includes this line.
      marks_.push_back(Mark{next + i, size_, hash_});
      entries_.push_back(std::move(values[i]));
    }
  }
  return next;
}

// Adds a line to the pending rewrite without writing to the file; it reaches disk together with
// that rewrite. Returns the seq and the encoded length with its line feed. All checks come before
// the first change, so a refused line leaves the log as it was.
Result<std::pair<std::uint64_t, std::uint64_t>> Log::append_held(Value value) {
  if (raw_) return std::unexpected(err("a held line is not for a raw log"));
  if (!value.is_object()) return std::unexpected(err("a line is a JSON object"));
  const std::uint64_t next = next_seq();
  value.as_object().insert_or_assign("seq", Value(next));
  auto line = encode_line(value);
  if (!line) return std::unexpected(line.error());
  if (!pending_) return std::unexpected(err("a held line needs a pending tail rewrite"));
  *pending_ += *line;
  size_ += line->size();
  hash_.update(*line);
  marks_.push_back(Mark{next, size_, hash_});
  entries_.push_back(std::move(value));
  return std::pair<std::uint64_t, std::uint64_t>{next, line->size()};
}

Result<void> Log::rewrite_tail(std::uint64_t committed, const std::map<std::uint64_t, Value>& placeholders,
                               std::optional<std::uint64_t> cut) {
  if (raw_) return std::unexpected(err("a tail rewrite is not for a raw log"));
  if (kept_) return std::unexpected(err("the file does not hold what the manifest committed; it is kept as found"));
  if (pending_) return std::unexpected(err("a compaction is pending: commit it first"));
  // The map is ordered by seq, so testing its smallest key covers the rest.
  if (!placeholders.empty() && placeholders.begin()->first <= committed)
    return std::unexpected(err(fmt::format("seq {} is committed (lastSeq {}): only the tail is rewritten",
                                           placeholders.begin()->first, committed)));
  if (cut && *cut <= committed) return std::unexpected(err(fmt::format("a cut at or below the committed seq {}", committed)));
  std::vector<Value> next;
  std::size_t used = 0;
  for (const Value& v : entries_) {
    auto s = seq_of(v).value_or(0);
    if (cut && s >= *cut) break;
    if (auto it = placeholders.find(s); it != placeholders.end()) {
      Value p = it->second;
      if (p.is_object()) p.as_object().insert_or_assign("seq", Value(s));
      next.push_back(std::move(p));
      ++used;
    } else {
      next.push_back(v);
    }
  }
  // Also catches a placeholder at or after the cut, since the loop ended before reaching it.
  if (used < placeholders.size()) return std::unexpected(err("a placeholder for a seq the log does not hold"));
  std::string content;
  for (const Value& v : next) {
    auto l = encode_line(v);
    if (!l) return std::unexpected(l.error());
    content += *l;
  }
  // rebuild_marks reads entries_ and `content`, so the entries go in before it and the content is
  // moved away after it.
  entries_ = std::move(next);
  rebuild_marks(content);
  pending_ = std::move(content);
  return {};
}

const std::string* Log::unreadable(std::uint64_t seq) const {
  auto it = unreadable_.find(seq);
  return it == unreadable_.end() ? nullptr : &it->second.why;
}

// Finds a line by its distance from the first seq, which relies on the lines having no gaps. A raw
// line comes back byte for byte, a parsed one in canonical form, and a damaged one as the text
// found in the file.
std::optional<std::string> Log::line_at(std::uint64_t seq) const {
  auto first = first_seq();
  if (!first || seq < *first || seq - *first >= line_count()) return std::nullopt;
  if (auto it = unreadable_.find(seq); it != unreadable_.end()) return it->second.line;
  std::size_t i = seq - *first;
  if (raw_) {
    std::uint32_t start = i == 0 ? 0 : raw_->ends[i - 1];
    return raw_->bytes.substr(start, raw_->ends[i] - start - 1);
  }
  std::string out;
  if (!canon::compact_into(entries_[i], out)) return std::nullopt;
  return out;
}

std::vector<std::string> Log::lines_from(std::uint64_t seq) const {
  std::vector<std::string> out;
  auto first = first_seq();
  auto last = last_seq();
  if (!first || !last) return out;
  for (std::uint64_t s = std::max({seq, *first, std::uint64_t{1}}); s <= *last; ++s)
    if (auto l = line_at(s)) out.push_back(std::move(*l));
  return out;
}

// Describes the log as committed up to `seq`. In the parsed form, size and digest come from the
// mark at that seq, so lines after it stay uncommitted; a raw log has no marks and can be
// committed only at its end.
std::expected<manifest::LogEntry, std::string> Log::entry_at(std::uint64_t seq) const {
  if (kept_) {
    if (seq != kept_->last_seq)
      return std::unexpected(
          fmt::format("a log kept as found is committed where it was (seq {}), not at seq {}", kept_->last_seq, seq));
    return *kept_;
  }
  std::uint64_t last = last_seq().value_or(0);
  if (seq > last) return std::unexpected(fmt::format("a commit at seq {} is beyond the log (its last line is seq {})", seq, last));
  if (raw_) {
    if (seq != last) return std::unexpected(fmt::format("a raw log is committed at its last line ({}), not at seq {}", last, seq));
    return manifest::LogEntry{raw_->ends.empty() ? 0 : raw_->first, seq, size_, hash_.hex()};
  }
  // Marks are kept in rising seq order, which the binary search needs.
  auto it = std::lower_bound(marks_.begin(), marks_.end(), seq, [](const Mark& m, std::uint64_t s) { return m.seq < s; });
  if (it == marks_.end() || it->seq != seq)
    return std::unexpected(fmt::format("a commit at seq {} is not at a line the log can cut (its cut points run from seq {} to {})",
                                       seq, marks_.empty() ? 0 : marks_.front().seq,
                                       marks_.empty() ? 0 : marks_.back().seq));
  return manifest::LogEntry{first_seq().value_or(0), seq, it->end, it->state.hex()};
}

// Drops the marks a later commit can no longer use. The one at `seq` itself stays, so the log can
// be committed there again without new lines.
void Log::committed_at(std::uint64_t seq) {
  committed_ = seq;
  while (!marks_.empty() && marks_.front().seq < seq) marks_.pop_front();
}

// To be called once the rewritten file is synced and has taken the log's name. The handle has to
// go, because it still refers to the file that was replaced.
void Log::rewrite_done() {
  pending_.reset();
  if (raw_) raw_->rewritten = false;
  file_.reset();
  unsynced_ = false;
}

// Reads the file and returns its bytes with the offset at which the line of `seq` starts. A seq
// past the last line gives an empty result, not an error.
Result<std::optional<std::pair<std::string, std::uint64_t>>> Log::locate(const io::Root& root, std::uint64_t seq) const {
  using R = std::optional<std::pair<std::string, std::uint64_t>>;
  auto last = last_seq();
  if ((!last && seq != 0) || (last && seq > *last)) return R{};
  auto bytes = io::read(root, name_);
  if (!bytes) return std::unexpected(error::io(fmt::format("read {}", root.full(name_).string()), bytes.error()));
  if (raw_) {
    // Offsets from memory hold for the file only if it begins with the same bytes; extra bytes
    // after them do no harm.
    if (raw_->rewritten || bytes->size() < raw_->bytes.size() || !std::string_view(*bytes).starts_with(raw_->bytes))
      return std::unexpected(err("the file does not hold the lines the log does"));
    if (raw_->ends.empty()) return std::unexpected(err(fmt::format("seq {} is not held", seq)));
    // A line starts where the one before it ends: with first 10 and ends 30, 55 and 90, seq 12
    // starts at ends[1], which is 55.
    std::uint64_t off = seq <= raw_->first ? 0 : raw_->ends[seq - raw_->first - 1];
    return R{std::pair{std::move(*bytes), off}};
  }
  // The parsed form looks for the seq in the file itself and steps over lines that do not parse.
  std::size_t pos = 0;
  const std::string& b = *bytes;
  while (pos < b.size()) {
    std::size_t e = b.find('\n', pos);
    if (e == std::string::npos) break;
    if (auto p = qor_json::parse(std::string_view(b).substr(pos, e - pos))) {
      if (seq_of(*p) == seq) return R{std::pair{std::move(*bytes), static_cast<std::uint64_t>(pos)}};
    }
    pos = e + 1;
  }
  return std::unexpected(err(fmt::format("seq {} is not on disk", seq)));
}

// Shortens the file to `offset` and drops the lines from `seq` on, returning how many were held.
// `file_bytes` must be the content from before the cut, as the new hash is computed from it. The
// file is cut and synced first, so an error there leaves the lines in memory untouched.
Result<std::uint64_t> Log::cut(const io::Root& root, std::string_view file_bytes, std::uint64_t offset,
                               std::uint64_t seq, const io::Io& io) {
  if (kept_) return std::unexpected(err("the file does not hold what the manifest committed; it is kept as found"));
  if (auto t = io.truncate(root, name_, offset); !t) return std::unexpected(t.error());
  if (auto f = io.fsync(root, name_); !f) return std::unexpected(f.error());
  std::uint64_t dropped = 0;
  if (raw_) {
    // Keeps the lines that end at or before the offset: with ends 30, 55 and 90 and a cut at 55,
    // two stay and one is dropped.
    std::size_t keep = 0;
    while (keep < raw_->ends.size() && raw_->ends[keep] <= offset) ++keep;
    dropped = raw_->ends.size() - keep;
    raw_->ends.resize(keep);
    // The offset can lie past the bytes held, when the file has more than the log accepted; the
    // minimum keeps resize from adding zero bytes.
    raw_->bytes.resize(std::min<std::size_t>(raw_->bytes.size(), offset));
    if (keep == 0) raw_->first = 0;
  } else {
    std::size_t keep = 0;
    while (keep < entries_.size() && entry_seq(keep).value_or(0) < seq) ++keep;
    dropped = entries_.size() - keep;
    entries_.resize(keep);
    while (!marks_.empty() && marks_.back().seq >= seq) marks_.pop_back();
  }
  hash::Sha256 h;
  h.update(file_bytes.substr(0, offset));
  hash_ = h;
  size_ = offset;
  unsynced_ = false;
  tail_error_.reset();
  file_.reset();
  return dropped;
}

// Drops old lines from the front, in memory, and returns how many. The last line always stays, so
// the numbering survives: with below 40, upto 30 and last seq 50, the cut is 29 and the lines from
// 30 on are kept. An upto of 0 drops nothing.
std::uint64_t Log::compact(std::uint64_t below, std::uint64_t upto) {
  if (kept_) return 0;
  auto last = last_seq();
  std::uint64_t cut = std::min({below, upto == 0 ? 0 : upto - 1, last ? *last - 1 : 0});
  if (raw_) {
    if (raw_->ends.empty() || cut + 1 <= raw_->first || cut + 1 > *last) return 0;
    // With first 10, ends 30, 55 and 90 and a cut at 11, two lines go, 55 bytes are erased, the
    // remaining end becomes 35 and first becomes 12.
    std::size_t drop = cut + 1 - raw_->first;
    std::uint32_t start = raw_->ends[drop - 1];
    raw_->bytes.erase(0, start);
    raw_->ends.erase(raw_->ends.begin(), raw_->ends.begin() + static_cast<std::ptrdiff_t>(drop));
    for (auto& e : raw_->ends) e -= start;
    raw_->first = cut + 1;
    // Until rewrite_done() the file still has the old lines, so locate() must not apply these
    // offsets to it.
    raw_->rewritten = true;
    // A hash cannot give up its leading bytes, so it is computed afresh over what is left.
    hash_ = hash::Sha256();
    hash_.update(raw_->bytes);
    size_ = raw_->bytes.size();
    return drop;
  }
  std::string content;
  std::vector<Value> kept;
  std::uint64_t dropped = 0;
  for (auto& v : entries_) {
    if (seq_of(v).value_or(0) <= cut) { ++dropped; continue; }
    auto l = encode_line(v);
    if (l) content += *l;
    kept.push_back(std::move(v));
  }
  entries_ = std::move(kept);
  rebuild_marks(content);
  pending_ = std::move(content);
  return dropped;
}

}  // namespace qor_package::log
