// Plugin state reads and their conversions, on a control record with a wire
// context but no server: host reads fed by hand-made host events, stored
// reads answered by hand-made writer results, the worker's conversions
// received from the waker's channel, and time moved by the record's clock.
#include <gtest/gtest.h>

#include <cstring>

#include "control/state.hpp"
#include "qor_engine_core/plugins/ext_plugins.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_legacy_state/state.hpp"
#include "qor_package/hash.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/server.hpp"

namespace ext_plugins_reads_test {

namespace {

namespace ctl = qor_engine_core::control;
namespace xs = qor_engine_core::ext_plugins;
namespace w = qor_engine_core::writer;
namespace sv = qor_bridge::supervisor;
namespace qorp = qor_bridge::qorp;
namespace ls = qor_legacy_state;
namespace types = qor_model::types;
using qor_json::Value;

// An empty view may carry a null data pointer, and memcpy must not be given one even for zero
// bytes, so the copy is skipped and an empty vector comes back.
xs::Bytes reads_bytes(std::string_view s) {
  xs::Bytes b(s.size());
  if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());
  return b;
}
std::string reads_text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
std::string reads_b64(std::span<const std::byte> b) { return qor_engine_core::fx_state::to_base64(reads_text(b)); }
// The two vectors are named locals because the chunks only borrow them through spans; they have to
// live until encode has returned its own bytes. value() throws if the encoder refuses the parts,
// so a bad setup ends the test there.
xs::Bytes reads_vst3(std::string_view comp, std::string_view ctl) {
  const auto a = reads_bytes(comp), k = reads_bytes(ctl);
  return qorp::encode(qorp::Vst3Chunks{std::span<const std::byte>(a), std::span<const std::byte>(k)}).value();
}
// The expected side of the conversion tests. A read is fed the parts wrapped by reads_vst3 and
// must answer with the same parts wrapped by the JUCE writer, as base64 text.
std::string reads_older(std::string_view comp, std::string_view ctl) {
  const auto a = reads_bytes(comp), k = reads_bytes(ctl);
  return reads_b64(ls::juce::write_vst3(std::span<const std::byte>(a), std::span<const std::byte>(k)));
}

// Used both as the reference a pending read falls back on and as the exact path stored_reads
// expects in the writer's message, so the two uses have to stay the same text.
constexpr std::string_view kReadsRef =
    "plugin-state/0000000000000000000000000000000000000000000000000000000000000000.bin";
// This is parsed into the pending read and also pasted unparsed into the expected answer. It must
// therefore already be in the form the compact writer gives, with the same key order and the same
// number text, or equal values would compare as different strings.
constexpr std::string_view kReadsHost = R"({"automated":{"dry":false,"wet":false},"dry":0.0,"wet":1.0})";

/// A control record whose waker posts to a channel the test reads, with a
/// writer queue nothing drains and a clock the test moves.
struct ReadsRig {
  // Members are initialised in the order they are declared: the channel comes before the engine
  // whose waker is built on it, and the hub and latency come before the context made from them.
  // Reordering them would pass objects that do not exist yet.
  std::shared_ptr<qor_wire::server::Channel> channel = std::make_shared<qor_wire::server::Channel>(64);
  qor_wire::server::Hub hub;
  qor_telemetry::ballistics::ControlLatency latency;
  qor_wire::service::Cx cx{hub, latency, nullptr};
  ctl::Engine e{ctl::Config{}, qor_wire::service::Waker(channel)};
  std::optional<w::Receiver> rx;
  qor_wire::service::Instant clock = qor_wire::service::Clock::now();
  std::shared_ptr<qor_wire::server::Client> client =
      std::make_shared<qor_wire::server::Client>(1, qor_wire::conn::Kind::Tcp, qor_ffi::Fd(),
                                                 std::make_shared<const std::string>("too slow\n"));
  std::uint64_t ids = 0;

  // The clock function captures this, so a rig must stay where it was built; a copied or moved one
  // would still read the first rig's clock. Because the function reads the member on each call, a
  // later "clock +=" is seen by the engine at once.
  ReadsRig() {
    e.now = [this] { return clock; };
    auto [tx, r] = w::make_queue(64);
    e.writer_tx.emplace(std::move(tx));
    rx.emplace(std::move(r));
    e.proj = ctl::fresh(ctl::new_project("Song"));
    e.proj->path = "/nowhere/song.qorproject";
    hub.insert(client);
  }
  /// A waiting read as the live host path makes it.
  void host_read(std::uint64_t key, std::uint32_t slot, bool with_ref) {
    // The entry is put straight into the pending list, so no live host or request is needed. Its
    // deadline is one second after the rig's present clock, and without a reference it has no
    // stored state to fall back on.
    xs::Form form;
    form.host = *qor_json::parse(kReadsHost);
    auto reply = std::make_unique<qor_wire::service::Reply>(client, Value(++ids), 0, clock);
    std::optional<std::string> ref;
    if (with_ref) ref = std::string(kReadsRef);
    e.plugins.slot_reads.pending.reads.push_back(
        xs::StateRead{xs::StateRead::Host{ref, key, slot, nullptr}, std::move(form), std::move(reply),
                      e.now() + std::chrono::seconds(1), xs::next_seq(e.plugins)});
  }
  /// The one worker result the next wake-up brings, handed to the module.
  void wake() {
    // The wait is up to 30 real seconds, since the worker runs in real time while the rig's clock
    // stands still. An ASSERT in a helper leaves only the helper, so after a failure here the
    // calling test goes on.
    qor_wire::server::Msg m;
    ASSERT_EQ(channel->recv(m, std::chrono::seconds(30)), qor_wire::server::Channel::Recv::Got);
    auto* v = std::get_if<qor_wire::server::WakeMsg>(&m);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(xs::wake(e, e.plugins, cx, v->value));
  }
  /// The stored-state reads sent to the writer since the last look: their tickets.
  std::vector<std::uint64_t> stored_reads() {
    // The queue is emptied by the look, so a second call sees only what was sent in between.
    // Messages of other kinds are taken out and dropped.
    std::vector<std::uint64_t> out;
    std::optional<w::ToWriter> m;
    while (rx->try_recv(m) == w::Receiver::Got::Message)
      if (auto* p = std::get_if<w::msg::PluginStates>(&*m)) {
        EXPECT_TRUE(p->read);
        EXPECT_EQ(p->paths, std::vector<std::string>{std::string(kReadsRef)});
        out.push_back(p->ticket);
      }
    return out;
  }
  /// The answers the client received, as result text or error message.
  std::vector<std::string> answers() {
    // Reading drains the client's outbox, so each call gives only the answers since the last one.
    // Lines that are not JSON, or that hold neither a result nor an error, are left out and do not
    // show up in the comparison.
    std::vector<std::string> out;
    bool more = client->out().bytes_queued() > 0;
    while (more) {
      auto item = client->out().pop_item();
      if (!item) break;
      more = item->second;
      std::string line;
      if (auto* r = std::get_if<qor_wire::outbox::ReplyItem>(&item->first)) line = r->render();
      else if (auto* l = std::get_if<qor_wire::outbox::LineItem>(&item->first)) line = *l->bytes;
      auto v = qor_json::parse(line);
      if (!v) continue;
      if (const Value* r = v->find("result")) out.push_back(qor_json::compact(*r));
      else if (const Value* err = v->find("error")) out.push_back(std::string(err->find("message")->as_string()));
    }
    return out;
  }
  // Doubled braces are literal ones in the format text. An empty state gives
  // {"host":{...},"state":""}, which is how a read that found no state is expected to end.
  std::string raw_answer(std::string_view state) {
    return fmt::format(R"({{"host":{},"state":"{}"}})", kReadsHost, state);
  }
};

TEST(ExtPluginReads, AHostReadIsConvertedWhenItsBytesArriveAndFallsBackWhenTheyCannot) {
  ReadsRig r;
  const auto bytes = std::make_shared<const xs::Bytes>(reads_vst3("live", "c"));
  r.host_read(7, 2, true);
  // Another slot's state, or another chain's, is not this read's.
  xs::on_event(r.e, r.e.plugins, sv::Event(sv::ev::StateRead{"", bytes, 7, 0, 1, 3, false}));
  // The pending read is for key 7, slot 2. The event before this one has key 7 but slot 3, this
  // one has slot 2 but key 8, so both fields have to match before the bytes are taken.
  xs::on_event(r.e, r.e.plugins, sv::Event(sv::ev::StateRead{"", bytes, 8, 0, 1, 2, false}));
  xs::tick(r.e, r.e.plugins, r.cx);
  EXPECT_EQ(r.e.plugins.slot_reads.pending.reads.size(), 1u);
  // Its own bytes are converted at the next tick, before the deadline.
  xs::on_event(r.e, r.e.plugins, sv::Event(sv::ev::StateRead{"", bytes, 7, 0, 1, 2, false}));
  // The tick hands the bytes to the worker and the wake-up brings the converted text back, so the
  // answer can be looked for only after both. The clock has not moved since the read was made, so
  // the deadline cannot be what ended it.
  xs::tick(r.e, r.e.plugins, r.cx);
  r.wake();
  EXPECT_EQ(r.answers(), std::vector<std::string>{r.raw_answer(reads_older("live", "c"))});
  EXPECT_TRUE(r.e.plugins.slot_reads.pending.reads.empty());
  // The read did carry a reference; live bytes must keep the writer from being asked at all.
  EXPECT_TRUE(r.stored_reads().empty());
}

TEST(ExtPluginReads, AHostReadThatGetsNoBytesAsksThePackage) {
  // The four ways a host read can end without bytes. They share one check because each must lead
  // to the same request for the stored state.
  struct Case {
    const char* what;
    std::optional<sv::Event> event;  ///< none: the second passes
  };
  const Case cases[] = {
      {"the deadline", std::nullopt},
      {"chain down", sv::Event(sv::ev::ChainDown{7, {}})},
      {"state refused", sv::Event(sv::ev::StateRefused{{}, 7, 0, 2, true})},
      {"state too large", sv::Event(sv::ev::StateTooLarge{7, 0, 68157440, 2})},
  };
  for (const auto& c : cases) {
    ReadsRig r;
    r.host_read(7, 2, true);
    // A first tick with the clock unmoved and no event proves that a waiting read asks the writer
    // for nothing. Without it, a request sent too early would pass as the fallback.
    xs::tick(r.e, r.e.plugins, r.cx);
    ASSERT_TRUE(r.stored_reads().empty()) << c.what;
    if (c.event) xs::on_event(r.e, r.e.plugins, *c.event);
    else r.clock += std::chrono::seconds(1);
    // In the deadline case the clock now equals the deadline exactly, one second after the read
    // was made, so reaching the deadline counts as passing it.
    xs::tick(r.e, r.e.plugins, r.cx);
    const auto tickets = r.stored_reads();
    ASSERT_EQ(tickets.size(), 1u) << c.what;
    // The package's stored state answers.
    xs::StatesRead back;
    // The ticket is the link between the writer's result and the waiting read, so it has to be the
    // one taken from the request.
    back.ticket = tickets[0];
    // The stored item is base64 of the same container a host would send. It goes through the
    // worker as well, which is why a wake-up is needed before the answer is there.
    back.items.emplace_back(xs::StateItem{xs::StateItem::Read{reads_b64(reads_vst3("stored", "k")), 0}});
    xs::states_read(r.e, r.e.plugins, r.cx, std::move(back));
    r.wake();
    EXPECT_EQ(r.answers(), std::vector<std::string>{r.raw_answer(reads_older("stored", "k"))}) << c.what;
  }
}

TEST(ExtPluginReads, WithoutAStoredStateOrInTimeTheReadEndsWithoutOne) {
  ReadsRig r;
  r.host_read(7, 2, false);
  r.clock += std::chrono::seconds(1);
  xs::tick(r.e, r.e.plugins, r.cx);
  // With no reference there is nothing to convert: the tick answers by itself, without a wake-up,
  // and the result is a success with an empty state, not an error.
  EXPECT_EQ(r.answers(), std::vector<std::string>{r.raw_answer("")});
  EXPECT_TRUE(r.stored_reads().empty());

  // A stored read the writer does not answer in ten seconds is busy; its late answer is dropped.
  r.host_read(7, 2, true);
  r.clock += std::chrono::seconds(1);
  xs::tick(r.e, r.e.plugins, r.cx);
  const auto tickets = r.stored_reads();
  ASSERT_EQ(tickets.size(), 1u);
  // Ten seconds from the tick that sent the request, not from the first deadline. Reaching the
  // limit exactly is enough to give up.
  r.clock += std::chrono::seconds(10);
  xs::tick(r.e, r.e.plugins, r.cx);
  EXPECT_EQ(r.answers(), std::vector<std::string>{"The plugin state read did not finish; retry"});
  xs::StatesRead late;
  // The late result carries the right ticket on purpose, so it could be dropped only because no
  // read waits under that ticket any more.
  late.ticket = tickets[0];
  late.items.emplace_back(std::string("late"));
  xs::states_read(r.e, r.e.plugins, r.cx, std::move(late));
  EXPECT_TRUE(r.answers().empty());
}

TEST(ExtPluginReads, StoredStatesThatCannotBeAnsweredAreAnsweredWithoutThem) {
  // The writer's item is either a result or an error text, and the table holds both forms.
  struct Case {
    const char* what;
    std::variant<xs::StateItem, std::string> item;
  };
  // This is a well-formed container, since value() would throw otherwise. The case is therefore
  // about the plugin format not fitting the slot, not about damaged bytes.
  const xs::Bytes au = qorp::encode(qorp::AuPlist{reads_bytes("bplist00xyz")}).value();
  // "QU-D" has a full group of four characters, so its length is fine, but "-" is not in the
  // standard base64 alphabet. The last row is a result of the wrong sort: a size check answering a
  // request that asked for the bytes.
  const Case cases[] = {
      {"not base64", xs::StateItem{xs::StateItem::Read{"QU-D", 0}}},
      {"not a container", xs::StateItem{xs::StateItem::Read{reads_b64(reads_bytes("VC2!....")), 0}}},
      {"an AU state on a VST3 slot", xs::StateItem{xs::StateItem::Read{reads_b64(au), 0}}},
      {"an unreadable blob", std::string("no such blob")},
      {"a size", xs::StateItem{xs::StateItem::Checked{12}}},
  };
  for (const auto& c : cases) {
    ReadsRig r;
    r.host_read(7, 2, true);
    r.clock += std::chrono::seconds(1);
    xs::tick(r.e, r.e.plugins, r.cx);
    const auto tickets = r.stored_reads();
    ASSERT_EQ(tickets.size(), 1u);
    xs::StatesRead back;
    back.ticket = tickets[0];
    back.items.push_back(c.item);
    xs::states_read(r.e, r.e.plugins, r.cx, std::move(back));
    auto got = r.answers();
    // Some items are turned down on the control at once and others only after the worker has tried
    // them. The test accepts either path, and waits for a wake-up only when no answer is there
    // yet, as it would otherwise block for one that never comes.
    if (got.empty()) {  // converted on the worker first
      r.wake();
      got = r.answers();
    }
    EXPECT_EQ(got, std::vector<std::string>{r.raw_answer("")}) << c.what;
  }
}

TEST(ExtPluginReads, TheSixtyFifthReadIsBusyWhileSixtyFourWait) {
  ReadsRig r;
  types::Slot slot;
  // The parse result is dereferenced unchecked, so the text has to be a valid id.
  slot.id = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-000000000001");
  types::External x;
  x.state_ref = types::BlobRef::parse(kReadsRef, "plugin-state");
  slot.kind = x;
  const Value params = Value::object();
  qor_engine_core::request::Context rq;
  for (int i = 0; i < 65; ++i) {
    // The call holds the reply by reference, and get_raw_state empties this optional when it keeps
    // the reply for later. Each turn needs a new one, as a taken reply cannot be used for the next
    // request.
    std::optional<qor_wire::service::Reply> reply(std::in_place, r.client, Value(i), 0, r.clock);
    ctl::Call call{"plugin.getRawState", params, reply, rq};
    auto got = xs::get_raw_state(r.e, r.e.plugins, r.cx, call, slot);
    if (i < 64) {
      EXPECT_TRUE(got.has_value()) << i;
      EXPECT_FALSE(reply.has_value()) << i << ": the reply waits";
    } else {
      // Index 64 is the 65th request. It must be refused with an error rather than an empty state,
      // which a client would read as "this plugin has none".
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "Too many plugin state reads are waiting; retry");
    }
  }
  // The refused request must not reach the writer: 65 calls, 64 messages.
  EXPECT_EQ(r.stored_reads().size(), 64u);
}

TEST(ExtPluginDecode, AStateTextBecomesItsContainerAndItsDigest) {
  // The older form with a component part and no controller part. The container built below has the
  // same two parts, so equal bytes show that the missing controller stays missing instead of
  // becoming an empty one.
  const auto vc2 = ls::juce::write_vst3(reads_bytes("a"), std::nullopt);
  const auto got = xs::decode_state(reads_b64(vc2), xs::TextKind::Raw, xs::SlotFormat::Vst3);
  ASSERT_TRUE(got.has_value());
  const auto container =
      qorp::encode(qorp::Vst3Chunks{std::span<const std::byte>(reads_bytes("a")), std::nullopt}).value();
  EXPECT_EQ(*got->bytes, reads_text(container));
  EXPECT_EQ(reads_text(*got->live), reads_text(container));
  // The digest is taken over the container, not over the base64 text that came in.
  EXPECT_EQ(got->sha, qor_package::hash::sha256(reads_text(container)));
  // The same valid text is refused when the slot's format or the text kind does not fit, so a
  // refusal here is not about the text being unreadable.
  EXPECT_FALSE(xs::decode_state(reads_b64(vc2), xs::TextKind::Raw, xs::SlotFormat::Au));
  EXPECT_FALSE(xs::decode_state("", xs::TextKind::ValueTree, xs::SlotFormat::Vst3));
  EXPECT_FALSE(xs::decode_state(reads_b64(vc2), xs::TextKind::None, xs::SlotFormat::Vst3));
}

}  // namespace

namespace {

TEST(ExtPluginWrites, SixtyFourWaitAndTheirAnswersWaitForAFreeControl) {
  ReadsRig r;
  const auto slot = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-000000000002");
  const Value params = Value::object();
  qor_engine_core::request::Context rq;
  // The reply lives only as long as this call. A write that has to wait takes it out; for one
  // answered at once it is dropped here, and the outbox is cleared for that reason before the
  // waiting writes are checked.
  const auto write = [&](std::string text, xs::TextKind kind) {
    std::optional<qor_wire::service::Reply> reply(std::in_place, r.client, Value(++r.ids), 0, r.clock);
    ctl::Call call{"plugin.setRawState", params, reply, rq};
    return xs::enqueue(r.e, r.e.plugins, r.cx, call, slot, std::move(text), kind, xs::SlotFormat::Vst3, std::nullopt);
  };
  // A text whose decoded size would pass its limit is refused at once, unqueued.
  EXPECT_EQ(qor_json::compact(write(std::string(89478492, 'A'), xs::TextKind::Raw).value()), R"({"success":false})");
  EXPECT_EQ(qor_json::compact(write(std::string(134217732, 'A'), xs::TextKind::ValueTree).value()),
            R"({"success":false})");
  EXPECT_TRUE(r.e.plugins.slot_reads.pending.raw_sets.empty());
  // Even an empty text of kind None takes a place in the queue. That makes these the cheapest
  // writes that can fill it.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(write("", xs::TextKind::None).has_value()) << i;
  const auto refused = write("", xs::TextKind::None);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Too many plugin state reads are waiting; retry");
  (void)r.answers();  // the replies of the writes answered at once, which dispatch would have answered
  // While a project operation holds the control, decoded writes wait.
  r.e.busy = std::make_unique<ctl::Busy>();
  // One wake-up per write brings its decoded result back. As the control is busy the results are
  // parked, in the list checked below, and the client hears nothing.
  for (int i = 0; i < 64; ++i) r.wake();
  EXPECT_TRUE(r.answers().empty());
  EXPECT_EQ(r.e.plugins.slot_reads.pending.decoded.size(), 64u);
  r.e.busy.reset();
  xs::tick(r.e, r.e.plugins, r.cx);
  // The slot is not in the document: each write answers false.
  EXPECT_EQ(r.answers(), std::vector<std::string>(64, R"({"success":false})"));
}

}  // namespace

}  // namespace ext_plugins_reads_test
