// A front-end's view of the engine: a JavaScript client on the engine's TCP
// port and unix socket that parses every line with JSON.parse and checks each
// answer. Usage: node rpc_client.js <port> <socket path> <folder for packages>.
// Prints one line per failed check and exits 1 when any failed.
'use strict';
const net = require('net');
const path = require('path');

const [port, socketPath, dir] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
let failures = 0;
function check(ok, what, got) {
  if (!ok) {
    failures++;
    console.log(`FAIL: ${what}${got === undefined ? '' : ': ' + (typeof got === 'string' ? got : JSON.stringify(got))}`);
  }
}
const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// One connection: answers by id, events in arrival order, every raw line kept.
function open(where, quiet = false) {
  return new Promise((resolve, reject) => {
    const s = typeof where === 'number' ? net.connect(where, '127.0.0.1') : net.connect(where);
    const c = { s, next: 1000, waiting: new Map(), events: [], lines: [], closed: false };
    let buf = '';
    s.setEncoding('utf8');
    s.on('data', (d) => {
      if (quiet) return;
      buf += d;
      for (let i; (i = buf.indexOf('\n')) >= 0;) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        c.lines.push(line);
        let v;
        try {
          v = JSON.parse(line);
        } catch (e) {
          check(false, 'a line JSON.parse reads', line.slice(0, 200));
          continue;
        }
        if (!('id' in v)) {
          c.events.push(v);
          continue;
        }
        const key = JSON.stringify(v.id);
        const q = c.waiting.get(key);
        if (q && q.length) q.shift()(v);
        else check(false, 'an answer to a request that was sent', line.slice(0, 200));
      }
    });
    s.on('error', () => {});
    s.on('close', () => { c.closed = true; });
    // Sends one raw line; resolves with the answer whose id is `idText` parsed.
    c.raw = (line, idText) => new Promise((res) => {
      const key = JSON.stringify(JSON.parse(idText));
      if (!c.waiting.has(key)) c.waiting.set(key, []);
      c.waiting.get(key).push(res);
      s.write(line + '\n');
    });
    c.call = (method, params) => {
      const id = ++c.next;
      return c.raw(JSON.stringify({ jsonrpc: '2.0', id, method, params }), String(id));
    };
    c.ok = async (method, params) => {
      const a = await c.call(method, params);
      check('result' in a, `${method} answers a result`, a);
      return a.result;
    };
    s.on('connect', () => resolve(c));
    s.on('error', reject);
  });
}

const sorted = (keys) => keys.every((k, i) => i === 0 || keys[i - 1] < k);

async function framing(c, where) {
  // Ids of every JSON kind come back as the same JavaScript value.
  const ids = ['0', '-0', '1.0', '7', '-3', '2.5', '1e308', '5e-324', '18446744073709551615', '-9223372036854775808',
    '123456789012345678901234567890', 'null', '""', '"😀"', '"\\ud83d\\ude00"', '"\\u2028\\u2029"', '"a\\u0000b"',
    '"\\"\\\\/"'];
  for (const id of ids) {
    const a = await c.raw(`{"jsonrpc":"2.0","id":${id},"method":"no.such"}`, id);
    check(Object.is(a.id, JSON.parse(id)) || sameJson(a.id, JSON.parse(id)), `${where}: id ${id} echoed`, a.id);
    check(a.error && a.error.code === -32601 && a.error.message === 'Method not found: no.such', `${where}: id ${id} answer`, a);
  }
  // A request without an id is answered with id 0.
  const note = await c.raw('{"jsonrpc":"2.0","method":"no.such"}', '0');
  check(note.id === 0 && note.error.code === -32601, `${where}: a notification is answered as id 0`, note);
  // Refusals with id null, in the order sent.
  const refused = [
    ['[]', -32600, 'Invalid JSON-RPC version'],
    ['[{"jsonrpc":"2.0","id":1,"method":"ping"}]', -32600, 'Invalid JSON-RPC version'],
    ['{"jsonrpc":"2.0","id":true,"method":"ping"}', -32600, 'Invalid request: id must be a string, a number or null'],
    ['{"jsonrpc":"1.0","id":1,"method":"ping"}', -32600, 'Invalid JSON-RPC version'],
    ['{"jsonrpc":"2.0","id":1e400,"method":"ping"}', -32700, null],
    ['{"jsonrpc":"2.0","id":"\\ud800","method":"ping"}', -32700, null],
    ['{"jsonrpc":"2.0","id":1,"method":"ping"', -32700, null],
  ];
  for (const [line, code, message] of refused) {
    const a = await c.raw(line, 'null');
    check(a.error && a.error.code === code && (message === null || a.error.message === message), `${where}: ${line}`, a);
    check(!('data' in a.error), `${where}: ${line} carries no data`, a);
  }
  // Keys in ascending order in every envelope and error object.
  for (const line of c.lines) {
    const v = JSON.parse(line);
    check(sorted(Object.keys(v)), `${where}: envelope keys in order`, line.slice(0, 120));
    if (v.error) check(sorted(Object.keys(v.error)), `${where}: error keys in order`, line.slice(0, 120));
  }
}

const sceneBody = { name: 'Verse', lengthBars: 4, meter: { num: 4, den: 4 }, levelDb: 0, muted: false, buses: [], tracks: [] };

async function names(c, pkg) {
  const opened = await c.ok('project.new', { name: 'S😀ng\u2028', path: pkg });
  const epoch = opened.openEpoch;
  const scene = await c.ok('intent.submit', { command: 'scene.insert', params: { deckId: 'loop-a', index: 0, clips: [], scene: sceneBody } });
  const sceneId = scene.result.sceneId;
  const kept = ['😀', 'a\ud83d\ude00b', 'line\u2028sep\u2029', '\u00a0é"\\/', 'x'.repeat(252) + '😀'];
  const control = ['a\u0000b', 'tab\t', '\u007f', '\u0085', '\u009f'];
  for (const name of kept) {
    const r = await c.call('intent.submit', { command: 'scene.rename', params: { sceneId, name } });
    check(r.result && typeof r.result.seq === 'number', `rename to ${JSON.stringify(name)}`, r);
    const snap = await c.ok('project.snapshot', {});
    check(snap.project.decks[0].scenes[0].name === name, `the snapshot holds ${JSON.stringify(name)}`, snap.project.decks[0].scenes[0].name);
  }
  for (const name of control) {
    const r = await c.call('intent.submit', { command: 'scene.rename', params: { sceneId, name } });
    check(sameJson(r.error, {
      code: -32602,
      data: { details: { pointer: '/name', why: 'a name holds no control characters' }, errorCode: 'INVALID_PARAMS' },
      message: 'Invalid params: /name: a name holds no control characters',
    }), `rename to ${JSON.stringify(name)} is refused`, r);
  }
  const tooLong = await c.call('intent.submit', { command: 'scene.rename', params: { sceneId, name: 'x'.repeat(254) + '😀' } });
  check(tooLong.error && tooLong.error.message === 'Invalid params: /name: a name is 1-256 bytes, this is 258', 'a 258-byte name', tooLong);
  // Numbers at their edges.
  const numbers = [
    ['1e308', `Invalid params: /bpm: 1${'0'.repeat(308)} is outside [20, 300]`],
    ['-0', 'Invalid params: /bpm: 0 is outside [20, 300]'],
    ['19.999999', 'Invalid params: /bpm: 19.999999 is outside [20, 300]'],
    ['18446744073709551616', 'Invalid params: /bpm: 18446744073709552000 is outside [20, 300]'],
  ];
  for (const [bpm, message] of numbers) {
    const id = ++c.next;
    const r = await c.raw(`{"jsonrpc":"2.0","id":${id},"method":"intent.submit","params":{"command":"project.setTempo","params":{"bpm":${bpm}}}}`, String(id));
    check(r.error && r.error.code === -32602 && r.error.message === message, `bpm ${bpm}`, r);
  }
  for (const bpm of ['1.20e2', '120.0', '300']) {
    const id = ++c.next;
    const r = await c.raw(`{"jsonrpc":"2.0","id":${id},"method":"intent.submit","params":{"command":"project.setTempo","params":{"bpm":${bpm}}}}`, String(id));
    check(r.result && typeof r.result.seq === 'number', `bpm ${bpm} is taken`, r);
  }
  for (const base of ['1.0', '-0', '18446744073709551616', '-1']) {
    const id = ++c.next;
    const r = await c.raw(`{"jsonrpc":"2.0","id":${id},"method":"intent.submit","params":{"command":"project.setTempo","params":{"bpm":99},"baseSeq":${base}}}`, String(id));
    check(r.error && r.error.message === 'Invalid params: baseSeq must be a non-negative integer', `baseSeq ${base}`, r);
  }
  // The names survive the journal, a save, a close and an open.
  const before = await c.ok('project.snapshot', {});
  const log = await c.ok('intent.log', {});
  const renames = log.entries.filter((e) => e.command === 'scene.rename').map((e) => e.params.name);
  check(sameJson(renames, kept), 'the log holds every kept name in order', renames);
  await c.ok('project.save', {});
  await c.ok('project.close', {});
  const again = await c.ok('project.open', { path: pkg });
  check(again.openEpoch !== epoch && again.seq === before.seq, 'the open comes back at the same seq', again);
  const after = await c.ok('project.snapshot', {});
  check(after.project.name === 'S😀ng\u2028', 'the project name after the open', after.project.name);
  check(sameJson(after.project.decks, before.project.decks), 'the decks after the open');
  const relog = await c.ok('intent.log', {});
  check(sameJson(relog.entries, log.entries), 'the log after the open');
}

async function pipelined(c, other) {
  // Many requests in one write: every answer, in request order, the edits'
  // seqs one by one; the other client sees every edit's event in seq order.
  const head = (await c.ok('project.snapshot', {})).seq;
  other.events.length = 0;
  const n = 1500;
  let text = '';
  const order = [];
  for (let k = 0; k < n; k++) {
    const id = ++c.next;
    order.push(id);
    const m = k % 5 === 0 ? 'intent.log' : k % 5 === 1 ? 'project.snapshot' : k % 5 === 2 ? 'no.such' : 'intent.submit';
    const params = m === 'intent.submit' ? { command: 'project.setTempo', params: { bpm: 60 + (k % 120) } } : m === 'intent.log' ? { fromSeq: head, limit: 3 } : {};
    text += JSON.stringify({ jsonrpc: '2.0', id, method: m, params }) + '\n';
  }
  const got = [];
  await new Promise((res) => {
    for (const id of order) {
      const key = JSON.stringify(id);
      if (!c.waiting.has(key)) c.waiting.set(key, []);
      c.waiting.get(key).push((a) => { got.push(a); if (got.length === n) res(); });
    }
    c.s.write(text);
  });
  check(sameJson(got.map((a) => a.id), order), 'pipelined answers come in request order');
  const seqs = got.filter((a) => a.result && 'scope' in a.result).map((a) => a.result.seq);
  check(seqs.length === 2 * n / 5 && seqs.every((s, i) => s === head + 1 + i), 'every pipelined edit committed in order', seqs.slice(0, 5));
  await other.ok('ping', {});
  const applied = other.events.filter((e) => e.method === 'event.intentApplied').map((e) => e.params.seq);
  check(sameJson(applied, seqs), 'the other client saw each edit once, in seq order', applied.slice(0, 5));
}

async function vanishing(c) {
  // Clients that send and go, mid-line or at once, leave the engine serving.
  for (let k = 0; k < 6; k++) {
    const gone = await open(k % 2 ? port : socketPath, true);
    let text = '';
    for (let i = 0; i < 200; i++) text += JSON.stringify({ jsonrpc: '2.0', id: i, method: 'intent.submit', params: { command: 'project.setTempo', params: { bpm: 100 + i % 50 } } }) + '\n';
    gone.s.write(text + '{"jsonrpc":"2.0","id":9,"meth');
    if (k % 3 === 0) gone.s.destroy();
    else gone.s.end();
  }
  const r = await c.call('intent.submit', { command: 'project.setTempo', params: { bpm: 133 } });
  check(r.result && typeof r.result.seq === 'number', 'the engine serves after clients vanished', r);
  const batch = { command: 'project.setTempo', params: { bpm: 134 }, batchId: 'js-1', firstBaseSeq: r.result.seq, firstBaseEpoch: r.result.openEpoch };
  const first = await c.ok('intent.submit', batch);
  const retry = await c.ok('intent.submit', batch);
  check(retry.replayed === true && retry.seq === first.seq && retry.currentHeadSeq >= first.seq, 'a retried batch id is replayed', retry);
}

(async () => {
  const tcp = await open(port);
  const uds = await open(socketPath);
  await framing(tcp, 'tcp');
  await framing(uds, 'unix');
  await names(tcp, path.join(dir, 'js.qorproject'));
  await pipelined(uds, tcp);
  await vanishing(tcp);
  tcp.s.end();
  uds.s.end();
  console.log(failures === 0 ? 'all checks passed' : `${failures} checks failed`);
  process.exit(failures === 0 ? 0 : 1);
})().catch((e) => {
  console.log('FAIL: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
setTimeout(() => {
  console.log('FAIL: the checks did not finish within 120 s');
  process.exit(1);
}, 120000).unref();
