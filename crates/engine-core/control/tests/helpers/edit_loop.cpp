// Edits and commits a package without pause until it is killed: edit n sets
// the tempo to 60 + n % 180, every edit is journaled, every `every` edits
// are committed, and "c <seq>" is written to standard output once a commit
// has landed. Usage: edit_loop <package> <every>
#include <unistd.h>

#include <any>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "qor_engine_core/persistence/writer.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/journal/document.hpp"
#include "../writer_song.hpp"

namespace w = qor_engine_core::writer;

namespace {

// Guards g_got, which the writer's callback fills and next() empties.
std::mutex g_mu;
std::condition_variable g_cv;
std::deque<w::Receipt> g_got;

// Waits for the next receipt of type T and throws away the others it meets, so a receipt passed
// over here cannot be asked for later. There is no time limit: if none comes, the call does not
// return.
template <class T>
T next() {
  std::unique_lock lk(g_mu);
  for (;;) {
    while (!g_got.empty()) {
      auto r = std::move(g_got.front());
      g_got.pop_front();
      if (auto* t = std::get_if<T>(&r)) return std::move(*t);
    }
    g_cv.wait(lk);
  }
}

// Writes straight to the descriptor: no stdio buffer can hold back a line when the process is
// killed.
void say(const std::string& s) { (void)!::write(1, s.data(), s.size()); }

}  // namespace

// The loop has no normal end; each exit code from 2 to 7 marks one step that failed.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path path = argv[1];
  const int every = std::stoi(argv[2]);
  auto [tx, rx] = w::make_queue();
  auto thread = w::spawn(
      std::move(rx),
      [](std::any v) {
        if (auto* r = std::any_cast<w::Receipt>(&v)) {
          std::lock_guard lk(g_mu);
          g_got.push_back(std::move(*r));
        }
        g_cv.notify_all();
      },
      w::WriterConfig{});
  if (!thread) return 3;
  // An existing package is opened again, so a restarted run goes on where the last one stopped.
  if (std::filesystem::exists(path)) (void)tx.try_send(w::msg::Open{path, 1});
  else (void)tx.try_send(w::msg::Create{path, {}, wtest::song(), 1, 0});
  auto opened = next<w::rc::Opened>();
  if (!opened.result) {
    std::fprintf(stderr, "edit_loop: %s %s\n", opened.result.error().code.c_str(), opened.result.error().message.c_str());
    return 4;
  }
  qor_model::journal::Document doc = (*opened.result)->document;
  qor_model::apply::BlobSet known;
  qor_model::arrangement::ArrangementRefs refs;
  say("o " + std::to_string(doc.seq) + "\n");
  // n continues from the stored seq, so the tempo follows from it: edit 181 sets 61.
  for (std::uint64_t n = doc.seq + 1;; ++n) {
    auto p = doc.prepare(qor_model::journal::Logged(wtest::tempo(60.0 + static_cast<double>(n % 180))), "user", 1, known, refs);
    if (!p) return 5;
    auto e = doc.commit(std::move(*p));
    if (!e) return 6;
    while (!tx.try_send(w::msg::Append{*e})) std::this_thread::yield();
    // every must be above zero, as it divides. Reopened at seq 7 with every 5, the first commit
    // comes at edit 10.
    if (n % static_cast<std::uint64_t>(every) == 0) {
      w::msg::Commit c;
      c.ticket = n;
      c.document = doc.project;
      c.seq = doc.seq;
      while (!tx.try_send(c)) std::this_thread::yield();
      // Editing stops until the receipt is in, so one commit at most is under way.
      auto r = next<w::rc::Committed>();
      if (!r.result) return 7;
      say("c " + std::to_string(r.result->seq) + "\n");
    }
  }
}
