// A writer thread driven through its queue, with a poster that collects the
// receipts, and a small song to edit.
#pragma once

#include <unistd.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor_engine_core/persistence/writer.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_model/document/types.hpp"
#include "writer_song.hpp"

namespace wtest {

namespace fs = std::filesystem;
namespace w = qor_engine_core::writer;
namespace types = qor_model::types;
using qor_model::uuid::Uuid;

/// A fresh folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("qor-writer-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path pkg(const std::string& name = "song.qorproject") const { return dir_ / name; }

 private:
  fs::path dir_;
};

/// A well-formed op-log line of one edit (seq `seq`, not undoable).
inline qor_json::Value edit_line(std::uint64_t seq) {
  using qor_json::Value;
  return Value(qor_json::Object{{"applied", Value(qor_json::Array{Value(qor_json::Object{{"op", Value("x")}})})},
                                {"inverse", Value::array()},
                                {"seq", Value(seq)},
                                {"source", Value("edit")},
                                {"stack", Value()}});
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/// The control side's document: prepares and commits edits as the engine does.
struct Editor {
  qor_model::journal::Document doc{{}, song(), 0};
  qor_model::apply::BlobSet known;
  qor_model::arrangement::ArrangementRefs refs;
  std::uint64_t clock = 1'700'000'000'000;

  qor_model::journal::EntryPtr edit(const qor_model::journal::Logged& op, std::string_view actor = "user") {
    auto p = doc.prepare(op, actor, clock += 100, known, refs);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return nullptr;
    auto e = doc.commit(std::move(*p));
    EXPECT_TRUE(e);
    return e ? *e : nullptr;
  }
};

/// A writer thread whose receipts are collected here.
class Harness {
 public:
  explicit Harness(w::WriterConfig cfg = {}, std::size_t capacity = w::kQueueDefault) {
    auto [tx, rx] = w::make_queue(capacity);
    tx_.emplace(std::move(tx));
    auto t = w::spawn(
        std::move(rx),
        [this](std::any v) {
          {
            std::lock_guard lk(mu_);
            got_.push_back(std::move(v));
          }
          cv_.notify_all();
        },
        std::move(cfg));
    EXPECT_TRUE(t);
    if (t) thread_ = std::move(*t);
  }
  ~Harness() { stop(); }

  void stop(std::optional<w::ToWriter> last = std::nullopt) {
    if (tx_) {
      w::stop(std::move(*tx_), thread_, std::move(last));
      tx_.reset();
    }
  }

  void send(w::ToWriter m) {
    auto r = tx_->try_send(std::move(m));
    ASSERT_TRUE(r.has_value());
  }
  w::Sender& sender() { return *tx_; }
  std::thread& thread() { return thread_; }

  /// The next receipt of kind T; receipts of other kinds before it are kept in `others`.
  template <class T>
  std::optional<T> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    std::unique_lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!got_.empty()) {
        std::any v = std::move(got_.front());
        got_.pop_front();
        if (auto* r = std::any_cast<w::Receipt>(&v)) {
          if (auto* t = std::get_if<T>(r)) return std::move(*t);
          others.push_back(std::move(*r));
        } else {
          raw.push_back(std::move(v));
        }
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout && got_.empty()) return std::nullopt;
    }
  }

  /// Every receipt posted so far of kind T (including those kept aside).
  template <class T>
  std::vector<T> all() {
    drain();
    std::vector<T> out;
    for (auto& r : others)
      if (auto* t = std::get_if<T>(&r)) out.push_back(*t);
    return out;
  }

  void drain() {
    std::lock_guard lk(mu_);
    while (!got_.empty()) {
      std::any v = std::move(got_.front());
      got_.pop_front();
      if (auto* r = std::any_cast<w::Receipt>(&v)) others.push_back(std::move(*r));
      else raw.push_back(std::move(v));
    }
  }

  /// Opens a package and gives the record.
  std::shared_ptr<w::Opened> open(const fs::path& path, w::Ticket ticket = 1) {
    send(w::msg::Open{path, ticket});
    auto r = wait<w::rc::Opened>();
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_TRUE(r->result) << (r->result ? "" : r->result.error().code + " " + r->result.error().message);
    return r->result ? *r->result : nullptr;
  }

  /// Creates a package holding the document and gives the record.
  std::shared_ptr<w::Opened> create(const fs::path& path, types::ProjectPtr doc) {
    send(w::msg::Create{path, {}, std::move(doc), 1, 0});
    auto r = wait<w::rc::Opened>();
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_TRUE(r->result) << (r->result ? "" : r->result.error().code + " " + r->result.error().message);
    return r->result ? *r->result : nullptr;
  }

  /// Commits and gives the receipt.
  std::optional<w::rc::Committed> commit(const Editor& ed, std::optional<w::Ticket> ticket = 7) {
    w::msg::Commit c;
    c.ticket = ticket;
    c.epoch = "00000000000000aa";
    c.document = ed.doc.project;
    c.seq = ed.doc.seq;
    send(std::move(c));
    return wait<w::rc::Committed>();
  }

  std::vector<w::Receipt> others;
  std::vector<std::any> raw;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::any> got_;
  std::optional<w::Sender> tx_;
  std::thread thread_;
};

}  // namespace wtest
