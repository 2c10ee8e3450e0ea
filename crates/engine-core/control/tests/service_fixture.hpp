// A control record with a wire context but no server: requests are made by
// hand, and what the clients would receive is read from their outboxes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/state.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/server.hpp"
#include "service/service.hpp"

namespace svc_test {

namespace ctl = qor_engine_core::control;
namespace w = qor_engine_core::writer;
using qor_json::Object;
using qor_json::Value;
using qor_wire::server::Client;

inline std::string text(const Value& v) { return qor_json::compact(v); }

/// A hub with clients, a context and a control record without a writer thread.
class Bench {
 public:
  explicit Bench(ctl::Config config = {}) : engine(std::move(config), qor_wire::service::Waker(channel_)) {
    engine.now = [this] { return clock; };
  }

  /// A connected client with its number.
  std::shared_ptr<Client> client(std::uint64_t number) {
    auto c = std::make_shared<Client>(number, qor_wire::conn::Kind::Tcp, qor_ffi::Fd(),
                                      std::make_shared<const std::string>("too slow\n"));
    hub.insert(c);
    return c;
  }

  qor_wire::service::Request request(const std::shared_ptr<Client>& c, std::uint64_t id, std::string method,
                                     std::string_view params = "{}") {
    auto p = qor_json::parse(params);
    return qor_wire::service::Request{Value(id), std::move(method), p ? std::move(*p) : Value::object(), std::nullopt,
                                      std::nullopt, qor_wire::service::Reply(c, Value(id), 0, clock)};
  }

  void call(const std::shared_ptr<Client>& c, std::uint64_t id, std::string method, std::string_view params = "{}") {
    ctl::serve(engine, cx, request(c, id, std::move(method), params));
  }

  /// Every line queued for the client since the last look.
  static std::vector<std::string> lines(Client& c) {
    std::vector<std::string> out;
    // The queue's read waits on an empty queue: only read what is there.
    bool more = c.out().bytes_queued() > 0;
    while (more) {
      auto item = c.out().pop_item();
      if (!item) break;
      more = item->second;
      if (auto* l = std::get_if<qor_wire::outbox::LineItem>(&item->first)) out.emplace_back(*l->bytes);
      else if (auto* r = std::get_if<qor_wire::outbox::ReplyItem>(&item->first)) out.emplace_back(r->render());
      else if (auto* a = std::get_if<qor_wire::outbox::AckItem>(&item->first)) out.emplace_back(*a->bytes);
      while (!out.back().empty() && out.back().back() == '\n') out.back().pop_back();
    }
    return out;
  }

  /// Opens a record of a packaged project, writable, with a writer queue.
  ctl::Proj& open_package() {
    auto [tx, rx] = w::make_queue(64);
    engine.writer_tx.emplace(std::move(tx));
    writer_rx.emplace(std::move(rx));
    engine.proj = ctl::fresh(ctl::new_project("Song"));
    engine.proj->path = "/nowhere/song.qorproject";
    return *engine.proj;
  }

  /// Applies `n` tempo edits to the open project.
  void edit(std::size_t n) {
    auto& doc = engine.proj->document;
    for (std::size_t i = 0; i < n; ++i) {
      const double bpm = doc.project->tempo == 100 ? 101 : 100;
      auto prepared = doc.prepare(qor_model::journal::Logged(qor_model::command::Command(qor_model::command::ProjectSetTempo{bpm})),
                                  "app", 0, qor_model::apply::BlobSet{}, {});
      ASSERT_TRUE(prepared) << prepared.error().text();
      ASSERT_TRUE(doc.commit(std::move(*prepared)));
    }
  }

  /// The messages the writer would have received.
  std::vector<w::ToWriter> sent() {
    std::vector<w::ToWriter> out;
    std::optional<w::ToWriter> m;
    while (writer_rx && writer_rx->try_recv(m) == w::Receiver::Got::Message) out.push_back(std::move(*m));
    return out;
  }

  qor_wire::service::Instant clock = qor_wire::service::Clock::now();

 private:
  std::shared_ptr<qor_wire::server::Channel> channel_ = std::make_shared<qor_wire::server::Channel>(16);

 public:
  qor_wire::server::Hub hub;
  qor_telemetry::ballistics::ControlLatency latency;
  qor_wire::service::Cx cx{hub, latency, nullptr};
  ctl::Engine engine;
  std::optional<w::Receiver> writer_rx;
};

}  // namespace svc_test
