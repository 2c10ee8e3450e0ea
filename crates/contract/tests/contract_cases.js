// The JavaScript side of the contract-cases comparison: reads the same case
// lines on standard input and prints what the JavaScript engine gives.
// Strings holding a lone surrogate print "error": the contract's strings hold
// Unicode scalar values only, and its reader refuses them; so does a JSON text
// with a number beyond the double range.
'use strict';

const buf = new ArrayBuffer(8);
const f64 = new Float64Array(buf);
const u64 = new BigUint64Array(buf);

function fromBits(h) {
  if (!/^[0-9a-fA-F]{16}$/.test(h)) throw new Error('bits');
  u64[0] = BigInt('0x' + h);
  return f64[0];
}
function toBits(x) {
  if (Number.isNaN(x)) return '7ff8000000000000';  // payloads are not observable
  f64[0] = x;
  return u64[0].toString(16).padStart(16, '0');
}
function hasLone(s) {
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) { i++; continue; }
      return true;
    }
    if (c >= 0xdc00 && c <= 0xdfff) return true;
  }
  return false;
}
function literal(t) {
  const s = JSON.parse(t);
  if (typeof s !== 'string' || hasLone(s)) throw new Error('literal');
  return s;
}
// Canonical text: keys sorted by UTF-16 code units (the default sort order).
function canonical(v) {
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
}
// End of the JSON string literal that starts at t[0].
function literalEnd(t) {
  if (t[0] !== '"') throw new Error('literal');
  for (let i = 1; i < t.length; i++) {
    if (t[i] === '\\') { i++; continue; }
    if (t[i] === '"') return i + 1;
  }
  throw new Error('literal');
}

// Field keys of one op, written from their table.
function fieldKeys(op) {
  if (op === null) throw new TypeError("Cannot read properties of null (reading 'op')");
  if (typeof op !== 'object' || Array.isArray(op) || typeof op.op !== 'string') return [];
  const S = (x) => String(x);
  const v = S(op.variantId), i = S(op.instanceId), t = S(op.trackId), s = S(op.sceneId);
  const lane = `var:${v}:layer:${t}`;
  const idOf = (m) => {
    if (m === undefined || m === null) throw new TypeError(`Cannot read properties of ${m} (reading 'id')`);
    return S(m.id);
  };
  const has = (k) => Object.prototype.hasOwnProperty.call(op, k);
  switch (op.op) {
    case 'create_arrangement': case 'delete_arrangement': return ['*'];
    case 'rename_arrangement': return ['arr:name'];
    case 'set_pickup_bars': return ['arr:pickup'];
    case 'set_scene_order': return ['layout:scenes'];
    case 'set_track_order': return [`layout:tracks:${s}`];
    case 'set_scene_gain': return [`scene:${s}:gain`];
    case 'set_track_mute': return [`track:${t}:mute`];
    case 'set_track_solo': return [`track:${t}:solo`];
    case 'insert_instance': return op.newVariant ? [`inst:${i}`, `var:${S(op.newVariant.variantId)}`] : [`inst:${i}`];
    case 'move_instance': return [`inst:${i}:order`];
    case 'delete_instance': return [`inst:${i}`];
    case 'duplicate_instance':
      return op.newVariantId ? [`inst:${S(op.newInstanceId)}`, `var:${S(op.newVariantId)}`] : [`inst:${S(op.newInstanceId)}`];
    case 'make_unique': return [`inst:${i}:variant`, `var:${S(op.newVariantId)}`];
    case 'set_instance_variant': return [`inst:${i}:variant`];
    case 'set_instance_label': return [`inst:${i}:label`];
    case 'set_instance_color': return [`inst:${i}:color`];
    case 'set_instance_alt_pick': return [`inst:${i}:alt:${S(op.groupId)}`];
    case 'set_variant_length': return [`var:${v}:length`];
    case 'set_variant_new_layers': return [`var:${v}:newLayers`];
    case 'save_variant_to_library': return has('name') ? [`var:${v}:library`, `var:${v}:name`] : [`var:${v}:library`];
    case 'remove_variant_from_library': return [`var:${v}:library`];
    case 'rename_variant': return [`var:${v}:name`];
    case 'put_variant': return [`var:${idOf(op.variant)}`];
    case 'delete_variant': return [`var:${v}`];
    case 'put_layer': case 'clear_layer': return [lane];
    case 'set_layer_play': return [`${lane}:play`];
    case 'set_layer_fade': return [`${lane}:fade`];
    case 'set_layer_gain': return [`${lane}:gain`];
    case 'set_layer_gain_envelope': return [`${lane}:envelope`];
    case 'set_layer_splits': return [`${lane}:splits`];
    case 'set_layer_sub_bar': return [`${lane}:play:sub`];
    case 'set_layer_phase': return [`${lane}:phase`];
    case 'set_clip_fade': return [`${lane}:clip:${S(op.bar)}:${S(op.atBeats)}:fade`];
    case 'set_clip_gain': return [`${lane}:clip:${S(op.bar)}:${S(op.atBeats)}:gain`];
    case 'set_treatment': return [`${lane}:treat:${idOf(op.treatment)}`];
    case 'clear_treatment': return [`${lane}:treat:${S(op.treatmentId)}`];
    default: return [];
  }
}

function run(kind, arg) {
  switch (kind) {
    case 'number': return JSON.stringify(fromBits(arg));
    case 'string': return String(fromBits(arg));
    case 'tonumber': return toBits(Number(literal(arg)));
    case 'log': return toBits(Math.log(fromBits(arg)));
    case 'log10': return toBits(Math.log10(fromBits(arg)));
    case 'pow': {
      const [a, b] = arg.split(' ');
      return toBits(Math.pow(fromBits(a), fromBits(b)));
    }
    case 'cmp': {
      const end = literalEnd(arg);
      if (arg[end] !== ' ') throw new Error('cmp');
      const a = literal(arg.slice(0, end));
      const b = literal(arg.slice(end + 1));
      return a < b ? '-1' : a > b ? '1' : '0';
    }
    case 'canonical':
    case 'stringify': {
      const v = JSON.parse(arg);
      // Every token counts, also one whose member a repeated key replaced:
      // the engine's reader refuses lone surrogates and numbers too large for
      // a double (which JSON.parse would make Infinity).
      const strings = /"(?:[^"\\]|\\.)*"/g;
      for (const tok of arg.match(strings) || []) literal(tok);
      for (const tok of arg.replace(strings, '""').match(/-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g) || []) {
        if (!Number.isFinite(Number(tok))) throw new Error('range');
      }
      return kind === 'canonical' ? canonical(v) : JSON.stringify(v);
    }
    case 'keys': {
      const op = JSON.parse(arg);
      try {
        return canonical(fieldKeys(op));
      } catch (e) {
        if (!(e instanceof TypeError)) throw e;
        return canonical({ error: e.message });
      }
    }
    default: throw new Error('kind');
  }
}

const input = require('fs').readFileSync(0, 'utf8');
const lines = input.split('\n');
if (lines.length && lines[lines.length - 1] === '') lines.pop();
const out = [];
for (const line of lines) {
  const tab = line.indexOf('\t');
  let r;
  try {
    if (tab < 0) throw new Error('tab');
    r = run(line.slice(0, tab), line.slice(tab + 1));
  } catch (e) {
    r = 'error';
  }
  out.push(r);
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
