// The package as a whole: creation, trash, identity, save as and export; and
// the small files the writer keeps beside a commit (session, sync, side
// writes, cache puts) and the arrangement op-log appends.
#include <fmt/core.h>

#include <cstring>
#include <limits>
#include <system_error>

#include "qor_contract/types.hpp"
#include "qor_engine_core/persistence/arr_log.hpp"
#include "qor_engine_core/persistence/writer/writer_state.hpp"
#include "qor_package/ledger_steps.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/console.hpp"
#include "qor_json/read.hpp"
#include "qor_model/document/entity_data.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/registry.hpp"
#include "writer/ops.hpp"

namespace qor_engine_core::writer {

namespace pk = qor_package::package;
namespace idn = qor_package::identity;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

namespace {

// The reason goes into the sentence and again into the `why` field, so a caller can act on it
// without taking the message text apart.
RpcError read_only_error(const std::string& why) {
  return RpcError::typed("READ_ONLY", fmt::format("The project is read-only: {}", why), Value(Object{{"why", Value(why)}}));
}

}  // namespace

// Fills 16 bytes, stamps the version and variant bits over them and prints them as 36 characters.
// The stamping comes after both ways of filling, so an id made without the random source has the
// same shape.
std::string ops::mint_id() {
  std::array<std::uint8_t, 16> b{};
  if (!qor_ffi::os::getentropy(b)) {
    // Without the random source a fresh id cannot be told apart from another
    // one; the clock and the address space stand in, never all zeros.
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The low half takes the clock, least significant byte first, and the high half takes the
    // address of the local array in the same order. Both vary less than random bytes do, so this
    // branch lowers the chance of a clash without excluding one.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(t >> (8 * i));
    auto a = reinterpret_cast<std::uintptr_t>(&b);
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(a >> (8 * i));
  }
  // Keeps the low four bits and forces the high four to 4, the version: 0xAB becomes 0x4B. The
  // next line forces the top two bits of byte 8 to binary 10, the variant: 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

namespace {

using ops::mint_id;

/// The registry inputs the writer hands to every identity call.
struct Parts {
  // The order of these three members matters: they are initialised as declared, and `ctx` is built
  // from `registry` and `probe`, so both must stand above it.
  qor_package::registry::Registry registry;
  idn::OsProbe probe;
  idn::Ctx ctx;
  explicit Parts(const IdentityConfig& c)
      : registry(qor_package::registry::Registry::at(c.registry_dir)), ctx{registry, probe, mint_id} {
    probe.guard = std::make_shared<const qor_guard::path::LivePathGuard>(c.guard);
  }
};

// The message of the generic category for an errno value. It serves both to recognise a failure in
// `errno_word` and to word the injected one in `reidentify`, so the two match.
std::string system_text(int err) {
  std::string t = std::error_code(err, std::generic_category()).message();
  return t;
}

/// "ENOSPC", "EROFS", "EACCES" or "io" by the failure's text.
std::string errno_word(const std::string& text) {
  // Searches the failure's text for the system's own wording, since the number is no longer at
  // hand here. On Linux, a text that contains "No space left on device" gives ENOSPC. A text with
  // none of the three messages, such as "the reserved id is not a uuid", gives "io".
  if (text.find(system_text(ENOSPC)) != std::string::npos) return "ENOSPC";
  if (text.find(system_text(EROFS)) != std::string::npos) return "EROFS";
  if (text.find(system_text(EACCES)) != std::string::npos) return "EACCES";
  return "io";
}

}  // namespace

// Checks a relative path of plain names joined by "/". "a/b" passes; "/a", "a//b", "a/" and
// "a/../b" do not, because of the leading slash, the empty parts and the step upwards. `cache_put`
// relies on this before the key is used to write a file.
bool cache_key_ok(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    auto end = key.find('/', start);
    // When no further slash exists the rest of the key is the last part. It is checked like the
    // others before the function returns true, which is why a trailing slash fails: its last part
    // is empty.
    auto part = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Gives a newly created package its identity. Without a configured registry nothing can vouch for
// the id, so it comes back as Unverified with NoRegistry as the reason, and creation still
// succeeds.
idn::Identity Writer::register_minted(const fs::path& path, const std::string& id) {
  if (!config_.identity) {
    idn::Identity i{id};
    i.state = idn::IdentityState::Unverified;
    i.why = idn::Why::NoRegistry;
    return i;
  }
  Parts parts(*config_.identity);
  return idn::register_(parts.ctx, path, id);
}

namespace ops {

std::string named_path(const qor_package::PackageError& e, const std::string& fallback) {
  // Missing and Corrupt are the two errors read here for a path of their own. Other kinds get the
  // path the caller was trying to read.
  if (const auto* mi = e.get<qor_package::error::Missing>()) return mi->path;
  if (const auto* c = e.get<qor_package::error::Corrupt>()) return c->path;
  return fallback;
}

std::expected<Value, std::pair<std::string, std::string>> journal_document(std::string_view id,
                                                                           const std::string& read_from,
                                                                           std::string_view bytes) {
  // The decoder is given the path the document has inside the package, while the failure below
  // names `read_from`, the journal copy that the bytes came from.
  auto doc = qor_model::arrangement::decode_document(pk::arrangement_doc(pk::dir_of(id)), bytes, id);
  if (doc) return std::move(*doc);
  return std::unexpected(std::make_pair(
      read_from, fmt::format("the journal document {} does not decode (ADR 0002 A2): {}", read_from, doc.error().text())));
}

std::expected<std::pair<JsonPtr, arr_ops::Live>, std::string> journal_live(const JsonPtr& doc, std::string_view bytes) {
  // The largest 64-bit value is passed as the sequence bound, so no line can lie beyond it and the
  // log is rebuilt to its end.
  auto r = arr_log::rebuild_at(doc, arr_log::lines_of(bytes), std::numeric_limits<std::uint64_t>::max(),
                               arr_log::batch_fields_allowed(qor_package::ledger::kFormatFloor));
  if (!r) return std::unexpected(r.error().text());
  return std::make_pair(std::move(r->doc), std::move(r->live));
}

// Walks back from the end of the log, so earlier lines are not parsed. For a log with seq 4, then
// seq 7, then two line feeds, it steps over both line feeds, finds the one after the first line
// and returns 7.
std::uint64_t last_line_seq(std::string_view bytes) {
  std::size_t end = bytes.size();
  for (;;) {
    while (end > 0 && bytes[end - 1] == '\n') --end;
    if (end == 0) return 0;
    const auto from = bytes.rfind('\n', end - 1);
    const auto begin = from == std::string_view::npos ? 0 : from + 1;
    auto line = bytes.substr(begin, end - begin);
    if (!line.empty()) {
      auto v = qor_json::parse(line);
      // A torn last line answers 0 here; the search does not go back to the line before it.
      if (!v || !v->is_object()) return 0;
      const auto* seq = v->find("seq");
      const auto n = seq ? seq->get_u64() : std::nullopt;
      return n.value_or(0);
    }
    end = begin;
  }
}

namespace {

// Decides what a failed re-identification left on disk by reading project.json again. Failed is
// answered when the file can be read and still holds the old id, which shows that the new document
// did not replace it. Everything else is Uncertain, since a commit can report an error after its
// files have landed.
idn::ReidentifyOutcome after_failed_reidentify(Writer& w, const std::string& old_id, const std::string& failure) {
  const std::string word = errno_word(failure);
  auto* p = w.package();
  if (!p) return idn::Uncertain{word};
  // Takes back the mark that `reidentify` set before its commit, so that a later commit of this
  // package does not carry it.
  p->clear_copied_from();
  auto root = qor_package::io::Root::open(p->root());
  if (!root) return idn::Uncertain{word};
  auto bytes = qor_package::io::read(*root, "project.json");
  if (!bytes) return idn::Uncertain{word};
  auto v = qor_json::parse(*bytes);
  if (!v) return idn::Uncertain{word};
  const auto* id = v->find("id");
  if (id && id->is_string() && *id->get_string() == old_id) return idn::Failed{word};
  return idn::Uncertain{word};
}

/// Commits the document under the reserved id; the identity that came of it
/// and, on success, the new document.
std::pair<idn::Identity, std::shared_ptr<const qor_model::types::Project>> reidentify(
    Writer& w, Parts& parts, const idn::Reservation& r, const std::shared_ptr<const qor_model::types::Project>& doc,
    std::uint64_t seq, StaleMap stale, const arrangements::SnapshotPtr& arrs, std::optional<Committed>* landed = nullptr) {
  // Stays empty while nothing has gone wrong. A bad reserved id, an injected fault or a refused
  // commit each put their text here, and the value alone picks between the success and failure
  // endings below.
  std::optional<std::string> failure;
  std::shared_ptr<const qor_model::types::Project> next;
  auto id = qor_model::uuid::Uuid::parse(r.new_id);
  if (!id) failure = "the reserved id is not a uuid";
  else if (kLabHooks && w.faults().reidentify_errno) failure = system_text(*w.faults().reidentify_errno);
  else {
    // The project is shared and const, so the new id goes into a copy. The caller's document keeps
    // the old id if the commit fails.
    auto copy = std::make_shared<qor_model::types::Project>(*doc);
    copy->id = *id;
    next = copy;
    // The mark has to be set before the commit so that the commit can take it along;
    // `after_failed_reidentify` clears it again on failure.
    if (auto* p = w.package()) p->set_copied_from(r.old_id);
    auto c = w.commit_with(next, seq, std::move(stale), arrs);
    if (!c) failure = c.error();
    else if (landed) *landed = *c;
  }
  // The reservation is closed through `finish` on both endings: with Written here, or below with
  // what the disk shows. Leaving without that call would leave the reservation open.
  if (!failure) return {idn::finish(parts.ctx, r, idn::Written{}), next};
  auto outcome = after_failed_reidentify(w, r.old_id, *failure);
  auto identity = idn::finish(parts.ctx, r, outcome);
  // Marks the whole package as failed, which `open_identity` and `resolve_identity` both check
  // before they go on. The null project returned next tells the caller to keep its old document.
  w.pkg().failed = fmt::format("identity {}", idn::state_name(identity.state));
  return {identity, nullptr};
}

}  // namespace

// Runs after the document is decoded and can change three things of the caller's: the project,
// when a new id was committed, the mode, when writing must stop, and the notices. Without a
// configured registry it touches none of them.
idn::Identity open_identity(Writer& w, const fs::path& path, qor_model::journal::Document& document, OpenedMode& mode,
                            std::vector<Value>& notices, const arrangements::SnapshotPtr& arrs) {
  const std::string id = document.project->id.str();
  if (!w.config().identity) return idn::Identity::unregistered(id);
  Parts parts(*w.config().identity);
  // Writing counts as possible when the mode allows it and no earlier step has failed the package;
  // the registry is told so before it chooses between an identity and a reservation.
  const bool may_write = mode.writable() && !w.pkg().failed;
  auto got = idn::open(parts.ctx, path, id, may_write);
  idn::Identity identity;
  if (auto* r = std::get_if<idn::Reservation>(&got)) {
    // Set just for the commit that `reidentify` makes and cleared right after it, so that no later
    // commit applies the same cut to the history.
    w.pkg().pending_horizon = document.history.horizon_cut(document.seq, qor_model::journal::kHorizonKeep);
    auto [i, next] = reidentify(w, parts, *r, document.project, document.seq, {}, arrs);
    w.pkg().pending_horizon.reset();
    identity = std::move(i);
    // A null `next` means the commit failed. `reidentify` has then filled `failed`, so the
    // read-only mode below can take its reason from there.
    if (next) document.project = next;
    else mode = {OpenedMode::Kind::ReadOnly, std::string(*w.pkg().failed)};
  } else {
    identity = std::get<idn::Identity>(std::move(got));
    // A duplicate or busy identity turns a writable open into a read-only one. The test on mode
    // and `failed` keeps an earlier reason from being overwritten by this one.
    if (mode.writable() && !w.pkg().failed &&
        (identity.state == idn::IdentityState::Duplicate || identity.state == idn::IdentityState::Busy)) {
      auto reason = fmt::format("identity {}", idn::state_name(identity.state));
      mode = {OpenedMode::Kind::ReadOnly, reason};
      w.pkg().failed = reason;
    }
  }
  if (auto n = identity_notice(identity)) {
    // A failed re-identification is reported together with the details of the refusal that caused
    // it. The pending tail is dropped as well, since the package is now read-only.
    if (n->find("kind") && *n->find("kind")->get_string() == "reidentifyFailed") {
      *n = refusal_fields(std::move(*n), w.pkg().last_refusal);
      w.pkg().pending_tail.reset();
    }
    notices.push_back(std::move(*n));
  }
  return identity;
}

// Answers each request with one receipt under its ticket. The registry either settles the identity
// outright, which needs no commit, or hands back a reservation, and then the document is committed
// under the new id as in an open.
void resolve_identity(Writer& w, msg::ResolveIdentity& m) {
  auto answer = [&](std::expected<Resolved, OpenError> r) { w.post(rc::IdentityResolved{std::move(r), m.ticket}); };
  auto ro = [&](const std::string& why) {
    answer(std::unexpected(OpenError{fmt::format("The project is read-only: {}", why), Value(Object{{"why", Value(why)}}),
                                     "READ_ONLY"}));
  };
  // The stored failure is tested before the general check so that the caller gets the particular
  // reason and not just the general text.
  if (w.pkg().failed) return ro(*w.pkg().failed);
  if (!w.takes_writes()) return ro(std::string(kNoWrites));
  const std::string id = m.document ? m.document->id.str() : std::string();
  if (!w.config().identity) return answer(Resolved{idn::Identity::unregistered(id), nullptr, std::nullopt, std::nullopt});
  Parts parts(*w.config().identity);
  // The state the control side holds is the registry's to judge again.
  auto got = idn::resolve(parts.ctx, w.package()->root(), id, m.state, m.keep);
  if (!got) {
    const std::string state(idn::state_name(m.state));
    // The two refusals have separate codes because the caller's choices differ: a settled identity
    // needs nothing more, while an unknown volume can still be resolved by asking again with
    // `keep` false.
    if (got.error() == idn::ResolveRefusal::Settled)
      return answer(std::unexpected(OpenError{fmt::format("The project's identity is {}: nothing to resolve", state),
                                              Value(Object{{"state", Value(state)}}), "IDENTITY_SETTLED"}));
    return answer(std::unexpected(OpenError{
        "This disk cannot be identified: the project cannot be confirmed as the original (keep: false gives it a fresh id)",
        Value(Object{{"state", Value(state)}, {"why", Value("volumeUnknown")}}), "IDENTITY_VOLUME_UNKNOWN"}));
  }
  if (auto* i = std::get_if<idn::Identity>(&*got)) return answer(Resolved{std::move(*i), nullptr, std::nullopt, std::nullopt});
  // Filled by `reidentify` when its commit succeeds and empty otherwise, so the receipt can tell
  // control what was committed along with the new identity.
  std::optional<Committed> landed;
  auto [identity, next] = reidentify(w, parts, std::get<idn::Reservation>(*got), m.document, m.seq, std::move(m.stale),
                                     m.arrangements, &landed);
  // The refusal moves into this answer and is cleared from the package state, so a later answer
  // does not report it a second time.
  std::optional<Refused> refused = w.pkg().last_refusal;
  w.pkg().last_refusal.reset();
  answer(Resolved{std::move(identity), std::move(next), std::move(refused), std::move(landed)});
}

void empty_trash(Writer& w, msg::EmptyTrash& m) {
  if (!w.takes_writes()) return w.post(rc::TrashEmptied{std::unexpected(std::string(kNoWrites)), m.ticket});
  auto r = w.package()->empty_trash();
  if (!r) return w.post(rc::TrashEmptied{std::unexpected(r.error().message()), m.ticket});
  // The receipt carries the number of entries in the first half of the result, not the entries
  // themselves, and passes the second half on unchanged.
  w.post(rc::TrashEmptied{std::make_pair(static_cast<std::uint64_t>(r->first.size()), r->second), m.ticket});
}

// The temporary file is removed before it is written, which clears what an earlier interrupted or
// failed write left behind. The target is replaced by the rename alone, so a failure before that
// point leaves the previous file as it was.
std::expected<void, std::string> write_cache_file(const pk::Package& p, std::string_view name, std::string_view tmp,
                                                  std::string_view bytes) {
  // Beneath the package folder, each component looked up without following a
  // link: a linked .cache never sends the file outside the package.
  auto root = qor_package::io::Root::open(p.root());
  if (!root) return std::unexpected(root.error().message());
  qor_package::io::Io io;
  const std::string t = fmt::format(".cache/{}", tmp), f = fmt::format(".cache/{}", name);
  if (auto ok = io.mkdir_all(*root, ".cache"); !ok) return std::unexpected(ok.error().message());
  (void)io.remove(*root, t);
  if (auto ok = io.write_new(*root, t, bytes); !ok) return std::unexpected(ok.error().message());
  // A failed rename takes its temporary file away again. The error returned is that of the rename;
  // the result of the cleanup is ignored.
  if (auto ok = io.rename(*root, t, f); !ok) {
    (void)io.remove(*root, t);
    return std::unexpected(ok.error().message());
  }
  return {};
}

// A failure is printed and goes no further: there is no receipt, and the package is not marked as
// failed, so losing the session file does not stop the song from being saved.
void save_session(Writer& w, msg::SaveSession& m) {
  if (!w.takes_writes() || !m.bytes) return;
  if (auto ok = write_cache_file(*w.package(), "session.json", ".session.json.tmp", *m.bytes); !ok)
    qor_ffi::console::err("qor-core: writer: session.json: {}", ok.error());
}

void save_sync(Writer& w, msg::SaveSync& m) {
  if (!w.takes_writes() || !m.bytes) return;
  if (auto ok = write_cache_file(*w.package(), "sync.json", ".sync.json.tmp", *m.bytes); !ok)
    qor_ffi::console::err("qor-core: writer: sync.json: {}", ok.error());
}

// Changes the side files in memory and writes nothing to disk here. The new bytes, their hash and
// the staged id wait in the package state, and the receipt hands the same hash and bytes back to
// control.
void side_write(Writer& w, msg::SideWrite& m) {
  auto answer = [&](std::expected<std::optional<std::string>, RpcError> r, Bytes bytes = nullptr) {
    w.post(rc::SideWritten{m.name, std::move(r), m.staged, std::move(bytes)});
  };
  if (!w.takes_writes()) return answer(std::unexpected(read_only_error(std::string(kNoWrites))));
  auto& s = w.pkg();
  auto next = side::file_bytes(m.op, m.name, s.side_files);
  // The result has two layers: an error means that the operation was refused, and an empty
  // optional inside a good result means that the file is to be removed.
  if (!next) return answer(std::unexpected(std::move(next.error())));
  std::optional<std::string> current;
  // Uses the remembered hash when there is one; otherwise it hashes the held bytes once and
  // remembers the result. A file in neither map does not exist, and `current` stays empty.
  if (auto it = s.side_hashes.find(m.name); it != s.side_hashes.end()) current = it->second;
  else if (auto f = s.side_files.find(m.name); f != s.side_files.end()) {
    current = qor_package::hash::sha256(f->second);
    s.side_hashes.insert_or_assign(m.name, *current);
  }
  auto shown = [](const std::optional<std::string>& h) { return h ? fmt::format("Some(\"{}\")", *h) : std::string("None"); };
  std::optional<std::string> expected;
  bool conflict = false;
  // Absent demands that no file is there, and Sha demands that the file has exactly that hash, so
  // a missing file conflicts too. Any other precondition lets the write through. The test comes
  // before the first change to the contents, so a refused write leaves them alone.
  if (std::holds_alternative<SidePre::Absent>(m.pre.v)) conflict = current.has_value();
  else if (const auto* sha = std::get_if<SidePre::Sha>(&m.pre.v)) {
    expected = sha->sha;
    conflict = !current || *current != sha->sha;
  }
  if (conflict)
    return answer(std::unexpected(RpcError::typed("SIDE_CONFLICT",
                                                  fmt::format("{} holds {}, not {}", m.name, shown(current), shown(expected)),
                                                  Value(Object{{"sha", current ? Value(*current) : Value()}}))));
  std::optional<std::string> hash;
  Bytes bytes;
  if (!*next) {
    s.side_files.erase(m.name);
    s.side_hashes.erase(m.name);
  } else {
    // The hash and the shared copy must be taken before the text is moved into `side_files`,
    // because the move leaves the source without its contents. Both maps change together, so a
    // remembered hash belongs to the bytes beside it.
    hash = qor_package::hash::sha256(**next);
    bytes = std::make_shared<const std::string>(**next);
    s.side_files.insert_or_assign(m.name, std::move(**next));
    s.side_hashes.insert_or_assign(m.name, *hash);
  }
  // Reached after the change has been applied, so refused writes leave no staged id behind.
  s.staged_side_ids.push_back(m.staged);
  answer(std::move(hash), std::move(bytes));
}

// Checks the key, then the value, and stores the bytes that the check produced, not the caller's
// own form. `write_cache` returns nothing, so a good receipt says that the input was accepted, not
// that a file reached the disk.
void cache_put(Writer& w, msg::CachePut& m) {
  if (!cache_key_ok(m.key))
    return w.post(rc::CachePut{std::unexpected(RpcError::invalid_params(fmt::format("/key: not a cache key: {}", m.key))),
                               m.ticket});
  auto checked = qor_model::entity_data::check_value(m.value);
  if (!checked) {
    const auto& e = checked.error();
    RpcError err = e.code() == qor_model::error::Code::InvalidParams
                       ? RpcError::invalid_params(e.text())
                       : RpcError::typed(e.code_word(), e.text(), e.details());
    return w.post(rc::CachePut{std::unexpected(std::move(err)), m.ticket});
  }
  side_ops::write_cache(w, m.key, std::make_shared<const std::string>(checked->bytes));
  w.post(rc::CachePut{{}, m.ticket});
}

void append_arrangement(Writer& w, msg::AppendArrangement& m) {
  // A tail still pending has to go in first, or this line would be written ahead of earlier ones.
  // If it cannot land, the append is given up here.
  if (!w.land_pending_tail()) return;
  if (!w.takes_writes()) return;
  const std::string path = pk::arrangement_log(m.folder);
  auto seq = w.package()->append(path, std::move(m.line));
  if (!seq) return w.fail("appendArrangement", seq.error().message());
  // The log hands out the number and control has predicted it. If control expects 12 and the line
  // takes 13, the two no longer agree on the log, so the writer is failed although the append
  // itself worked.
  if (*seq != m.expected)
    w.fail("appendArrangement", fmt::format("{}: the line took seq {}, control's head is {}", path, *seq, m.expected));
}

// Runs one job in a fixed order: journals brought back, arrangements sent to the journal, then one
// added. The first error ends the job, and steps already done are not undone.
void arrangement(Writer& w, msg::Arrangement& m) {
  auto answer = [&](std::expected<ArrDone, ArrFail> r) {
    // Only a WriteFailure also fails the writer. The other kinds, such as Busy or MissingBlob,
    // refuse this job and leave the package writable.
    if (!r && r.error().kind == ArrFail::Kind::WriteFailure) w.fail("arrangement", r.error().text);
    w.post(rc::ArrangementDone{std::move(r), m.ticket});
  };
  using K = ArrFail::Kind;
  if (kLabHooks && w.faults().arrangement_gate && !w.faults().arrangement_gate->take()) w.faults().arrangement_gate.reset();
  // The job is claimed before it runs: a job the control gave up on first is
  // not carried out, so that nothing is left in the package that no document
  // lists (its late answer names it); once claimed, the control waits for it.
  if (m.job.cancel && m.job.cancel->exchange(true, std::memory_order_acq_rel))
    return w.post(rc::ArrangementDone{std::unexpected(ArrFail{K::Busy, "the arrangement job was abandoned before it ran", {}}), m.ticket});
  if (kLabHooks && w.faults().arrangement_job_fault) return answer(std::unexpected(ArrFail{K::WriteFailure, "injected: a journal put failed", {}}));
  if (!w.takes_writes()) return answer(std::unexpected(ArrFail{K::ReadOnly, std::string(kNoWrites), {}}));
  auto& p = *w.package();
  ArrDone done;
  // Each journal pair is read, decoded and rebuilt in memory before the folder is restored, so a
  // journal that does not decode or rebuild puts nothing back into the package.
  for (const auto& b : m.job.bring_back) {
    auto doc = qor_model::types::BlobRef::parse_ext(b.doc_journal, "intent-data", "json");
    if (!doc) return answer(std::unexpected(ArrFail{K::MissingBlob, b.doc_journal, {}}));
    auto pair = p.read_arrangement_journal(pk::ArrangementJournal{b.doc_journal, b.log_journal});
    if (!pair) return answer(std::unexpected(ArrFail{K::MissingBlob, named_path(pair.error(), b.doc_journal), {}}));
    auto decoded = journal_document(b.id, b.doc_journal, pair->first);
    if (!decoded)
      return answer(std::unexpected(ArrFail{K::MissingBlobRef, std::move(decoded.error().second), b.doc_journal}));
    auto rebuilt = journal_live(std::make_shared<const Value>(std::move(*decoded)), pair->second);
    if (!rebuilt)
      return answer(std::unexpected(ArrFail{K::MissingBlobRef,
                                            fmt::format("the journal log {} does not rebuild: {}", b.log_journal, rebuilt.error()),
                                            b.log_journal}));
    auto restored = p.restore_arrangement_log(b.id, pk::ArrangementJournal{b.doc_journal, b.log_journal});
    if (!restored) {
      const auto& e = restored.error();
      if (const auto* mi = e.get<qor_package::error::Missing>()) return answer(std::unexpected(ArrFail{K::MissingBlob, mi->path, {}}));
      if (const auto* c = e.get<qor_package::error::Corrupt>()) return answer(std::unexpected(ArrFail{K::MissingBlob, c->path, {}}));
      if (e.is<qor_package::error::InUse>()) return answer(std::unexpected(ArrFail{K::FolderExists, e.message(), {}}));
      return answer(std::unexpected(ArrFail{K::WriteFailure, e.message(), {}}));
    }
    // The folder now exists but no committed document lists it yet, so it is recorded here, as an
    // added arrangement is further down.
    w.pkg().unlisted_adds.insert(*restored);
    const auto* l = p.log(pk::arrangement_log(*restored));
    // A restored log that is absent or has no last sequence counts as 0.
    done.docs.insert_or_assign(b.id, std::make_pair(std::move(rebuilt->first), l ? l->last_seq().value_or(0) : 0));
    done.live.insert_or_assign(b.id, std::move(rebuilt->second));
  }
  auto journal = [&](const std::string& id, const Value& doc, std::uint64_t seq) -> std::optional<ArrFail> {
    w.pkg().unlisted_adds.erase(pk::dir_of(id));  // on its way out
    auto j = p.journal_arrangement(pk::dir_of(id), doc, seq);
    if (!j) {
      const auto& e = j.error();
      if (e.is<qor_package::error::ReadOnly>()) return ArrFail{K::ReadOnly, e.message(), {}};
      // Busy is recognised by the wording of the log error. If that wording changes, the same
      // condition falls through to WriteFailure, and `answer` then fails the writer over something
      // that was meant as a refusal.
      if (e.is<qor_package::error::Log>() && e.message().find("compaction is pending") != std::string::npos)
        return ArrFail{K::Busy, e.message(), {}};
      return ArrFail{K::WriteFailure, e.message(), {}};
    }
    // Both references must parse, the document as json and the log as jsonl, before the pair is
    // recorded. `done.journals` therefore holds no entry with half a journal.
    auto d = qor_model::types::BlobRef::parse_ext(j->doc_blob, "intent-data", "json");
    if (!d) return ArrFail{K::WriteFailure, fmt::format("the journal put {}", j->doc_blob), {}};
    auto lg = qor_model::types::BlobRef::parse_ext(j->log_blob, "intent-data", "jsonl");
    if (!lg) return ArrFail{K::WriteFailure, fmt::format("the journal put {}", j->log_blob), {}};
    done.journals.insert_or_assign(id, qor_model::arrangement::Journal{*d, *lg});
    return std::nullopt;
  };
  // Documents held in memory take their JSON form before anything is journaled.
  std::vector<Value> held;
  // `held` gets one value for each entry and in the same order, because the later loop pairs the
  // two lists by index. A missing document ends the job here, before any arrangement has been
  // journaled.
  for (const auto& j : m.job.journal_held) {
    if (!j.doc)
      return answer(std::unexpected(
          ArrFail{K::Invalid, fmt::format("the arrangement {}'s document: missing", qor_package::error::quoted(j.id)), {}}));
    held.push_back(qor_contract::types::to_value(*j.doc));
  }
  for (const auto& j : m.job.journal_stored) {
    if (!j.doc) return answer(std::unexpected(ArrFail{K::Invalid, fmt::format("the arrangement {}'s document: missing", qor_package::error::quoted(j.id)), {}}));
    if (auto f = journal(j.id, *j.doc, j.seq)) return answer(std::unexpected(std::move(*f)));
  }
  for (std::size_t i = 0; i < held.size(); ++i)
    if (auto f = journal(m.job.journal_held[i].id, held[i], m.job.journal_held[i].seq))
      return answer(std::unexpected(std::move(*f)));
  if (m.job.add) {
    if (!m.job.add->doc) return answer(std::unexpected(ArrFail{K::Invalid, "an added arrangement without its document", {}}));
    auto ref = side_ops::put_add(w, m.job.add->id, *m.job.add->doc);
    if (!ref) return answer(std::unexpected(std::move(ref.error())));
    // Recorded after the document has been stored, so a failed put leaves no entry for a folder
    // that was not written.
    w.pkg().unlisted_adds.insert(pk::dir_of(m.job.add->id));
    done.added = *ref;
  }
  answer(std::move(done));
}

}  // namespace ops

// Checks the document and the plugin states first, then makes the package, and registers the
// identity last, so a creation that fails on the way leaves no registration for its id.
OpenResult Writer::create(msg::Create& m) {
  pkg_.last_refusal.reset();
  // Raises the format floor to the highest that the first entries ask for and never lowers it.
  // This happens before the package is created, since those entries are written into it.
  for (const auto& e : m.entries)
    if (e) pkg_.format_floor = std::max(pkg_.format_floor, e->lazy_floor());
  auto create_error = [](std::string text) { return OpenError{std::move(text), Value::object(), "PROJECT_CREATE_FAILED"}; };
  if (!m.document) return std::unexpected(create_error("no document to create"));
  auto t = truth(m.document, {}, *arrangements::empty_snapshot());
  if (!t) return std::unexpected(create_error(t.error().message));
  // Each state must land where the document names it.
  std::vector<std::string_view> states;
  for (const auto& b : m.blobs) {
    const std::string_view bytes = b.bytes ? std::string_view(*b.bytes) : std::string_view();
    // The expected path is worked out from the bytes themselves, and null bytes are hashed as an
    // empty state. A mismatch stops the creation before anything is written, as the document would
    // otherwise name a file that is not there.
    if (const auto at = fmt::format("plugin-state/{}.bin", qor_package::hash::sha256(bytes)); at != b.path)
      return std::unexpected(create_error(fmt::format("a plugin state hashed to {}, not {}", at, b.path)));
    // These are views into the message's own bytes, not copies, so `m.blobs` must stay untouched
    // until `create` has returned.
    states.push_back(bytes);
  }
  if (config_.identity) remember_copy_target(config_.identity->registry_dir, m.path);
  // The document already holds the first entries: their lines go into the
  // journal before the first commit, which then lists them, so that no
  // generation pairs the document with a journal that replays them again.
  std::optional<std::string> append_failed;
  auto first_lines = [&](pk::Package& p) -> qor_package::Result<void> {
    for (const auto& e : m.entries) {
      if (!e) continue;
      if (auto ok = append_line(p, *e, false); !ok) {
        // The plain text is kept outside the callback because the package error wraps it. It also
        // tells the code after `create` that the append was what failed, which is reported through
        // `fail` as well.
        append_failed = ok.error();
        return std::unexpected(qor_package::PackageError{qor_package::error::Log{std::string(kJournal), ok.error()}});
      }
    }
    return {};
  };
  auto made = pk::Package::create(m.path, options(), *t, states, first_lines);
  if (!made && append_failed) {
    fail("append", *append_failed);
    return std::unexpected(create_error(*append_failed));
  }
  if (!made) return std::unexpected(ops::package_error(made.error()));
  pkg_.package.emplace(std::move(*made));
  if (pkg_.failed) return std::unexpected(create_error(*pkg_.failed));
  std::optional<Committed> second;
  if (m.second_commit != 0) {
    // It lists what the first one lists now, and is still written: the
    // package has a previous generation to fall back to, as every package
    // committed twice has.
    pkg_.new_generation = true;
    auto c = commit_classified(m.document, m.second_commit, {}, arrangements::empty_snapshot(), true);
    if (!c) return std::unexpected(create_error(fail_text(c.error())));
    second = *c;
  }
  auto opened = std::make_shared<Opened>();
  opened->identity = register_minted(pkg_.package->root(), m.document->id.str());
  // The first entries are recorded as already logged, since their lines are in the journal and the
  // document holds their effect. Null entries are skipped here as they were when the lines were
  // written.
  for (const auto& e : m.entries)
    if (e) opened->document.history.record_logged(e);
  opened->document.history.settle_redo_gap();
  opened->document.project = m.document;
  // The document stands at its last entry: entries numbered 1 to 3 give 3. With no entries, or a
  // null one at the end, it starts at 0.
  opened->document.seq = m.entries.empty() || !m.entries.back() ? 0 : m.entries.back()->seq;
  opened->path = pkg_.package->root();
  opened->generation = pkg_.package->manifest().generation;
  // The committed position comes from the manifest, not from the entries, so it states what the
  // package lists. Without a journal in the manifest the field keeps its default.
  if (auto it = pkg_.package->manifest().logs.find(std::string(kJournal)); it != pkg_.package->manifest().logs.end())
    opened->committed_seq = it->second.last_seq;
  opened->data_sizes = data_sizes(pkg_.package->manifest().files);
  for (const auto& [f, e] : pkg_.package->manifest().files) {
    opened->files.push_back(f);
    opened->present.insert(f);
  }
  for (const auto& [l, e] : pkg_.package->manifest().logs) opened->logs.push_back(l);
  return opened;
}

}  // namespace qor_engine_core::writer
