// An independent model of an arrangement session: applies the simple op kinds
// (rename_arrangement, set_pickup_bars, set_track_mute, set_track_solo) and
// undo/redo as document snapshots, and compares every step with what the
// engine answered and what its getDoc read back.
//
// usage: node arr_model.js session.json
//   session.json: {"start": doc, "tracks": [id...], "steps": [{"kind":
//   "apply"|"undo"|"redo", "ops": [...], "answer": {...}, "doc": {...}}]}
// Prints "model: N steps agree" and exits 0, or names the first difference
// and exits 1.
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');

const session = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const tracks = new Set(session.tracks);
const clone = (v) => JSON.parse(JSON.stringify(v));

function drop(index, op, reason, detail) {
  const d = { index, op, reason };
  if (detail !== undefined) d.detail = detail;
  return d;
}

// One op on `doc` (changed in place): the dropped report, or null when applied.
function applyOne(doc, op, index) {
  switch (op.op) {
    case 'rename_arrangement':
      if (op.arrangementId !== doc.id) return drop(index, op, 'wrong_arrangement', String(op.arrangementId));
      if (typeof op.name !== 'string') return drop(index, op, 'invalid');
      doc.name = op.name;
      return null;
    case 'set_pickup_bars': {
      const v = op.pickupBars;
      if (v === undefined || v === null || v === 0) {
        delete doc.pickupBars;
        return null;
      }
      if (!Number.isInteger(v) || v < 1 || v > 64) return drop(index, op, 'invalid');
      doc.pickupBars = v;
      return null;
    }
    case 'set_track_mute':
    case 'set_track_solo': {
      const f = op.op === 'set_track_mute' ? 'muted' : 'soloed';
      if (typeof op[f] !== 'boolean') return drop(index, op, 'invalid');
      if (op[f] && !tracks.has(op.trackId)) return drop(index, op, 'unknown_track', op.trackId);
      const states = doc.trackStates || {};
      const entry = Object.assign({}, states[op.trackId] || {});
      if (op[f]) entry[f] = true;
      else delete entry[f];
      if (Object.keys(entry).length) states[op.trackId] = entry;
      else delete states[op.trackId];
      if (Object.keys(states).length) doc.trackStates = states;
      else delete doc.trackStates;
      return null;
    }
    default:
      throw new Error(`the model has no op ${op.op}`);
  }
}

let doc = clone(session.start);
let head = session.startSeq || 0;
const undo = [];  // [before, after] pairs, top last
const redo = [];
let step = 0;
try {
  for (const s of session.steps) {
    const dropped = [];
    let seq = null;
    let applied = 0;
    if (s.kind === 'apply') {
      const before = clone(doc);
      s.ops.forEach((op, i) => {
        const d = applyOne(doc, op, i);
        if (d) dropped.push(d);
        else ++applied;
      });
      if (applied) {
        seq = ++head;
        undo.push([before, clone(doc)]);
        redo.length = 0;
      }
    } else {
      const from = s.kind === 'undo' ? undo : redo;
      const to = s.kind === 'undo' ? redo : undo;
      if (from.length) {
        const pair = from.pop();
        doc = clone(s.kind === 'undo' ? pair[0] : pair[1]);
        to.push(pair);
        seq = ++head;
      }
      assert.strictEqual(s.answer.stepped, seq !== null, 'stepped');
    }
    assert.strictEqual(s.answer.seq, seq, 'seq');
    assert.strictEqual(s.answer.headSeq, head, 'headSeq');
    if (s.kind === 'apply') {
      assert.strictEqual(s.answer.applied.length, applied, 'applied count');
      assert.deepStrictEqual(
        s.answer.dropped.map((d) => ({ index: d.index, op: d.op, reason: d.reason })),
        dropped.map((d) => ({ index: d.index, op: d.op, reason: d.reason })),
        'dropped');
    }
    assert.deepStrictEqual(s.doc, doc, 'document');
    ++step;
  }
} catch (e) {
  console.log(`model: step ${step} (${session.steps[step].kind} ${JSON.stringify(session.steps[step].ops || [])}) differs: ${e.message}`);
  process.exit(1);
}
console.log(`model: ${step} steps agree`);
