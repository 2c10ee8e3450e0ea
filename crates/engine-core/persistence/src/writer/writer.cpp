// The writer thread: its loop, the dispatch of each message, the recovery
// from a failure caught at the loop's boundary and the switch to read-only.
#include <fmt/core.h>

#include <exception>

#include "qor_engine_core/persistence/machine_settings.hpp"
#include "qor_engine_core/persistence/writer/writer_state.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/panic.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/thread_name.hpp"
#include "writer/ops.hpp"

namespace qor_engine_core::writer {

// Both arguments are moved in, so the writer owns its configuration and its way of posting
// receipts for its whole life. No package is open until an Open or Create message arrives.
Writer::Writer(WriterConfig config, Post post) : config_(std::move(config)), post_(std::move(post)) {}

Writer::~Writer() { release(); }

// The receipt travels as a std::any, so whoever takes it must ask for the exact receipt type.
void Writer::post(Receipt r) { post_any(std::any(std::move(r))); }

void Writer::post_any(std::any v) {
  // With an empty post function, receipts are dropped silently.
  if (post_) post_(std::move(v));
}

// The package pointer is tested before its mode is read, so this can be asked with nothing open. A
// recorded failure answers false even while the package itself is still in ReadWrite mode.
bool Writer::takes_writes() const {
  return !pkg_.failed && pkg_.package &&
         std::holds_alternative<qor_package::package::ReadWrite>(pkg_.package->mode());
}

void Writer::fail(std::string_view op, std::string cause) {
  // The first failure wins: later ones are neither printed nor posted, so at most one WriteFailed
  // goes out until pkg_ is replaced.
  if (pkg_.failed) return;
  qor_ffi::console::err("qor-core: writer: {} failed: {}; the package is read-only from now on", op, cause);
  // Copied here because the next line moves cause into the receipt. The mark is set before the
  // receipt goes out, so takes_writes() is already false when anyone hears of the failure.
  pkg_.failed = cause;
  post(rc::WriteFailed{std::string(op), std::move(cause)});
}

qor_package::package::OpenOptions Writer::options() const {
  qor_package::package::OpenOptions o;
  o.app_version = "";
  o.core_version = config_.core_version;
  o.socket_path = config_.socket_path;
  o.app_logs = side_ops::app_log_specs();
  o.undo_horizon = 1000;
  // 86400 seconds is 24 hours.
  o.gc_grace = std::chrono::seconds(86400);
  o.trash_budget = 2147483648ull;
  o.allow_short_horizon = false;
  // The configured io replaces the default only in builds with lab hooks.
  if (kLabHooks && config_.faults.io) o.io = *config_.faults.io;
  return o;
}

// Can be called with nothing open, and more than once: it then only resets the record. Open,
// Create, Close and the destructor all come through here.
void Writer::release() {
  if (pkg_.package && takes_writes()) {
    // Journal lines written since the last commit reach the disk before the
    // package is let go; a failure here only loses what was never committed.
    if (auto ok = pkg_.package->sync_logs(); !ok)
      qor_ffi::console::err("qor-core: writer: the logs did not sync at release: {}", ok.error().message());
  }
  // Replacing the whole record, rather than just the package pointer, keeps state of the old
  // package from reaching the next one.
  pkg_ = PerPackage{};
}

namespace {

std::string panic_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    // The text is copied into the returned string, so it outlives the exception.
    return x.what();
  } catch (...) {
    // Something thrown that is not a std::exception has no text to give; the caller's message then
    // ends after the operation's name and a colon.
    return {};
  }
}

// False means that the gate's take() failed. The gate is then removed, so every later message
// passes without waiting.
bool gate_wait(std::optional<Gate>& gate) {
  if (!gate) return true;
  if (!gate->take()) {
    gate.reset();
    return false;
  }
  return true;
}

}  // namespace

// Takes one message at a time until the queue closes. A throw while a message is carried out is
// caught inside the loop and turned into a receipt or the read-only state, so one bad message does
// not end the thread.
void Writer::run(Receiver& rx) {
  for (;;) {
    std::optional<ToWriter> m;
    // The queue is first tried without blocking so that the idle tap is given only when it was
    // found empty, just before the thread blocks in recv.
    auto got = rx.try_recv(m);
    if (got == Receiver::Got::Closed) break;
    if (got == Receiver::Got::Empty) {
      if (kLabHooks && config_.faults.idle_tap) config_.faults.idle_tap->give();
      if (!rx.recv(m)) break;
    }
    // Copied now because the message is moved away below, while the failure path still needs its
    // name.
    const std::string name(op_name(*m));
    if (kLabHooks && config_.faults.step_gate) {
      // The name is sent before the wait, so a listener learns which message is being held at the
      // gate.
      if (config_.faults.op_tap) config_.faults.op_tap->send(name);
      gate_wait(config_.faults.step_gate);
    }
    // Returns straight out of the loop: this message gets no receipt, and the final log sync below
    // is skipped.
    if (kLabHooks && config_.faults.die_at_op && *config_.faults.die_at_op == name) return;
    if (kLabHooks && config_.faults.step_delay) std::this_thread::sleep_for(*config_.faults.step_delay);

    // What a failure receipt needs, taken before the message is consumed.
    std::exception_ptr caught_ex;
    ToWriter* msg = &*m;
    // Values for the failure receipts. kind is the position of the message's type in the ToWriter
    // variant, and the case numbers below rely on that order: moving an alternative means changing
    // them too.
    struct Memo {
      std::size_t kind;
      Ticket ticket = 0;
      std::optional<Ticket> commit_ticket;
      std::string epoch;
      std::uint64_t marks = 0;
      std::string side_name;
      std::uint64_t staged = 0;
      Ledger ledger = Ledger::Goals;
    } memo{msg->index()};
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Commit has its own branch because its ticket is optional and would not fit
          // memo.ticket.
          if constexpr (std::is_same_v<T, msg::Commit>) {
            memo.commit_ticket = x.ticket;
            memo.epoch = x.epoch;
            memo.marks = x.marks;
          } else if constexpr (std::is_same_v<T, msg::SideWrite>) {
            memo.side_name = x.name;
            memo.staged = x.staged;
          } else if constexpr (std::is_same_v<T, msg::LedgerAppend> || std::is_same_v<T, msg::LedgerRead> ||
                               std::is_same_v<T, msg::LedgerCompact>) {
            memo.ledger = x.ledger;
            memo.ticket = x.ticket;
          } else if constexpr (requires { x.ticket; }) {
            // Only a plain Ticket is copied; a ticket member of another type leaves memo.ticket at
            // 0.
            if constexpr (std::is_same_v<decltype(x.ticket), Ticket>) memo.ticket = x.ticket;
          }
        },
        *msg);
    try {
      if (kLabHooks && config_.faults.panic_on_op && *config_.faults.panic_on_op == name) {
        // Cleared before the panic so that it strikes once; the next message of the same name runs
        // normally.
        config_.faults.panic_on_op.reset();
        qor_ffi::panic(fmt::format("test seam: panic_on_op {}", name));
      }
      // The put is moved into the batch, which may also take further messages from the queue
      // before it returns here.
      if (std::holds_alternative<msg::PutData>(*m) && batches_puts()) put_data_batch(rx, std::move(*m));
      else handle(std::move(*m));
    } catch (...) {
      caught_ex = std::current_exception();
    }
    if (!caught_ex) continue;

    qor_ffi::crash_log::caught("writer");
    const std::string text = fmt::format("writer panic in {}: {}", name, panic_text(caught_ex));
    switch (memo.kind) {
      case 0:  // SetRecordingLatency
        if (config_.settings) post(rc::SettingsSet{std::unexpected(config_.settings->panicked(text)), memo.ticket});
        else
          post(rc::SettingsSet{std::unexpected(machine_settings::SettingsError{"SETTINGS_UNAVAILABLE", "no loaded settings owner"}),
                               memo.ticket});
        break;
      case 2:  // Open
      case 4:  // Create
        // The record is dropped directly instead of through release(), so no log sync is tried on
        // a package whose opening was cut short. The writer is not marked failed, and another Open
        // can follow.
        pkg_ = PerPackage{};
        post(rc::Opened{std::unexpected(OpenError{text, qor_json::Value::object(), "PROJECT_OPEN_FAILED"}), memo.ticket});
        break;
      // Neither SaveAs nor Export calls fail(), so a throw in either is told to its requester
      // alone and the open package keeps taking writes.
      case 28:  // SaveAs
        post(rc::SavedAs{std::unexpected(OpenError{text, qor_json::Value(qor_json::Object{{"why", qor_json::Value(text)}}),
                                                   "SAVE_AS_FAILED"}),
                         memo.ticket});
        break;
      case 29:  // Export
        post(rc::Exported{std::unexpected(OpenError{text, qor_json::Value(qor_json::Object{{"why", qor_json::Value(text)}}),
                                                    "EXPORT_FAILED"}),
                          memo.ticket});
        break;
      default: {
        // fail() comes first, so WriteFailed is posted ahead of the operation's own receipt. If
        // the package had already failed, only the latter goes out.
        fail(name, text);
        auto ro = [&] {
          return qor_wire::codes::RpcError::typed(
              "READ_ONLY", fmt::format("The project is read-only: {}", text),
              qor_json::Value(qor_json::Object{{"why", qor_json::Value(text)}}));
        };
        // A commit without a ticket gets no Committed receipt here; its requester learns of the
        // failure through WriteFailed.
        if (memo.kind == 7 && memo.commit_ticket)
          post(rc::Committed{memo.commit_ticket, std::unexpected(CommitFail(text)), memo.epoch, memo.marks});
        else if (memo.kind == 18)
          post(rc::SideWritten{memo.side_name, std::unexpected(ro()), memo.staged});
        else if (memo.kind == 22)
          post(rc::CachePut{std::unexpected(ro()), memo.ticket});
        else if (memo.kind >= 19 && memo.kind <= 21)
          post(rc::LedgerDone{memo.ledger, std::unexpected(ro()), memo.ticket});
        break;
      }
    }
  }
  // The queue is closed and empty: the journal lines since the last commit
  // are made durable before the writer ends.
  if (pkg_.package && takes_writes()) {
    // A failure here also marks the package failed, so the release() in the destructor does not
    // try the sync again.
    if (auto ok = pkg_.package->sync_logs(); !ok) fail("logSync", ok.error().message());
  }
}

void Writer::handle(ToWriter m) { dispatch(m); }

bool Writer::batches_puts() const {
  // A lab hook that acts per message sees each put as its own message.
  const auto& f = config_.faults;
  // Without lab hooks this is always true. panic_on_op is cleared when it fires, so batching can
  // resume after it if no other hook is set.
  return !(kLabHooks && (f.step_gate || f.die_at_op || f.step_delay || f.panic_on_op));
}

namespace {

// What may sit between the data puts of one batch: journal lines and cache
// files, which touch nothing a put writes. Anything else ends the batch.
bool joins_put_batch(const ToWriter& m) {
  return std::holds_alternative<msg::PutData>(m) || std::holds_alternative<msg::Append>(m) ||
         std::holds_alternative<msg::CacheWrite>(m);
}

}  // namespace

void Writer::put_data_batch(Receiver& rx, ToWriter first) {
  // The messages are carried out in their order; only the puts' syncs wait
  // for the end, and each put is answered once its value is durable. A put
  // that meets a package no longer taking writes is answered as it comes.
  std::vector<msg::PutData> staged;
  // Only a put that has a value and meets a writable package is staged. Any other goes straight to
  // put_data, taking no place in the batch but still counting towards kPutWindow.
  auto put = [&](msg::PutData& p) {
    if (takes_writes() && p.value) staged.push_back(std::move(p));
    else side_ops::put_data(*this, p);
  };
  put(std::get<msg::PutData>(first));
  std::optional<ToWriter> more;
  // taken starts at 1 for the first put. Two limits apply: kPutBatch bounds the staged puts, and
  // kPutWindow bounds all messages, so a long run of journal lines cannot delay the answers. For
  // example, put, Append, put, Commit stages two puts, and the Commit ends the batch.
  for (std::size_t taken = 1; staged.size() < kPutBatch && taken < kPutWindow; ++taken) {
    if (!rx.try_recv_if(more, joins_put_batch)) break;
    if (auto* p = std::get_if<msg::PutData>(&*more)) put(*p);
    else {
      // Taken before dispatch, which may move the message's contents out.
      const std::string name(op_name(*more));
      try {
        // Caught here rather than in run(), because a throw leaving this function would abandon
        // the staged puts without their sync and answers.
        dispatch(*more);
      } catch (...) {
        // As the loop does for a message that panics; the puts before it stand.
        qor_ffi::crash_log::caught("writer");
        fail(name, fmt::format("writer panic in {}: {}", name, panic_text(std::current_exception())));
      }
    }
    more.reset();
  }
  // A lone put takes the ordinary path, as if it had not been batched.
  if (staged.size() == 1) return side_ops::put_data(*this, staged.front());
  if (!staged.empty()) side_ops::put_data_all(*this, staged);
}

// Picks the handler at compile time by the message's type. A type added to ToWriter without a
// branch here reaches the static_assert and does not compile. Handlers get the message by
// reference and may move from it.
void Writer::dispatch(ToWriter& m) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, msg::SetRecordingLatency>) side_ops::set_recording_latency(*this, x);
        else if constexpr (std::is_same_v<T, msg::ResolveIdentity>) ops::resolve_identity(*this, x);
        else if constexpr (std::is_same_v<T, msg::Open>) {
          // The old package is synced and let go before the new path is tried, so a failed open
          // leaves nothing open rather than the previous package.
          release();
          auto r = open(x.path);
          // Clears whatever a failed open left in pkg_ before the receipt is posted.
          if (!r) release();
          post(rc::Opened{std::move(r), x.ticket});
        } else if constexpr (std::is_same_v<T, msg::EmptyTrash>) ops::empty_trash(*this, x);
        else if constexpr (std::is_same_v<T, msg::Create>) {
          release();
          auto r = create(x);
          if (!r) release();
          post(rc::Opened{std::move(r), x.ticket});
        } else if constexpr (std::is_same_v<T, msg::Append>) append_or_hold(std::move(x.entry));
        else if constexpr (std::is_same_v<T, msg::PutStateBlobs>) ops::put_state_blobs(*this, x);
        else if constexpr (std::is_same_v<T, msg::Commit>) ops::commit(*this, x);
        else if constexpr (std::is_same_v<T, msg::AppendArrangement>) ops::append_arrangement(*this, x);
        else if constexpr (std::is_same_v<T, msg::Arrangement>) ops::arrangement(*this, x);
        else if constexpr (std::is_same_v<T, msg::SaveSession>) ops::save_session(*this, x);
        else if constexpr (std::is_same_v<T, msg::SaveSync>) ops::save_sync(*this, x);
        else if constexpr (std::is_same_v<T, msg::AdoptBlob>) side_ops::adopt_blob(*this, x);
        else if constexpr (std::is_same_v<T, msg::RegisterMedia>) side_ops::register_media(*this, x);
        else if constexpr (std::is_same_v<T, msg::Gc>) side_ops::gc(*this, x);
        else if constexpr (std::is_same_v<T, msg::PutData>) side_ops::put_data(*this, x);
        else if constexpr (std::is_same_v<T, msg::ConfirmData>) side_ops::confirm_data(*this, x);
        else if constexpr (std::is_same_v<T, msg::ReadData>) side_ops::read_data(*this, x);
        else if constexpr (std::is_same_v<T, msg::SideWrite>) ops::side_write(*this, x);
        else if constexpr (std::is_same_v<T, msg::LedgerAppend>) side_ops::ledger_append(*this, x);
        else if constexpr (std::is_same_v<T, msg::LedgerRead>) side_ops::ledger_read(*this, x);
        else if constexpr (std::is_same_v<T, msg::LedgerCompact>) side_ops::ledger_compact(*this, x);
        else if constexpr (std::is_same_v<T, msg::CachePut>) ops::cache_put(*this, x);
        else if constexpr (std::is_same_v<T, msg::CacheWrite>) side_ops::cache_write(*this, x);
        else if constexpr (std::is_same_v<T, msg::CacheRead>) side_ops::cache_read(*this, x);
        else if constexpr (std::is_same_v<T, msg::RemapData>) side_ops::remap_data(*this, x);
        else if constexpr (std::is_same_v<T, msg::Close>) {
          // Closed is posted after the release, so its receiver can count on the package having
          // been let go.
          release();
          post(rc::Closed{x.ticket});
        } else if constexpr (std::is_same_v<T, msg::SyncLogs>) {
          // A read-only or absent package makes this a no-op, and no receipt is posted on success;
          // a failed sync is heard of through WriteFailed.
          if (takes_writes()) {
            if (auto ok = pkg_.package->sync_logs(); !ok) fail("logSync", ok.error().message());
          }
        } else if constexpr (std::is_same_v<T, msg::SaveAs>) ops::save_as(*this, x);
        else if constexpr (std::is_same_v<T, msg::Export>) ops::export_(*this, x);
        else if constexpr (std::is_same_v<T, msg::PluginStates>) side_ops::plugin_states(*this, x);
        else static_assert(sizeof(T) == 0, "every message kind is dispatched");
      },
      m);
}

std::expected<std::thread, std::string> spawn(Receiver rx, Post post, WriterConfig config) {
  try {
    // The catch covers starting the thread, not what runs on it. The receiver, post function and
    // configuration are moved into the thread's function, which is mutable so that it can move
    // them on.
    return qor_ffi::os::start_thread("qor-core-writer", [rx = std::move(rx), post = std::move(post),
                                                          config = std::move(config)]() mutable {
      auto w = std::make_unique<Writer>(std::move(config), std::move(post));
      w->run(rx);
      // Destroys the writer on its own thread, so the package has been released by the time a join
      // returns.
      w.reset();
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::thread, std::string> spawn(Receiver rx, qor_wire::service::Waker waker, WriterConfig config) {
  return spawn(std::move(rx), post_through(std::move(waker)), std::move(config));
}

// The caller is not told whether the message was queued: a full queue or a missing writer is only
// printed.
void send_last(const Sender& tx, ToWriter last, std::chrono::milliseconds wait) {
  if (auto sent = tx.send_waiting(std::move(last), wait); !sent)
    qor_ffi::console::err(
        "qor-core: writer: the last commit could not be queued ({}); the journal still holds its lines",
        sent.error().kind == SendError::Kind::Full ? "the queue stayed full" : "the writer is gone");
}

void stop(Sender tx, std::thread& thread, std::optional<ToWriter> last, std::chrono::milliseconds wait) {
  // Must come before the sender is dropped, since nothing can be queued through it afterwards.
  if (last) send_last(tx, std::move(*last), wait);
  { Sender closing = std::move(tx); }
  // The sender is gone by now, which lets run() see the queue close and return. Joining while
  // still holding it would leave the writer waiting in recv and this thread waiting for the
  // writer. A thread that never started is not joinable and is skipped.
  if (thread.joinable()) thread.join();
}

void stop(Sender tx, std::thread& thread) { stop(std::move(tx), thread, std::nullopt); }

}  // namespace qor_engine_core::writer
