// Joining built parts into one schedule, and the parameter layout.
#include <algorithm>
#include <tuple>

#include "build/shared.hpp"
#include "qor_graph/compile.hpp"
#include "qor_graph/render.hpp"

namespace qor_graph::compile {

namespace {
namespace tag = schedule::tag;
using desc::KindTag;
// Once 64 holds are in the table, a further Hold op is still scheduled, but with kNone in arg_a
// instead of a table index.
constexpr std::size_t kMaxHolds = 64;

using RotorOps = std::vector<std::tuple<std::uint32_t, std::uint16_t, std::uint8_t>>;

// Where a part's numbering starts in the joined schedule.
struct Bases {
  // Every base is the joined size just before the part is added, so a part-local number n becomes
  // base + n.
  std::uint32_t op = 0;
  std::uint32_t buf = 0;
  std::uint32_t param = 0;
  // This one offsets positions in the joined vcas list, which Fader ops point into. vca_num below
  // offsets the VCA numbers stored in that list and in a Vca op's arg_b. The two advance
  // separately, by list length and by vca_count, so they must not be swapped.
  std::uint32_t vca = 0;
  std::uint32_t vca_num = 0;
};

// Moves an op of part build b onto the joined numbering and appends the
// tables it reads (sounds, clips, lanes, holds…) to the schedule.
void bind_op_tables(schedule::Node& op, const desc::NodeDesc* nd, const PartBuild& b, const Bases& at, bool& hold_seen,
                    schedule::Schedule& sched, std::vector<desc::SampleRef>& samples, RotorOps& rotor_ops,
                    const GraphDesc& g, const CompileOptions& opt) {
  // The cases that read nd->kind need a description, so ops of those tags must come with a
  // non-null nd; only the cases that merely shift slots can do without one. In each table case the
  // index is the table's size before the push, so the push has to come second.
  switch (op.tag) {
    case tag::kSampler: {
      const auto& k = std::get<desc::kind::Sampler>(nd->kind);
      op.arg_a = static_cast<std::uint32_t>(sched.sounds.size());
      sched.sounds.push_back(k.sounds);
      // Gathered here so that the schedule lists the samples its sounds use; null lists and null
      // samples are skipped because unique_samples_by_id dereferences each entry.
      if (k.sounds)
        for (const auto& s : *k.sounds)
          if (s.sample) samples.push_back(s.sample);
      // notes and chases are pushed together here and in the Bridge case and nowhere else, so the
      // single index in arg_b serves both tables. A new case that pushes to one of them must push
      // to the other.
      op.arg_b = static_cast<std::uint32_t>(sched.notes.size());
      sched.notes.push_back(k.notes);
      sched.chases.push_back(node_chase(g, nd->chase, nd->clock, true, opt.sample_rate));
      break;
    }
    case tag::kFader: {
      op.arg_a += at.param;
      op.arg_b += at.param;
      // kNone has to be kept as it is: adding a base of 5 would wrap 0xFFFFFFFF round to 4 and
      // point at another part's entry.
      if (op.arg_c != kNone) op.arg_c += at.vca;
      if (op.arg_d != kNone) op.arg_d += at.vca;
      const auto& k = std::get<desc::kind::Fader>(nd->kind);
      // Without lanes arg_e keeps the value the part build gave it.
      if (k.lanes) {
        op.arg_e = static_cast<std::uint32_t>(sched.fader_lanes.size());
        sched.fader_lanes.push_back(k.lanes);
      }
      break;
    }
    case tag::kRotor: {
      const auto& r = std::get<desc::kind::Rotor>(nd->kind);
      // The op is appended to the schedule after this call returns, so the current size is already
      // its joined index. collect_rotors looks it up again once all ops are in place.
      rotor_ops.emplace_back(static_cast<std::uint32_t>(sched.ops.size()), r.count, r.mode);
      op.arg_a += at.param;
      break;
    }
    case tag::kMeter:
    case tag::kClock:
    case tag::kMute:
    case tag::kCompressor:
    case tag::kMix: op.arg_a += at.param; break;
    case tag::kVca:
      op.arg_a += at.param;
      op.arg_b += at.vca_num;
      break;
    case tag::kBridge: {
      const auto& k = std::get<desc::kind::Bridge>(nd->kind);
      op.arg_c += at.param;
      op.arg_a = static_cast<std::uint32_t>(sched.links.size());
      sched.links.push_back(k.link);
      op.arg_b = static_cast<std::uint32_t>(sched.notes.size());
      sched.notes.push_back(k.notes);
      sched.chases.push_back(node_chase(g, nd->chase, nd->clock, false, opt.sample_rate));
      break;
    }
    case tag::kClip:
      op.arg_b += at.param;
      op.arg_a = static_cast<std::uint32_t>(sched.clips.size());
      sched.clips.push_back(clip_entry(std::get<desc::kind::Clip>(nd->kind), opt));
      break;
    case tag::kPlaced:
      op.arg_a = static_cast<std::uint32_t>(sched.placed.size());
      sched.placed.push_back(std::get<desc::kind::Placed>(nd->kind).table);
      break;
    case tag::kLoopPlayer:
      op.arg_b += at.param;
      op.arg_a = static_cast<std::uint32_t>(sched.loop_files.size());
      sched.loop_files.push_back(std::get<desc::kind::LoopPlayer>(nd->kind).file);
      break;
    // One-shots and loop players share the loop_files table, so their indices run in one sequence.
    case tag::kOneShot:
      op.arg_b += at.param;
      op.arg_a = static_cast<std::uint32_t>(sched.loop_files.size());
      sched.loop_files.push_back(std::get<desc::kind::OneShot>(nd->kind).file);
      break;
    case tag::kLaneGain:
      op.arg_b += at.param;
      op.arg_a = static_cast<std::uint32_t>(sched.lane_points.size());
      sched.lane_points.push_back(std::get<desc::kind::LaneGain>(nd->kind).points);
      break;
    case tag::kDucker:
      op.arg_b += at.param;
      op.arg_a = static_cast<std::uint32_t>(sched.duckers.size());
      sched.duckers.push_back(std::get<desc::kind::Ducker>(nd->kind).desc);
      break;
    case tag::kMotion:
      op.arg_b += at.param;
      op.arg_a = static_cast<std::uint32_t>(sched.motions.size());
      sched.motions.push_back(std::get<desc::kind::Motion>(nd->kind).desc);
      break;
    case tag::kHold:
      op.arg_b += at.param;
      // Only the first Hold op of a part gets an entry. The entry covers the part's whole op range
      // and whole buffer range, both half-open, plus the index of the op itself.
      if (!hold_seen && sched.holds.size() < kMaxHolds) {
        op.arg_a = static_cast<std::uint32_t>(sched.holds.size());
        sched.holds.push_back({at.op, static_cast<std::uint32_t>(at.op + b.ops.size()), at.buf, at.buf + b.buffers,
                               static_cast<std::uint32_t>(sched.ops.size())});
      } else {
        op.arg_a = kNone;
      }
      // Set even when the table was full, so no later Hold op of the same part can claim an entry.
      hold_seen = true;
      break;
    case tag::kRotorGate: op.arg_b += at.param; break;
    default: break;
  }
}

// Samples: one per id, by id.
void unique_samples_by_id(const std::vector<desc::SampleRef>& samples, schedule::Schedule& sched) {
  // Sorting the (id, position) pairs puts equal ids side by side with the earliest first. Ids 7,
  // 3, 7 sort to (3,1), (7,0), (7,2), and the schedule receives the samples at positions 1 and 0.
  std::vector<std::pair<std::uint64_t, std::size_t>> by_id;  // (id, first position): a stable order
  by_id.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) by_id.emplace_back(samples[i]->id, i);
  std::sort(by_id.begin(), by_id.end());
  for (std::size_t i = 0; i < by_id.size(); ++i)
    if (i == 0 || by_id[i].first != by_id[i - 1].first) sched.samples.push_back(samples[by_id[i].second]);
}

// Clocks: loops and tempo from the description, the first unfaded Clock op
// of each index; latencies from the lanes.
void set_clocks(const GraphDesc& g, schedule::Schedule& sched) {
  // The op and lane passes below fill in the rest, so the ops must already carry joined slot
  // numbers and the lanes of all parts must be present.
  for (std::size_t c = 0; c < 3; ++c) {
    sched.clocks[c].loop_end = g.clocks[c].loop_frames;
    sched.clocks[c].loop_start = g.clocks[c].loop_start;
    sched.clocks[c].tempo = g.clocks[c].tempo;
    sched.clocks[c].changes = g.meter_maps[c];
  }
  for (const auto& op : sched.ops)
    if (op.tag == tag::kClock && op.fade == 0 && op.small < 3 && sched.clocks[op.small].param_slot == kNone)
      sched.clocks[op.small].param_slot = op.arg_a;
  // For each sum, the largest latency among its post lanes; the second pass needs it complete,
  // hence two passes over the lanes.
  fxhash::NodeMap<std::uint32_t> post;
  for (const auto& l : sched.lanes)
    if (l.post) {
      auto [it, fresh] = post.emplace(l.sum, l.latency);
      if (!fresh) it->second = std::max(it->second, l.latency);
    }
  // A lane that is not post adds its own latency to that of its sum and raises each clock named in
  // its mask. With post lanes of 64 and 128 on the sum, a lane of 100 and mask 0b101 gives 228 to
  // clocks 0 and 2. A sum without post lanes contributes nothing.
  for (const auto& l : sched.lanes) {
    if (l.post) continue;
    auto it = post.find(l.sum);
    if (it == post.end()) continue;
    const std::uint32_t v = sat_add(it->second, l.latency);
    for (std::uint32_t c = 0; c < 3; ++c)
      if (l.mask & (1u << c)) sched.clocks[c].latency = std::max(sched.clocks[c].latency, v);
  }
}

// Rotors: each scheduled rotor group and the gates that follow its counter slot.
void collect_rotors(const RotorOps& rotor_ops, schedule::Schedule& sched) {
  // Runs after all parts are joined, because the gates are searched in the whole schedule and
  // arg_a must be the final slot. A rotor with a count below 2 gets no entry.
  for (const auto& [i, count, mode] : rotor_ops) {
    if (count < 2) continue;
    const auto& op = sched.ops[i];
    schedule::RotorEntry re{i, op.arg_a, count, static_cast<std::uint8_t>(op.arg_b), mode, {}};
    for (std::uint32_t j = 0; j < sched.ops.size(); ++j)
      if (sched.ops[j].tag == tag::kRotorGate && sched.ops[j].small == re.counter) re.gates.push_back(j);
    sched.rotors.push_back(std::move(re));
  }
}

}  // namespace

// Parts must be added in schedule order, with op_base equal to the number of ops before them: the
// lookup does a binary search on bases_ and so needs it ascending.
void Needs::add(std::shared_ptr<const PartBuild> build, std::uint32_t op_base) {
  // Read before the move below, which leaves build empty.
  size_ = op_base + build->needs.size();
  bases_.push_back(op_base);
  builds_.push_back(std::move(build));
}

// i must be below size(), as nothing here checks it. Even a read through a const object moves
// last_.
const Need& Needs::operator[](std::size_t i) const {
  // Ops are mostly read in order: try the part of the previous read first.
  if (!(last_ < bases_.size() && bases_[last_] <= i && i - bases_[last_] < builds_[last_]->needs.size())) {
    // upper_bound finds the first base above i, and the part before it holds i. Parts of 3, 0 and
    // 2 ops have bases 0, 3 and 3, so i = 3 lands on the third part and reads its need 0.
    auto it = std::upper_bound(bases_.begin(), bases_.end(), static_cast<std::uint32_t>(i));
    last_ = static_cast<std::size_t>(it - bases_.begin()) - 1;
    while (i - bases_[last_] >= builds_[last_]->needs.size()) ++last_;  // skip parts without ops
  }
  return builds_[last_]->needs[i - bases_[last_]];
}

// Compares op by op through operator[], so two lists with the same needs are equal even when they
// are split into parts differently.
bool Needs::operator==(const Needs& o) const {
  if (size_ != o.size_) return false;
  for (std::size_t i = 0; i < size_; ++i)
    if (!((*this)[i] == o[i])) return false;
  return true;
}

// Adds the part's base, the node's first slot and the key's index: base 40, first 6 and index 2
// give slot 48. An unknown node, an index past the node's count or a part without a base gives
// nullopt.
std::optional<std::uint32_t> ParamLayout::get(const desc::ParamKey& k) const {
  auto it = map.find(k.node);
  if (it == map.end() || k.index >= it->second.count || it->second.part >= bases.size()) return std::nullopt;
  return bases[it->second.part] + it->second.first + k.index;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ParamLayout::node(const NodeId& id) const {
  auto it = map.find(id);
  if (it == map.end() || it->second.part >= bases.size()) return std::nullopt;
  return std::pair{bases[it->second.part] + it->second.first, it->second.count};
}

// Pieces must come in an order where each part follows the parts it imports from, since their
// exported buffers are looked up while joining.
Assembled assemble(const std::vector<Piece>& pieces, const std::vector<desc::SampleRef>& keep, const GraphDesc& g,
                   const CompileOptions& opt) {
  auto sched = std::make_shared<schedule::Schedule>();
  Assembled out;
  std::size_t total_ops = 0, total_inputs = 0;
  std::uint32_t max_part = 0;
  for (const auto& p : pieces) {
    total_ops += p.build->ops.size();
    total_inputs += p.build->inputs.size();
    // One above the highest part number, because bases is indexed by part number while pieces
    // arrive in build order.
    max_part = std::max(max_part, p.part + 1);
  }
  sched->ops.reserve(total_ops);
  sched->inputs.reserve(total_inputs);
  out.params.bases.assign(max_part, 0);
  out.params.map.reserve(total_ops / 2 + 1);

  fxhash::NodeMap<std::uint32_t> exported = fxhash::map_with_capacity<std::uint32_t>(pieces.size() * 4);
  std::vector<std::uint8_t> is_export_buffer;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
  std::vector<BridgeMark> marks;
  // keep goes in first, so when a part uses a sample with the same id the kept reference is the
  // one that stays. Its entries must be non-null.
  std::vector<desc::SampleRef> samples = keep;
  RotorOps rotor_ops;
  std::uint32_t buf_base = 0, param_base = 0, vca_num_base = 0;

  for (const auto& piece : pieces) {
    const PartBuild& b = *piece.build;
    // These bases must be read before anything of this piece is appended.
    const auto op_base = static_cast<std::uint32_t>(sched->ops.size());
    const auto in_base = static_cast<std::uint32_t>(sched->inputs.size());
    const auto vca_base = static_cast<std::uint32_t>(sched->vcas.size());
    const auto group_base = static_cast<std::uint32_t>(groups.size());
    const auto link_base = static_cast<std::uint64_t>(sched->links.size());
    out.params.bases[piece.part] = param_base;
    // A node without slots gets no map entry, so ParamLayout answers nullopt for it.
    for (const auto& r : b.params)
      if (r.count != 0) out.params.map[b.ops[r.op].node] = {piece.part, r.first, r.count};

    // A reference is kNone, an import marked with kExportRef, or a buffer of this part. kNone has
    // all bits set and would also pass the import test, so it is checked first. An import whose
    // part has not been joined yet makes at() throw.
    auto map_ref = [&](std::uint32_t ref) -> std::uint32_t {
      if (ref == kNone) return kNone;
      if (ref & kExportRef) return exported.at(b.import_ids[ref & ~kExportRef]);
      return ref + buf_base;
    };
    for (std::uint32_t r : b.inputs) sched->inputs.push_back(map_ref(r));
    for (std::uint32_t v : b.vcas) sched->vcas.push_back(v + vca_num_base);

    bool hold_seen = false;
    for (std::size_t i = 0; i < b.ops.size(); ++i) {
      // Work on a copy: the PartBuild is shared and must keep its part-local numbers for the next
      // assembly.
      schedule::Node op = b.ops[i];
      op.in_start += in_base;
      op.in_end += in_base;
      op.out = map_ref(op.out);
      const desc::NodeDesc* nd = b.op_node[i] == kNone ? nullptr : &(*piece.nodes)[b.op_node[i]];
      bind_op_tables(op, nd, b, {op_base, buf_base, param_base, vca_base, vca_num_base}, hold_seen, *sched, samples,
                     rotor_ops, g, opt);
      // Records the first matching Bridge op for each of the two fields, chosen by the lowest bit
      // of fade. As the push follows, the current size is this op's index.
      if (op.tag == tag::kBridge && nd != nullptr && desc::is_master_monitor(nd->id)) {
        auto& at = (op.fade & 1) ? sched->master_retiring : sched->master_chain;
        if (at == kNone) at = static_cast<std::uint32_t>(sched->ops.size());
      }
      sched->ops.push_back(op);
    }
    out.needs.add(piece.build, op_base);

    // Recorded even when the buffer is kNone, so that importers resolve to kNone too. Several
    // exports may lead to one buffer, and the byte per buffer keeps it from being listed twice.
    for (const auto& e : b.exports) {
      const std::uint32_t buf = map_ref(e.out);
      exported[e.id] = buf;
      if (buf != kNone) {
        if (buf >= is_export_buffer.size()) is_export_buffer.resize(buf + 1, 0);
        if (!is_export_buffer[buf]) {
          is_export_buffer[buf] = 1;
          sched->export_buffers.push_back(buf);
        }
      }
    }
    for (const auto& [s, e] : b.groups) groups.emplace_back(s + op_base, e + op_base);
    // A mark's level is shifted by the groups that stood before this part, so group_base must be
    // the count from before the line above.
    for (const auto& m : b.bridges) marks.push_back({m.op + op_base, m.level + group_base, m.bridge + link_base});
    sched->lanes.insert(sched->lanes.end(), b.lanes.begin(), b.lanes.end());
    out.op_ranges.emplace_back(op_base, static_cast<std::uint32_t>(sched->ops.size()));
    // Advanced only now, since map_ref and the op binding read these bases throughout the piece.
    buf_base += b.buffers;
    param_base += b.slots;
    vca_num_base += b.vca_count;
    sched->latency = std::max(sched->latency, b.latency);
  }

  unique_samples_by_id(samples, *sched);
  // Needs the final op indices, groups and links of all parts, so it cannot run inside the loop.
  sched->rings = bridge::ring_plan(sched->ops, groups, marks, sched->links);
  set_clocks(g, *sched);
  collect_rotors(rotor_ops, *sched);
  sched->buffer_count = buf_base;
  sched->param_count = param_base;
  sched->meters = g.meter_shape;
  out.schedule = std::move(sched);
  return out;
}

}  // namespace qor_graph::compile
