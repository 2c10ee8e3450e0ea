// A process that runs one logging session against the real qor-log thread, for the
// tests that need a fresh process (the log is installed once per process).
//   session plain              records before installation
//   session run DIR            a whole session in DIR
//   session hash DIR SALT|-    the salt's source and a hashed name
//   session hash-early DIR SALT  a name hashed before installation
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/thread_name.hpp"

#include "qor_log/corr.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/record.hpp"
#include "qor_log/rt.hpp"
#include "qor_log/salt.hpp"

using namespace qor_log;

namespace {

drainer::Folder folder(const char* path) {
  return drainer::Folder{qor_ffi::Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path};
}

// The log stops below 2 GiB free; these sessions are about the file, not the
// disk, so they see a roomy one whatever the test machine has.
drainer::Settings roomy(const char* dir) {
  drainer::Settings s;
  s.folder = folder(dir);
  s.free_space = [](int) -> std::optional<std::uint64_t> { return std::uint64_t{1} << 40; };
  return s;
}

int plain() {
  emit(Area::Wire, Level::Info, "early.info", {{"a", 1}});
  emit(Area::Store, Level::Warn, "early.warn", {{"a", 1}, {"b", "x\"y"}});
  emit(Area::Graph, Level::Error, "early.error");
  return 0;
}

int run(const char* dir) {
  drainer::Settings s = roomy(dir);
  s.levels = *parse_levels("info", kAllWarn);
  if (auto r = drainer::install_deferred(std::move(s)); !r) {
    std::printf("install: %s\n", r.error().message.c_str());
    return 1;
  }
  if (auto again = drainer::install_deferred(drainer::Settings{}); !again) {
    std::printf("second: %s\n", again.error().message.c_str());
  }
  {
    auto scope = CorrScope::enter("req-1");
    QOR_LOG_EMIT(Area::Wire, Level::Info, "before.open", {{"n", 1}});
    QOR_LOG_EMIT(Area::Wire, Level::Debug, "not.made", {{"n", 2}});
  }
  auto rt = rt::RtLog::create("qor-rt");
  const auto opened = drainer::open_file();
  if (!opened) {
    std::printf("open: %s\n", opened.error().message.c_str());
    return 1;
  }
  std::printf("file: %s\n", opened->path.value_or("-").c_str());
  std::printf("previous: %s clean: %d\n", opened->previous.value_or("-").c_str(),
              static_cast<int>(opened->previous_clean));
  std::thread([] {
    qor_ffi::os::set_thread_name("qor-wire-read-12345");  // longer than the kernel keeps
    emit(Area::Store, Level::Warn, "from.thread", {{"k", true}});
  }).join();
  if (rt) rt->log(vocab::Event::AudioLate, 1, 2, 3, 4);
  drainer::set_levels(*parse_levels("graph=debug", drainer::level_state().launch), std::chrono::seconds(60));
  drainer::flush_bounded(std::chrono::seconds(2));
  const auto info = drainer::info();
  std::printf("dir: %s\nsource: %s\nexpires: %s\n", info.dir.value_or("-").c_str(), info.salt_source.c_str(),
              info.expires_in_ms && *info.expires_in_ms <= 60'000 ? "ok" : "bad");
  for (const auto& [k, v] : drainer::with_child_env({{"QOR_LOG", "trace"}, {"PATH", "/bin"}})) {
    std::printf("env: %s=%s\n", k.c_str(), v.c_str());
  }
  drainer::shutdown();
  drainer::shutdown();  // a second call changes nothing
  emit(Area::Wire, Level::Warn, "after.stop");
  return 0;
}

int hash(const char* dir, const char* salt, bool early) {
  if (early) std::printf("early: %s\n", std::string(Value::hashed("Some Plugin").as_text()).c_str());
  drainer::Settings s = roomy(dir);
  if (std::strcmp(salt, "-") != 0) s.salt_text = salt;
  if (auto r = drainer::install_deferred(std::move(s)); !r) return 1;
  (void)drainer::open_file();
  std::printf("hash: %s\n", std::string(Value::hashed("Some Plugin").as_text()).c_str());
  std::printf("source: %s\n", drainer::info().salt_source.c_str());
  const auto env = drainer::child_env();
  for (const auto& [k, v] : env.value()) std::printf("env: %s=%s\n", k.c_str(), v.c_str());
  drainer::shutdown();
  return 0;
}

// The drainer blocked in its free-space query: bounded flushes from a realtime scope
// and shutdown must still return.
int stuck(const char* dir) {
  static std::atomic<bool> block{false}, entered{false}, release{false}, finished{false};
  drainer::Settings s = roomy(dir);
  s.disk_check_interval = std::chrono::milliseconds(0);
  s.free_space = [](int) -> std::optional<std::uint64_t> {
    if (block.load()) {
      entered.store(true);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished.store(true);
    }
    return 1ULL << 40;
  };
  if (!drainer::install_deferred(std::move(s))) return 1;
  const auto opened = drainer::open_file();
  if (!opened) return 1;
  std::printf("file: %s\n", opened->path.value_or("-").c_str());
  block.store(true);
  while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    drainer::flush_bounded(std::chrono::hours(1));
  }
  std::printf("rt-flush: returned\n");
  std::thread([] {
    qor_ffi::os::set_thread_name("qor-log");  // the drainer would wait for itself
    drainer::flush_bounded(std::chrono::hours(1));
  }).join();
  std::printf("own-flush: returned\n");
  drainer::shutdown();
  std::printf("shutdown: returned finished=%d\n", finished.load() ? 1 : 0);
  std::fflush(stdout);
  release.store(true);
  // once it has ended, a second shutdown joins it
  while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  drainer::shutdown();
  std::printf("second-shutdown: returned\n");
  return 0;
}

// A fatal signal after a flushed line: the crash log's line names this session's file
// and the last sequence number the file holds.
int crash(const char* dir) {
  if (!qor_ffi::crash_log::install_in(dir, "qor-core 0.1.0")) return 1;
  drainer::Settings s = roomy(dir);
  if (!drainer::install_deferred(std::move(s))) return 1;
  const auto opened = drainer::open_file();
  if (!opened) return 1;
  std::printf("file: %s\n", opened->path.value_or("-").c_str());
  emit(Area::Control, Level::Warn, "before.crash");  // warn lines are flushed at once
  drainer::flush_bounded(std::chrono::seconds(2));
  std::fflush(stdout);
  ::raise(SIGSEGV);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "plain") return plain();
  if (mode == "run" && argc == 3) return run(argv[2]);
  if (mode == "crash" && argc == 3) return crash(argv[2]);
  if (mode == "stuck" && argc == 3) return stuck(argv[2]);
  if (mode == "hash" && argc == 4) return hash(argv[2], argv[3], false);
  if (mode == "hash-early" && argc == 4) return hash(argv[2], argv[3], true);
  std::fprintf(stderr, "usage: session plain|run DIR|hash DIR SALT|hash-early DIR SALT\n");
  return 2;
}
