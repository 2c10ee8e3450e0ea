/*
 * Carries a request's outcome back to the client that sent it, and events out through the hub. A
 * Reply holds the client, the request id and the weight to be released; the first finish call
 * queues the answer, and then done_since_handed closes the books and yields the elapsed
 * nanoseconds. Cx takes a Reply by value, renders the result and records that time as latency.
 * Waker is separate: it keeps a channel's sender count in step with its own copies and posts
 * values to that channel.
 */
#include "qor_wire/service.hpp"

#include "qor_wire/server.hpp"
#include "qor_wire/telemetry.hpp"

namespace qor_wire::service {

using qor_json::Value;

Reply::Reply(std::shared_ptr<server::Client> client, Value id, std::uint64_t weight, Instant handed)
    : client_(std::move(client)), id_(std::move(id)), weight_(weight), handed_(handed), read_(handed) {}

// finished_ is copied before the source is marked, so an open reply stays open in its new owner
// and only that owner can answer.
Reply::Reply(Reply&& o) noexcept
    : client_(std::move(o.client_)),
      id_(std::move(o.id_)),
      weight_(o.weight_),
      handed_(o.handed_),
      read_(o.read_),
      finished_(o.finished_),
      aside_(o.aside_) {
  o.finished_ = true;  // the moved-from shell answers nothing
}

// A reply dropped unanswered, say on an early return or an exception, still sends an internal
// error, which also releases its weight.
Reply::~Reply() {
  if (finished_ || !client_) return;
  try {
    finish(server::line_of(protocol::error_response(id_, codes::RpcError::internal())));
  } catch (...) {
    // Destructors never throw; the client then simply gets no answer.
  }
}

std::size_t Reply::outbox_room() const { return client_ ? client_->out().room() : 0; }

Reply&& Reply::read_at(Instant at) && {
  // Never later than the hand-over: with handed_ at 10 ms, an `at` of 12 ms gives 10 and one of 7
  // ms gives 7.
  read_ = std::min(handed_, at);
  return std::move(*this);
}

// Runs only after the push has returned. If the push throws, finished_ is still false and the
// destructor tries to send an error instead. aside_ tells the release whether set_aside was
// counted.
std::uint64_t Reply::done_since_handed() {
  finished_ = true;
  client_->flight().release(weight_, aside_);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - handed_).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t Reply::finish(std::string line, std::shared_ptr<qor_ffi::Fd> fd) {
  if (finished_) return 0;
  // A line of exactly kSpareBytes is still copied; a longer one, or any line with a descriptor,
  // goes as its own item.
  if (fd == nullptr && line.size() <= outbox::kSpareBytes) {
    // Copied into storage the write thread gives back: `line` is then freed
    // here, where it was made, and the queue's storage is reused.
    client_->push_copy(line);
    return done_since_handed();
  }
  auto bytes = std::make_shared<const std::string>(std::move(line));
  const auto size = bytes->size() + outbox::kItemOverhead;
  client_->push(outbox::LineItem{std::move(bytes), std::move(fd)}, size);
  return done_since_handed();
}

std::uint64_t Reply::finish_copy(std::string_view line) {
  if (finished_) return 0;
  if (line.size() > outbox::kSpareBytes) return finish(std::string(line));
  client_->push_copy(line);
  return done_since_handed();
}

std::uint64_t Reply::finish_deferred(std::function<server::ResultText()> producer, std::size_t size_hint) {
  if (finished_) return 0;
  // The closure owns a copy of the id, so it doesn't depend on this Reply, which may be gone when
  // it runs.
  auto render = [id = id_, producer = std::move(producer)]() -> std::string {
    try {
      return server::render_reply(id, producer());
    } catch (...) {
      return server::line_of(protocol::error_response(id, codes::RpcError::internal()));
    }
  };
  client_->push(outbox::ReplyItem{std::move(render)}, size_hint + outbox::kItemOverhead);
  // The time returned ends at queueing, so it leaves out a producer that runs later.
  return done_since_handed();
}

void Reply::set_aside() {
  if (finished_ || aside_ || !client_) return;
  client_->flight().set_aside();
  aside_ = true;
}

std::uint64_t Reply::client_number() const { return client_ ? client_->number() : 0; }
conn::Kind Reply::client_kind() const { return client_ ? client_->kind() : conn::Kind::Tcp; }

Waker::Waker(std::shared_ptr<server::Channel> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
Waker::Waker(const Waker& o) : ch_(o.ch_) { ch_->add_sender(); }
Waker& Waker::operator=(const Waker& o) {
  if (this != &o) {
    o.ch_->add_sender();
    // The drop must come before ch_ is replaced, so that it reaches the old channel.
    ch_->drop_sender();
    ch_ = o.ch_;
  }
  return *this;
}
Waker::~Waker() { ch_->drop_sender(); }

bool Waker::wake(std::any value) const { return ch_->send(server::WakeMsg{std::move(value)}); }

void Cx::answer(Reply reply, std::expected<Value, codes::RpcError> result) {
  const auto& id = reply.id();
  if (!result) {
    latency_.record(reply.finish(server::line_of(protocol::error_response(id, result.error()))));
    return;
  }
  // A small answer is rendered into the kept storage and copied into the
  // client's queue, so that no line is allocated for it (nor freed on the
  // write thread); a large one moves there whole, and the storage starts again.
  line_.clear();
  server::append_result_line(line_, id, *result);
  if (line_.size() <= outbox::kSpareBytes) {
    latency_.record(reply.finish_copy(line_));
  } else {
    latency_.record(reply.finish(std::move(line_)));
    line_ = std::string();
  }
}

void Cx::answer_deferred(Reply reply, std::function<server::ResultText()> producer, std::size_t size_hint) {
  latency_.record(reply.finish_deferred(std::move(producer), size_hint));
}

std::size_t Cx::publish(std::string_view event, Value params) { return hub_.publish(event, std::move(params)); }

bool Cx::publish_acked(std::string_view event, Value params, std::function<void()> callback, std::uint64_t client) {
  return hub_.publish_acked(event, std::move(params), std::move(callback), client);
}

bool Cx::send_acked_to(std::uint64_t client, std::string_view event, Value params, std::function<void()> callback) {
  return hub_.send_acked_to(client, event, std::move(params), std::move(callback));
}

bool Cx::connected(std::uint64_t client) const { return hub_.connected(client); }

void Cx::announce_layout(const qor_telemetry::reader::Layout& layout) {
  // With no host, the layout goes straight to the hub as an event.
  if (host_) host_->announce_layout(hub_, layout);
  else hub_.publish("telemetryLayout", telemetry::layout_json(layout));
}

}  // namespace qor_wire::service
