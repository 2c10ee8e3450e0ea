// The recording requests: their parameters, the answers given at once, the
// checks made before anything is queued, and the check of an output folder.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>

#include "qor_engine_core/base/params.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/utf8.hpp"
#include "qor_guard/path.hpp"
#include "rec.hpp"

namespace qor_engine_core::recording {

namespace {

using qor_json::Object;
namespace sf = qor_engine_core::facade;

// A mark from a client is dropped when it comes sooner than this after that client's last sent
// mark.
constexpr auto kMarkGap = std::chrono::milliseconds(5);
// Floor of the free space asked for a take, 1 GiB (1073741824 bytes), however small the take's
// format makes the estimate in bytes_needed.
constexpr std::uint64_t kMinNeed = 1ull << 30;
// Names must match exactly as fs_type_name gives them; a type not listed here is refused, so a new
// local filesystem has to be added before takes can go on it.
constexpr std::array<std::string_view, 7> kLocalFs = {"hfs", "xfs", "apfs", "ext4", "btrfs", "tmpfs", "overlay"};

// Byte by byte. The cast to unsigned char is needed because tolower is undefined for negative
// values, which the bytes of non-ASCII text can be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Stays true while a take is ending, unlike holds_recorder, which turns false once a stop has
// begun or the final chunk has been told. Device switches are judged by this wider test.
bool recording(const Rec& rec) { return rec.take.has_value(); }

// A missing value, a non-number and a number held as a double all give nothing, so a host time is
// never taken from a rounded value.
std::optional<std::int64_t> host_time_of(const Value& params) {
  const Value* v = sf::param(params, "boundaryHostTimeNs");
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const auto n = v->as_number();
  if (n.rep == qor_json::NumberRep::F64) return std::nullopt;
  return v->get_i64();
}

// Answers success whether or not a mark was sent: a mark outside a take, after its stop began, too
// close to the last one or behind waiting capture commands is dropped silently.
Result mark(Rec& rec, const Value& params, std::uint64_t client) {
  const auto t = host_time_of(params);
  const auto now = Clock::now();
  auto last =
      std::find_if(rec.last_mark.begin(), rec.last_mark.end(), [&](const auto& p) { return p.first == client; });
  const bool spaced = last == rec.last_mark.end() || now - last->second >= kMarkGap;
  // A mark goes straight to the capture thread, so it is sent only while cap_out is empty;
  // otherwise it would overtake the commands held there.
  if (recording(rec) && !rec.take->stop_began && spaced && rec.cap_out.empty() && rec.capture) {
    // A mark without a usable host time carries -1 in its place.
    cap_thread::Command c = cap_thread::command::Mark{0, t.value_or(-1)};
    // The client's time moves only when the command was really sent, so a mark lost to a full
    // channel does not hold back the next one for the gap.
    if (rec.capture->send(c) == qor_ffi::chan::SendResult::Sent) {
      if (last == rec.last_mark.end()) {
        rec.last_mark.emplace_back(client, now);
      } else {
        last->second = now;
      }
    }
  }
  return sf::success(true);
}

// Reads exactly the 16 characters that token_text writes, in either letter case: 1 is
// "0000000000000001", and plain "1" is refused. Four bits are shifted in per digit, so 16 digits
// fill the 64 bits without overflow.
std::optional<std::uint64_t> parse_token(std::string_view s) {
  if (s.size() != 16) return std::nullopt;
  std::size_t i = s.front() == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  return v;
}

// Hands a take's entry in rec.clients to the calling client. A token that does not parse and one
// that is not listed get the same TAKE_UNKNOWN answer. takeOpen tells whether the token is that of
// the current take; an entry can be adopted when it is not.
Result adopt(Rec& rec, const Value& params, std::uint64_t client) {
  auto token = sf::p_str(params, "takeToken", "");
  if (!token) return std::unexpected(token.error());
  const auto n = parse_token(*token);
  auto it = n ? std::find_if(rec.clients.begin(), rec.clients.end(), [&](const auto& p) { return p.first == *n; })
              : rec.clients.end();
  if (it == rec.clients.end()) {
    return std::unexpected(RpcError::typed("TAKE_UNKNOWN", "No take with that takeToken can be adopted",
                                           Value(Object{{"takeToken", Value(*token)}})));
  }
  it->second = client;
  const bool open = rec.take && rec.take->token == *n;
  return Value(Object{{"success", Value(true)}, {"takeToken", Value(*token)}, {"takeOpen", Value(open)}});
}

// With no open device the answer has the same four fields at rest values and active false, so a
// client can poll without handling an error.
Value level_of(const Rec& rec) {
  if (!rec.open) {
    return Value(Object{
        {"peakDb", Value(-120.0)}, {"peakLinear", Value(0.0)}, {"clipped", Value(false)}, {"active", Value(false)}});
  }
  const auto l = rec.open->view.level();
  return Value(Object{{"peakDb", Value(l.db)},
                      {"peakLinear", Value(static_cast<double>(l.peak))},
                      {"clipped", Value(l.clipped)},
                      {"active", Value(l.running)}});
}

// A call without a reply counts as client 0. Read this before the reply is moved out of the call,
// or the number is lost.
std::uint64_t client_of(const Call& c) { return c.reply ? c.reply->client_number() : 0; }

// An operation that waits for the device side: its reply goes with it.
Result queue(Rec& rec, Cx& cx, Call& c, Kind what) {
  // Refused before the reply is touched, so the call still holds it and the error can be answered.
  // At kMaxOps (512) waiting operations the next one is told to retry.
  if (rec.ops.size() >= kMaxOps) return std::unexpected(busy("Input device requests are queued"));
  // client_of runs here, ahead of the move of the reply on the next line; swapping the two would
  // record client 0.
  Op op{std::move(what), std::nullopt, client_of(c), Clock::now(), {}};
  if (c.reply) op.reply.emplace(std::move(*std::exchange(c.reply, std::nullopt)));
  rec.ops.push_back(std::move(op));
  // Pumped at once, so an operation that has nothing ahead of it need not wait for a later tick.
  // The empty value returned afterwards is not the operation's answer; that goes through the reply
  // now held in the op.
  pump(rec, cx);
  return Value();
}

}  // namespace

// Checked before anything is queued; the start waits for the device side.
Result start_recording(Rec& rec, Cx& cx, Call& c) {
  // Parameters are read first, so a malformed call gets its parameter error even when the recorder
  // is faulted or busy. After that a fault comes before an active take, and an active take before
  // unfinished recovery.
  const Value& params = c.params;
  auto device = sf::p_str(params, "deviceId", "");
  if (!device) return std::unexpected(device.error());
  auto out = sf::p_str(params, "outputDir", "");
  if (!out) return std::unexpected(out.error());
  auto channels = sf::p_f64(params, "channels", 1);
  if (!channels) return std::unexpected(channels.error());
  auto bits = sf::p_f64(params, "bitDepth", 16);
  if (!bits) return std::unexpected(bits.error());
  auto rate = sf::p_f64(params, "sampleRate", 48000);
  if (!rate) return std::unexpected(rate.error());
  if (out->empty()) return std::unexpected(internal("outputDir is required"));
  // NaN needs its own case: it passes through clamp unchanged and would fail both comparisons
  // below, ending as Float32. Other values are held to 16 to 32, so 8 becomes 16 and 64 becomes
  // 32.
  const double b = std::clamp(std::isnan(*bits) ? 16.0 : *bits, 16.0, 32.0);
  auto req = std::make_shared<StartReq>();
  req->device_id = *device;
  req->output_dir = *out;
  // Mono or stereo only: 2 and above give 2, everything else, NaN included, gives 1.
  req->channels = *channels >= 2 ? 2 : 1;
  // The depth goes to the nearest format: 20 gives Pcm16, 24 gives Pcm24, and anything above 28
  // gives Float32.
  req->sample = b <= 20   ? qor_capture::wav::SampleFormat::Pcm16
                : b <= 28 ? qor_capture::wav::SampleFormat::Pcm24
                          : qor_capture::wav::SampleFormat::Float32;
  if (rec.fault) return std::unexpected(*rec.fault);
  // Only a take that is still running refuses the start. One that is already ending lets it
  // through to the queue, where it waits for that end.
  if (holds_recorder(rec)) return std::unexpected(internal(std::string(kAlreadyActive)));
  if (!rec.recovered) return std::unexpected(recovery_pending());
  return queue(rec, cx, c, kind::StartRecording{std::move(req)});
}

Result stop_recording_request(Rec& rec, Cx& cx, Call& c) {
  // A stop behind a queued start waits for it; any other is the take's stop.
  if (!holds_recorder(rec) && rec.queued_start()) return queue(rec, cx, c, kind::StopRecording{});
  // The reply is moved out and handed to stop_recording, which owns the answer from here on.
  if (c.reply) stop_recording(rec, cx, std::move(*std::exchange(c.reply, std::nullopt)));
  return Value();
}

Result mark_chunk_boundary(Rec& rec, Cx&, Call& c) { return mark(rec, c.params, client_of(c)); }

// The id is resolved first so that naming the device already in use, by uid or by its unique name,
// is accepted during a take.
Result set_input_device(Rec& rec, Cx& cx, Call& c) {
  auto id = sf::p_str(c.params, "deviceId", "");
  if (!id) return std::unexpected(id.error());
  const auto uid = resolve(rec, *id);
  if ((recording(rec) || rec.queued_start()) && switch_refused(rec, uid))
    return std::unexpected(internal(std::string(kSwitchRefused)));
  if (rec.config && rec.fault) return std::unexpected(*rec.fault);
  // With no device side the choice is only remembered, as the caller wrote it and not resolved;
  // known is false because it was checked against no device list.
  if (!rec.device) {
    rec.chosen = *id;
    return Value(Object{{"success", Value(true)}, {"known", Value(false)}});
  }
  return queue(rec, cx, c, kind::SetDevice{*id});
}

// Without a device side the list is empty rather than an error. A fault is told only when a config
// is present.
Result list_input_devices(Rec& rec, Cx& cx, Call& c) {
  if (rec.config && rec.fault) return std::unexpected(*rec.fault);
  if (!rec.device) return Value(Object{{"devices", Value(qor_json::Array{})}});
  return queue(rec, cx, c, kind::ListDevices{});
}

// Answered from the remembered choice and the last device list, without asking the device thread.
// The label falls back to the id itself when there is no list or the id is not in it.
Result current_input_device(Rec& rec, Cx&, Call&) {
  if (rec.chosen.empty()) return Value(Object{{"deviceId", Value(nullptr)}, {"label", Value(nullptr)}});
  std::string label = rec.chosen;
  if (rec.devices) {
    for (const auto& d : *rec.devices) {
      if (d.uid == rec.chosen) {
        label = d.name;
        break;
      }
    }
  }
  return Value(Object{{"deviceId", Value(rec.chosen)}, {"label", Value(label)}});
}

Result set_input_gain(Rec& rec, Cx&, Call& c) {
  auto db = sf::p_f64(c.params, "db", 0);
  if (!db) return std::unexpected(db.error());
  // Judged as stored: a gain beyond a 32-bit float is refused, not kept as infinity.
  const float narrowed = static_cast<float>(*db);
  if (!std::isfinite(narrowed)) return std::unexpected(RpcError::invalid_params("/db: a finite number of dB"));
  rec.gain_db = narrowed;
  // The gain is kept in rec even with nothing open; an open device gets it at once.
  if (rec.open) rec.open->view.set_gain_db(rec.gain_db);
  return Value(Object{{"success", Value(true)}, {"db", Value(rec.gain_db)}});
}

Result input_gain(Rec& rec, Cx&, Call&) { return Value(Object{{"db", Value(rec.gain_db)}}); }

Result input_level(Rec& rec, Cx&, Call&) { return level_of(rec); }

Result clear_clip_indicator(Rec& rec, Cx&, Call&) {
  if (rec.open) rec.open->view.clear_clip();
  return sf::success(true);
}

Result start_input_monitoring(Rec& rec, Cx& cx, Call& c) {
  auto id = sf::p_str(c.params, "deviceId", "");
  if (!id) return std::unexpected(id.error());
  if (rec.fault) return std::unexpected(*rec.fault);
  const auto uid = resolve(rec, *id);
  // During a take nothing is queued: asking for the device already open, or naming none while none
  // is chosen, succeeds as it is, and any other device is refused.
  if (recording(rec)) {
    if (switch_refused(rec, uid)) return std::unexpected(internal(std::string(kSwitchRefused)));
    return sf::success(true);
  }
  if (rec.queued_start() && switch_refused(rec, uid)) return std::unexpected(internal(std::string(kSwitchRefused)));
  return queue(rec, cx, c, kind::StartMonitoring{uid});
}

Result stop_input_monitoring(Rec& rec, Cx& cx, Call& c) {
  // During a take this succeeds without closing anything, because the take needs the open input.
  if (recording(rec) || !rec.device) return sf::success(true);
  return queue(rec, cx, c, kind::StopMonitoring{});
}

Result can_record_with_routing(Rec&, Cx&, Call& c) {
  auto in = sf::p_str(c.params, "inputDeviceId", "");
  if (!in) return std::unexpected(in.error());
  auto out = sf::p_str(c.params, "outputDeviceId", "");
  if (!out) return std::unexpected(out.error());
  const Routing r = can_record(*in, *out);
  return Value(Object{{"canRecord", Value(r.can_record)},
                      {"reason", Value(r.reason)},
                      {"clockRelation", Value(r.clock_relation)}});
}

Result adopt_take(Rec& rec, Cx&, Call& c) { return adopt(rec, c.params, client_of(c)); }

Result recording_latency_offset(Rec& rec, Cx&, Call&) { return Value(Object{{"samples", Value(rec.latency_offset)}}); }

RpcError internal(std::string message) { return RpcError::typed("INTERNAL_ERROR", std::move(message)); }

// For full queues and the like; retryable in the data lets a client decide to retry without
// reading the text.
RpcError busy(std::string_view text) {
  return RpcError::typed("ENGINE_BUSY", fmt::format("{}; retry", text), Value(Object{{"retryable", Value(true)}}));
}

RpcError recovery_pending() {
  return RpcError::typed("RECOVERY_PENDING", "Recovery of interrupted takes has not finished; retry",
                         Value(Object{{"retryable", Value(true)}}));
}

// The cause goes into the data as why, so clients can tell RECORDING_FAILED cases apart without
// parsing the message.
RpcError failed(std::string_view why, std::string message) {
  return RpcError::typed("RECORDING_FAILED", std::move(message), Value(Object{{"why", Value(why)}}));
}

namespace {
// Built at compile time from kMethods, so the names cannot drift from the table, and the span from
// methods() points at storage that lives as long as the program.
constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kMethods)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kMethods[i].name;
  return out;
}();
}  // namespace

std::span<const std::string_view> methods() { return kNames; }

bool serves(std::string_view method) { return std::find(kNames.begin(), kNames.end(), method) != kNames.end(); }

// Looks through the whole queue, not just its head, so a start still waiting behind other
// operations already guards the input device.
bool Rec::queued_start() const {
  return std::any_of(ops.begin(), ops.end(),
                     [](const Op& o) { return std::holds_alternative<kind::StartRecording>(o.kind); });
}

// Judged from the ids alone; no device is asked. A missing input is reported before a missing
// output, and a Bluetooth match on either side outranks the two being equal.
Routing can_record(std::string_view input_id, std::string_view output_id) {
  if (input_id.empty()) return {false, "input_device_not_configured", "unknown"};
  if (output_id.empty()) return {false, "output_device_not_configured", "unknown"};
  for (const std::string& id : {lower(input_id), lower(output_id)}) {
    for (std::string_view w : {"airpods", "bluetooth", "bt-", "beats"}) {
      // A substring match on the lowercased id: "My-AirPods-Pro" contains "airpods" and is
      // refused. Equal ids that match are refused too, as the same-device test comes later.
      if (id.find(w) != std::string::npos) return {false, "bluetooth_unstable_clock", "bluetooth"};
    }
  }
  if (input_id == output_id) return {true, "same_device_shared_clock", "sameDevice"};
  return {true, "platform_assumed_ok", "unknown"};
}

// Turns a uid or a device name into a uid; an empty id means the remembered choice, and nothing
// comes back when that is empty too. A uid match wins over a name. Without a list the text is
// returned unchecked.
std::optional<std::string> resolve(const Rec& rec, std::string_view id) {
  const std::string look(id.empty() ? std::string_view(rec.chosen) : id);
  if (look.empty()) return std::nullopt;
  if (!rec.devices) return look;
  for (const auto& d : *rec.devices) {
    if (d.uid == look) return look;
  }
  const auto named =
      std::count_if(rec.devices->begin(), rec.devices->end(), [&](const auto& d) { return d.name == look; });
  // A name counts only when exactly one device has it. With two devices named "USB Mic" the text
  // "USB Mic" is returned unchanged rather than picking one of them.
  if (named == 1) {
    return std::find_if(rec.devices->begin(), rec.devices->end(), [&](const auto& d) { return d.name == look; })->uid;
  }
  return look;
}

namespace {
// A switch is refused only when a device is named and it is not the open one; no uid means no
// switch. During a take with nothing open, every named device is refused.
bool refused_switch(const Rec& rec, const std::optional<std::string>& uid, bool count_queued) {
  const bool busy_now = rec.take.has_value() || (count_queued && rec.queued_start());
  return busy_now && uid && (!rec.open || rec.open->uid != *uid);
}
}  // namespace

bool switch_refused(const Rec& rec, const std::optional<std::string>& uid) { return refused_switch(rec, uid, true); }
// Leaves queued starts out of account, so only an existing take can refuse.
bool take_switch_refused(const Rec& rec, const std::optional<std::string>& uid) {
  return refused_switch(rec, uid, false);
}
// With no uid asked for, whichever device is open will do.
bool open_serves(const Rec& rec, const std::optional<std::string>& uid) {
  return rec.open && (!uid || rec.open->uid == *uid);
}

// Compares whole path components, ignoring case: /a/bc is not within /a/b, while /A/b/c is, and a
// path is within itself. The test is purely textual and resolves no links or dots, so DirCheck
// passes a target it has already resolved.
bool within(const Path& path, const Path& root) {
  auto parts = [](const Path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) out.push_back(lower(qor_ffi::os::detail::utf8_lossy(c.string())));
    return out;
  };
  const auto a = parts(path);
  const auto b = parts(root);
  if (b.size() > a.size()) return false;
  return std::equal(b.begin(), b.end(), a.begin());
}

std::string path_text(const Path& p) { return qor_ffi::os::detail::utf8_lossy(p.string()); }

// Gives nothing when the folder passes, else a text whose prefix open_error turns into an error
// code, so the two must change together. The target may not exist yet; examine is an existing
// folder whose filesystem stands for it.
std::optional<std::string> check_target(const Path& target, const Path& examine, const Path& machine_dir,
                                        std::uint64_t need,
                                        const std::optional<std::variant<Path, std::string>>& confinement,
                                        const std::function<std::optional<std::string>(const Path&)>& live_guard,
                                        std::optional<std::uint64_t> free_bytes) {
  const std::string shown = path_text(target);
  if (live_guard) {
    if (auto e = live_guard(target)) return fmt::format("PATH_REFUSED: {}", *e);
  }
  if (confinement) {
    // The text alternative says why the confinement root could not be determined; the folder is
    // then refused instead of being left unconfined.
    if (const auto* m = std::get_if<std::string>(&*confinement))
      return fmt::format("PATH_REFUSED: the lab home did not check: {}", *m);
    const Path& root = std::get<Path>(*confinement);
    if (!within(target, root))
      return fmt::format("PATH_REFUSED: {} is outside the lab root {}", shown, path_text(root));
  }
  std::error_code ec;
  // The target is resolved, so the machine directory is resolved as well, or a link in its path
  // would hide that one is inside the other. If that fails the path is used as given.
  Path machine = std::filesystem::canonical(machine_dir, ec);
  if (ec) machine = machine_dir;
  if (within(target, machine))
    return fmt::format("OUTPUT_DIR_RESERVED: {} is inside the core's machine directory", shown);
  for (const auto& c : target) {
    if (lower(c.string()) == ".cache")
      return fmt::format("OUTPUT_DIR_RESERVED: {} is under a .cache/ directory", shown);
  }
  // Climbs from the target to the root, so a folder deep inside a package is found too. The
  // extension alone is not enough: a folder named x.qorproject without manifest.json does not
  // count.
  for (Path p = target;; p = p.parent_path()) {
    if (lower(p.extension().string()) == ".qorproject" && std::filesystem::exists(p / "manifest.json", ec))
      return fmt::format("OUTPUT_DIR_RESERVED: {} is inside the package {}", shown, path_text(p));
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  const auto fs_type = qor_ffi::os::fs_type_name(examine);
  if (!fs_type) return std::string("OUTPUT_DIR_FILESYSTEM: unknown: statfs failed on the output directory");
  if (std::find(kLocalFs.begin(), kLocalFs.end(), *fs_type) == kLocalFs.end())
    return fmt::format(
        "OUTPUT_DIR_FILESYSTEM: {}: the output directory's filesystem is not a local one this core writes takes on",
        *fs_type);
  // A figure given by the caller replaces the measurement. Exactly the needed amount is enough,
  // since only less is refused.
  const auto free = free_bytes ? free_bytes : qor_ffi::os::fs_free_bytes(examine);
  if (!free) return std::string("OUTPUT_DIR_FILESYSTEM: unknown: statfs failed on the output directory");
  if (*free < need) return fmt::format("RECORDING_FAILED: noSpace: free {} need {}", *free, need);
  return std::nullopt;
}

// Resolves the folder, checks it, creates what is missing and checks the result again. Nothing
// comes back on success, else a text for open_error.
std::optional<std::string> DirCheck::operator()(const Path& folder) const {
  auto guard = qor_guard::path::LivePathGuard::make();
  if (!guard) return fmt::format("PATH_REFUSED: {}", guard.error().message());
  auto live = [&](const Path& p) -> std::optional<std::string> {
    auto r = guard->check(p);
    if (!r) return r.error().message();
    return std::nullopt;
  };
  const std::string shown = path_text(folder);
  if (!folder.is_absolute()) return fmt::format("PATH_REFUSED: {} is not an absolute path", shown);
  // Climbs to the nearest existing ancestor, collecting the names passed. For /data/takes/new/day1
  // with only /data/takes present, missing holds day1, new and at ends as /data/takes.
  std::vector<Path> missing;
  Path at = folder;
  for (;;) {
    struct stat st{};
    // lstat does not follow links, so a dangling link counts as existing and then fails to resolve
    // below, instead of being taken for a missing folder to create.
    if (::lstat(at.c_str(), &st) == 0) break;
    if (!at.has_filename() || at.parent_path() == at)
      return fmt::format("PATH_REFUSED: {} has no existing ancestor", shown);
    missing.push_back(at.filename());
    at = at.parent_path();
  }
  // Names that do not exist cannot be resolved, and a '..' appended as plain text would make the
  // checks judge another place than the one created. With nothing missing, canonical resolves the
  // dots itself.
  if (!missing.empty()) {
    for (const auto& c : folder) {
      if (c == "." || c == "..") return fmt::format("PATH_REFUSED: {} has '..' or '.' in its missing part", shown);
    }
  }
  std::error_code ec;
  Path target = std::filesystem::canonical(at, ec);
  if (ec) return fmt::format("PATH_REFUSED: {} cannot be resolved: {}", path_text(at), ec.message());
  // The names were collected deepest first, so they are put back in reverse: new, then day1.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) target /= *it;
  // Checked before anything is created, so a refused folder leaves no new directories behind. The
  // filesystem is examined at the existing ancestor.
  if (auto r = check_target(target, at, machine_dir, need, confinement, live, free_bytes)) return r;
  std::filesystem::create_directories(target, ec);
  if (ec) return fmt::format("Failed to create output directory: {}", ec.message());
  target = std::filesystem::canonical(target, ec);
  if (ec) return fmt::format("Failed to create output directory: {}", ec.message());
  // The folder now exists and is resolved in full, so the whole check runs once more on the real
  // path and on its own filesystem.
  if (auto r = check_target(target, target, machine_dir, need, confinement, live, free_bytes)) return r;
  if (!std::filesystem::is_directory(target, ec)) return fmt::format("Output directory is not writable: {}", shown);
  return std::nullopt;
}

// Room for 600 seconds of audio, but at least kMinNeed. Stereo at 4 bytes a sample and 48000 Hz
// comes to 2 * 4 * 48000 * 600 = 230400000 bytes, so the 1 GiB floor is returned. A NaN or
// negative rate counts as 0 and also gives the floor.
std::uint64_t bytes_needed(std::uint32_t channels, qor_capture::wav::SampleFormat f, double rate) {
  const double r = std::isnan(rate) || rate < 0 ? 0 : std::floor(rate);
  const std::uint64_t n = static_cast<std::uint64_t>(channels) * qor_capture::wav::bytes_per_sample(f) *
                          static_cast<std::uint64_t>(r) * 600;
  return std::max(n, kMinNeed);
}

// Maps the texts of check_target and DirCheck to typed errors by their prefix. A text without a
// known prefix, such as a failed directory creation, becomes INTERNAL_ERROR with its text
// unchanged.
RpcError open_error(std::string_view text) {
  auto rest = [&](std::string_view prefix) { return text.substr(prefix.size()); };
  auto refused = [](std::string_view code, std::string_view what) {
    return RpcError::typed(code, fmt::format("The output directory is refused: {}", what));
  };
  if (text.starts_with("PATH_REFUSED: ")) return refused("PATH_REFUSED", rest("PATH_REFUSED: "));
  if (text.starts_with("OUTPUT_DIR_RESERVED: ")) return refused("OUTPUT_DIR_RESERVED", rest("OUTPUT_DIR_RESERVED: "));
  if (text.starts_with("OUTPUT_DIR_FILESYSTEM: ")) {
    const std::string_view r = rest("OUTPUT_DIR_FILESYSTEM: ");
    // The first ": " parts the filesystem type from the explanation: "nfs: the output..." gives
    // fsType nfs. Without one the whole rest is the type and the explanation is empty.
    const auto at = r.find(": ");
    const std::string_view fs = at == std::string_view::npos ? r : r.substr(0, at);
    const std::string_view what = at == std::string_view::npos ? std::string_view() : r.substr(at + 2);
    return RpcError::typed("OUTPUT_DIR_FILESYSTEM", fmt::format("The output directory is refused: {}", what),
                           Value(Object{{"fsType", Value(fs)}}));
  }
  if (text.starts_with("RECORDING_FAILED: noSpace: ")) {
    std::vector<std::string_view> words;
    std::string_view r = rest("RECORDING_FAILED: noSpace: ");
    while (!r.empty()) {
      const auto b = r.find_first_not_of(" \t\n");
      if (b == std::string_view::npos) break;
      r.remove_prefix(b);
      const auto e = r.find_first_of(" \t\n");
      words.push_back(r.substr(0, e));
      r = e == std::string_view::npos ? std::string_view() : r.substr(e);
    }
    // Anything that is not a plain decimal number within 64 bits reads as 0, so a damaged text
    // still yields the noSpace error, only without its figures.
    auto num = [&](std::size_t i) -> std::uint64_t {
      if (i >= words.size()) return 0;
      std::string_view w = words[i];
      if (w.starts_with('+')) w.remove_prefix(1);
      if (w.empty() || w.size() > 20) return 0;
      std::uint64_t v = 0;
      for (char c : w) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Detects wrapping: 18446744073709551615 passes, while one more wraps to 0, and 0 / 10 no
        // longer equals the digits read so far.
        if (next / 10 != v) return 0;
        v = next;
      }
      return v;
    };
    // The text reads "free 100 need 200", so the figures are words 1 and 3; changing the wording
    // in check_target moves them.
    const std::uint64_t free = num(1), need = num(3);
    return RpcError::typed("RECORDING_FAILED",
                           fmt::format("Not enough free space for a take: {} bytes free, {} needed", free, need),
                           Value(Object{{"why", Value("noSpace")}, {"free", Value(free)}, {"need", Value(need)}}));
  }
  return internal(std::string(text));
}

// Never 0: random tokens have their lowest bit set, and tokens from the fallback counter their
// highest. The first fallback token is 0x8000000000000001. Relaxed order is enough because only
// the counter's own increments matter, and no other data depends on it.
std::uint64_t new_token() {
  static std::atomic<std::uint64_t> fallback{1};
  std::array<std::uint8_t, 8> b{};
  if (qor_ffi::os::getentropy(b)) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v | 1;
  }
  return fallback.fetch_add(1, std::memory_order_relaxed) | (1ull << 63);
}

// Padded with zeros to 16 digits, the exact length parse_token demands.
std::string token_text(std::uint64_t token) { return fmt::format("{:016x}", token); }

Value chunk_params(const qor_capture::take::Finished& c, const std::optional<std::string>& interrupted) {
  Object o{{"filePath", Value(path_text(c.final_path))},
           {"chunkIndex", Value(c.chunk_index)},
           {"durationMs", Value(c.duration_ms)},
           {"sampleRate", Value(c.rate)},
           {"channels", Value(c.channels)},
           {"recorderSampleStart", Value(c.start_frame)},
           {"recorderSampleEnd", Value(c.end_frame)},
           {"boundaryHostTimeNs", Value(c.closing_boundary)},
           {"openedByHostTimeNs", Value(c.opening_boundary)},
           {"lateFrames", Value(c.late_frames)}};
  // These two keys are present only when they apply, so their absence is what marks an ordinary
  // chunk.
  if (interrupted) o.insert_or_assign("interrupted", Value(*interrupted));
  if (c.bounds_unknown) o.insert_or_assign("boundsUnknown", Value(true));
  return Value(std::move(o));
}

// The path is empty and the sizes are 0, while the sample positions and the host time are -1,
// because 0 is a valid sample position.
Value empty_stop() {
  return Value(Object{{"finalChunkPath", Value("")},
                      {"chunkIndex", Value(0)},
                      {"durationMs", Value(0.0)},
                      {"sampleRate", Value(0)},
                      {"channels", Value(0)},
                      {"recorderSampleStart", Value(-1)},
                      {"recorderSampleEnd", Value(-1)},
                      {"boundaryHostTimeNs", Value(-1)}});
}

}  // namespace qor_engine_core::recording
