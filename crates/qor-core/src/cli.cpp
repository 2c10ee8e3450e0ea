#include "qor_core/cli.hpp"

#include <fmt/core.h>
#include <CLI/CLI.hpp>
#include <charconv>

#include "qor_engine_core/base/version.hpp"
#include "qor_guard/profile.hpp"

namespace qor_core {

namespace {

constexpr const char* kRenderCacheHelp =
    "The absolute cache folder of scene.renderOnly (S-546, D-452). Default $QOR_CORE_RENDER_CACHE_DIR, else "
    "<home>/Library/Application Support/qor-core/render-cache-core. The render cache of the C++ engine "
    "($QOR_RENDER_CACHE_DIR, or render-cache in the app's support folder) is never used: a path equal to, inside "
    "or containing it is refused";
constexpr const char* kListHelp =
    "Print the C++ engine's method catalogue (name, target or dropped, implemented here or not) and exit";

// A whole decimal number from `lo` to `hi`, an optional "+" before it: the
// parser's own reading would take "010" for 8 and "0x10" for 16.
std::optional<std::uint32_t> decimal_in(std::string_view text, std::uint32_t lo, std::uint32_t hi) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

CLI::Validator decimal(std::uint32_t lo, std::uint32_t hi) {
  return CLI::Validator(
      [lo, hi](std::string& text) {
        return decimal_in(text, lo, hi) ? std::string() : fmt::format("Value {} not in range {} to {}", text, lo, hi);
      },
      "", "decimal");
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  Cli cli;
  CLI::App app("QV engine core (production): the JSON-RPC wire", "qor-core");
  app.set_help_flag("--help", "Print this help message and exit");
  app.set_version_flag("--version", qor_engine_core::kVersion);
  std::string port, buffer;
  std::string project, db, audio, crash, host, log_dir, host_log, render;
  auto* o_port = app.add_option("--port", port,
                                "TCP port for the JSON-RPC server (127.0.0.1 only; a lab build refuses the live ports "
                                "9998-10010, 7655, 19100; 0 lets the OS pick and prints it)")
                     ->option_text("PORT")
                     ->check(decimal(0, 65535));
  auto* o_project = app.add_option("--project", project,
                                   "A `.qorproject` package to open at start (lab copies only; live projects are refused)")
                        ->option_text("PROJECT");
  auto* o_db = app.add_option("--db", db,
                              "The core's own SQLite model (without it the core runs in memory; there is no default path)")
                   ->option_text("DB");
  app.add_flag("--use-dummy-device", cli.use_dummy_device,
               "Use the dummy audio device (the same as `--audio-device dummy`; the app passes it with "
               "QOR_ENGINE_DUMMY_DEVICE=1, so it works in both builds)");
  auto* o_audio = app.add_option("--audio-device", audio,
                                 "The output device: `dummy` (the lab build's default), `default` (the system default "
                                 "output; the production build's default) or a device UID; a real device is opened "
                                 "shared and as found (T3), muted in a lab build. Without it (and without "
                                 "--use-dummy-device) the build's default")
                      ->option_text("dummy|default|UID");
  auto* o_crash = app.add_option("--crash-log", crash,
                                 "The folder the crash log `qor-core-crash-<pid>.log` is written in (production; the "
                                 "app names it, an existing, canonical folder; never derived from $HOME)")
                      ->option_text("DIR");
  auto* o_host =
      app.add_option("--plugin-host", host,
                     "ADR 0005 B4 (S-530), default off: start the plugin-host child at this absolute path "
                     "under the live supervisor (`--crash-log` = this core's crash-log folder). The child is "
                     "spawned, verified (`hello`) and supervised, and hosted plugin chains play, render and "
                     "keep their states through it")
          ->option_text("PATH");
  auto* o_log = app.add_option("--log-dir", log_dir,
                               "ADR 0011 D6: the diagnostic log's folder. Production: the app names it (absolute, "
                               "canonical, existing; never created, never derived from $HOME). A lab build: it must "
                               "be inside the isolated home; without it a lab build writes to "
                               "<home>/Library/Logs/Qorvane/core. Levels come from QOR_LOG (default: warnings and "
                               "errors)")
                    ->option_text("DIR");
  auto* o_hlog = app.add_option("--host-log-dir", host_log,
                                "ADR 0011 (the 0005 amendment): the plugin-host children's log folder, passed to every "
                                "child as `--log-dir`. Production: the app names it (existing, canonical). A lab "
                                "build: inside the isolated home; without it a lab build makes "
                                "<home>/Library/Logs/Qorvane/host")
                     ->option_text("DIR");
  auto* o_render = app.add_option("--render-cache", render, kRenderCacheHelp)->option_text("DIR");
  app.add_flag("--check-only", cli.check_only,
               "Validate the flags through the guards and exit (0 = all allowed) without serving");
  auto* o_list = app.add_flag("--list-methods", cli.list_methods, kListHelp);
  app.add_flag("--target-only", cli.target_only, "With --list-methods: target methods only")->needs(o_list);
  auto* o_buffer = app.add_option("--buffer-size", buffer,
                                  "The dummy device's block in frames (32..=4096; default 512). A real device plays at "
                                  "the block it is found at (the core never sets a device's buffer size), so with one "
                                  "this sets nothing")
                       ->option_text("FRAMES")
                       ->check(decimal(32, 4096));
  try {
    app.parse(argc, argv);
    if (!cli.list_methods) {
      if (o_port->count() == 0) throw CLI::RequiredError("--port");
      if (o_crash->count() == 0) throw CLI::RequiredError("--crash-log");
    }
    auto device = qor_guard::profile::resolve_audio_device(
        o_audio->count() ? std::optional<std::string>(audio) : std::nullopt, cli.use_dummy_device);
    if (!device) throw CLI::ValidationError(device.error());
    cli.device = *device;
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return CliExit{code == 0 ? 0 : 2};
  }
  auto opt_path = [](CLI::Option* o, const std::string& v) {
    return o->count() ? std::optional<std::filesystem::path>(v) : std::nullopt;
  };
  if (o_port->count()) cli.port = static_cast<std::uint16_t>(*decimal_in(port, 0, 65535));
  cli.project = opt_path(o_project, project);
  cli.db = opt_path(o_db, db);
  if (o_audio->count()) cli.audio_device = audio;
  cli.crash_log = opt_path(o_crash, crash);
  cli.plugin_host = opt_path(o_host, host);
  cli.log_dir = opt_path(o_log, log_dir);
  cli.host_log_dir = opt_path(o_hlog, host_log);
  cli.render_cache = opt_path(o_render, render);
  if (o_buffer->count()) cli.buffer_size = *decimal_in(buffer, 32, 4096);
  return cli;
}

}  // namespace qor_core
