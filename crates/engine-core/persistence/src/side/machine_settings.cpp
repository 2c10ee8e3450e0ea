/*
 * Loads the machine settings, then lets one owner change the recording latency offset in the file
 * while a lane tracks requests that await their outcome. prepare decides between a working owner
 * and a lane with a standing failure. A request goes through set and admit to the writer under a
 * token; Owner::set replaces the file, and the outcome comes back through receipt and settle,
 * which answer the reply parked under that token. If the writer ends first, tick answers the
 * waiting ones as uncertain.
 */
#include "qor_engine_core/persistence/machine_settings.hpp"

#include <fmt/core.h>

#include "qor_ffi/console.hpp"

namespace qor_engine_core::machine_settings {

namespace fs = std::filesystem;
using qor_capture::machine::MachineSettings;
using qor_json::Object;
using qor_json::Value;

// ---- configuration ----

SettingsConfig SettingsConfig::make(const qor_capture::machine::CoreLock& lock,
                                    const qor_guard::path::LivePathGuard& guard) {
  return at(lock.path().parent_path(), nullptr, guard);
}

SettingsConfig SettingsConfig::shared(std::shared_ptr<const qor_capture::machine::CoreLock> lock,
                                      const qor_guard::path::LivePathGuard& guard) {
  // The directory has to be read before lock is moved in the next line. A null lock gives an empty
  // path, which then goes to the guard.
  fs::path dir = lock ? lock->path().parent_path() : fs::path();
  return at(std::move(dir), std::move(lock), guard);
}

// Reports trouble through outcome rather than by a separate error, so the caller has to look there
// before use. The guard checks the paths before load_strict is given the directory.
SettingsConfig SettingsConfig::at(fs::path dir, std::shared_ptr<const qor_capture::machine::CoreLock> lock,
                                  const qor_guard::path::LivePathGuard& guard) {
  SettingsConfig c{std::move(dir), std::move(lock), MachineSettings{}};
  auto unavailable = [&](std::string why) {
    c.outcome = LoadFailure{"SETTINGS_UNAVAILABLE", std::move(why)};
    return c;
  };
  auto resolved = guard.check(c.dir);
  if (!resolved) return unavailable(resolved.error().message());
  c.dir = *resolved;
  for (std::string_view name : {qor_capture::machine::kSettingsFile, qor_capture::machine::kSettingsPart,
                                std::string_view("core.lock")}) {
    if (auto ok = guard.check(c.dir / name); !ok) return unavailable(ok.error().message());
  }
  auto loaded = MachineSettings::load_strict(c.dir);
  if (!loaded) {
    c.outcome = LoadFailure{"SETTINGS_LOAD_FAILED", loaded.error()};
    return c;
  }
  c.outcome = std::move(*loaded);
  return c;
}

// ---- errors ----

SettingsError unavailable(std::string_view message) {
  return SettingsError{"SETTINGS_UNAVAILABLE", std::string(message), Value(Object{{"applied", false}, {"persisted", false}})};
}

SettingsError write_failed(std::string_view reason, std::string_view phase) {
  return SettingsError{"SETTINGS_WRITE_FAILED", std::string(reason),
                       Value(Object{{"applied", false}, {"persisted", false}, {"phase", phase}, {"reason", reason}})};
}

// Unlike in write_failed, persisted is "unknown" here: the new value may be on disk already.
SettingsError uncertain(std::string_view reason, std::string_view phase) {
  return SettingsError{"SETTINGS_COMMIT_UNCERTAIN", std::string(reason),
                       Value(Object{{"applied", false}, {"persisted", "unknown"}, {"phase", phase}, {"reason", reason}})};
}

RpcError rpc(const SettingsError& e) { return RpcError::typed(e.code, e.message, e.details); }

// ---- the owner (writer thread) ----

Owner::Owner(MachineSettings settings, fs::path dir, std::shared_ptr<const qor_capture::machine::CoreLock> lock)
    : settings_(std::move(settings)), dir_(std::move(dir)), lock_(std::move(lock)) {}

SettingsOutcome Owner::set(std::int32_t samples, std::optional<Phase> fault) {
  if (broken_) return std::unexpected(unavailable(*broken_));
  // Works on a copy, so settings_ changes only after the file was replaced; a failure before that
  // leaves the old value in force.
  MachineSettings next = settings_;
  next.recording_latency_offset_samples = samples;
  auto text = next.encode();
  if (!text) return std::unexpected(write_failed(text.error(), "encode"));
  auto hook = [fault](Phase p) -> std::optional<std::string> {
    // With fault set, the named phase reports a made-up error, which takes the same route as a
    // real one.
    if (fault && *fault == p) return fmt::format("injected {} failure", qor_capture::journal::phase_word(p));
    return std::nullopt;
  };
  auto r = qor_capture::journal::replace_durable(dir_ / qor_capture::machine::kSettingsFile, *text, hook);
  if (!r) {
    const auto phase = qor_capture::journal::phase_word(r.error().phase);
    // A certain failure leaves the owner usable, and the next set may succeed.
    if (!r.error().uncertain) return std::unexpected(write_failed(r.error().error, phase));
    // The new file may or may not be the one a restart finds: change nothing more until then.
    broken_ = r.error().error;
    return std::unexpected(uncertain(r.error().error, phase));
  }
  settings_ = std::move(next);
  return samples;
}

SettingsError Owner::panicked(std::string_view text) {
  // From here on set refuses every request, as after an uncertain write.
  broken_ = std::string(text);
  return uncertain(text, "writerPanic");
}

// ---- the control side ----

Prepared prepare(std::optional<RecordingSide> recording, std::optional<SettingsConfig> settings) {
  Prepared p;
  auto fail = [&](std::string why) {
    p.lane.failure = unavailable(why);
    return std::move(p);
  };
  if (recording && !settings) {
    auto made = recording->settings_config ? recording->settings_config()
                                           : std::expected<SettingsConfig, std::string>(std::unexpected("no recording lock"));
    if (!made) return fail(made.error());
    settings = std::move(*made);
  } else if (recording && settings) {
    // Compares text only: /a/./b equals /a/b, but a symbolic link to the same place counts as
    // different.
    if (recording->dir.lexically_normal() != settings->dir.lexically_normal()) {
      return fail("recording and settings directories differ");
    }
    if (recording->share_lock) recording->share_lock(settings->lock);
  }
  if (!settings) return fail("no permitted machine settings owner");
  if (const auto* lf = std::get_if<LoadFailure>(&settings->outcome)) {
    qor_ffi::console::err("qor-core: {}: {}", lf->code, lf->message);
    p.notice = Value(Object{{"code", lf->code}, {"kind", "settingsLoadFailed"}, {"reason", lf->message}});
    return fail(fmt::format("{}: {}", lf->code, lf->message));
  }
  auto& loaded = std::get<MachineSettings>(settings->outcome);
  p.lane.lock = settings->lock;
  // Read before loaded is moved into the owner. The lane and the owner each keep a share of the
  // lock.
  p.lane.offset = loaded.recording_latency_offset_samples;
  p.owner.emplace(std::move(loaded), settings->dir, settings->lock);
  return p;
}

std::expected<std::int32_t, RpcError> samples_of(const Value& params) {
  const Value* v = params.find("samples");
  if (v != nullptr) {
    // The range is tested at 64 bits, before the cast could cut the value: 2147483648 is refused.
    if (auto i = v->get_i64(); i && *i >= INT32_MIN && *i <= INT32_MAX) return static_cast<std::int32_t>(*i);
  }
  return std::unexpected(RpcError::invalid_params("samples must be a JSON integer in the i32 range"));
}

// Bad parameters are reported first, then a standing failure, then a writer that is gone or a full
// queue. Nothing in lane changes here, so a refusal needs no cleanup.
std::expected<std::uint64_t, RpcError> admit(Lane& lane, const Value& params, const WriterLink& link) {
  auto samples = samples_of(params);
  if (!samples) return std::unexpected(samples.error());
  if (lane.failure) return std::unexpected(rpc(*lane.failure));
  if (link.writer_gone || lane.pending.size() >= kMaxPending) {
    return std::unexpected(rpc(unavailable("settings writer unavailable or queue full")));
  }
  const std::uint64_t token = link.next_token();
  if (auto sent = link.send(token, *samples); !sent) {
    return std::unexpected(rpc(unavailable(fmt::format("settings writer did not accept request: {}", sent.error()))));
  }
  return token;
}

void set(qor_wire::service::Cx& cx, Lane& lane, const Value& params, qor_wire::service::Reply reply,
         const WriterLink& link) {
  auto token = admit(lane, params, link);
  if (!token) {
    cx.answer(std::move(reply), std::unexpected(token.error()));
    return;
  }
  // Parked only after the writer accepted the request; a refused one is answered at once.
  lane.pending.emplace(*token, std::move(reply));
}

std::optional<Answer> settle(Lane& lane, std::uint64_t token, SettingsOutcome result) {
  auto it = lane.pending.find(token);
  // An unknown token is ignored, for instance a receipt that comes after writer_gone has cleared
  // pending, so no reply is answered twice.
  if (it == lane.pending.end()) return std::nullopt;
  qor_wire::service::Reply reply = std::move(it->second);
  lane.pending.erase(it);
  if (!result) return Answer{std::move(reply), std::unexpected(rpc(result.error()))};
  // Changes only on success, so the lane shows the last committed offset.
  lane.offset = *result;
  return Answer{std::move(reply), Value(Object{{"success", true}})};
}

std::vector<Answer> writer_gone(Lane& lane) {
  std::vector<Answer> out;
  if (lane.pending.empty()) return out;
  // Set only when replies were waiting; otherwise admit turns new requests away through
  // link.writer_gone.
  lane.failure = unavailable("settings writer is gone; restart required");
  for (auto& [token, reply] : lane.pending) {
    out.emplace_back(std::move(reply), std::unexpected(rpc(uncertain("writer ended without a commit receipt", "receipt"))));
  }
  // With pending empty, later ticks return at the top and answer nothing again.
  lane.pending.clear();
  return out;
}

void receipt(qor_wire::service::Cx& cx, Lane& lane, std::uint64_t token, SettingsOutcome result) {
  if (auto a = settle(lane, token, std::move(result))) cx.answer(std::move(a->first), std::move(a->second));
}

void tick(qor_wire::service::Cx& cx, Lane& lane, bool writer_is_gone) {
  if (!writer_is_gone) return;
  for (auto& a : writer_gone(lane)) cx.answer(std::move(a.first), std::move(a.second));
}

}  // namespace qor_engine_core::machine_settings
