// A front-end that calls every served method the wrong way: without params,
// with params of the wrong JSON types and with ids that name nothing, with no
// project open, with an unsaved project, with a saved one and while playing.
// Every call must be answered in time with a well-formed JSON-RPC 2.0 envelope,
// a refusal must leave the document as it was, and the engine must still save
// and reopen the project afterwards.
// With a project open, each method is also called once with the least params
// that name a real scene, track and clip, made afresh for the call.
// Usage: node sweep.js <port> <folder for packages> <file of method names, one a line> <a WAV file>.
// Prints one line per failed check and exits 1 when any failed.
'use strict';
const fs = require('fs');
const net = require('net');

const [port, dir, namesFile, wav] = [Number(process.argv[2]), process.argv[3], process.argv[4], process.argv[5]];
const served = fs.readFileSync(namesFile, 'utf8').split('\n').filter((n) => n.length > 0);
let failures = 0;
let calls = 0;
function check(ok, what, got) {
  if (!ok) {
    failures++;
    console.log(`FAIL: ${what}${got === undefined ? '' : ': ' + JSON.stringify(got).slice(0, 400)}`);
  }
}

// Answers by id; a call that gets no answer within `ms` resolves as null.
function open() {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    const c = { next: 0, waiting: new Map(), events: [], closed: false };
    let buf = '';
    s.setEncoding('utf8');
    s.on('data', (d) => {
      buf += d;
      for (let i; (i = buf.indexOf('\n')) >= 0;) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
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
        const w = c.waiting.get(v.id);
        check(w !== undefined, 'an answer to a request that was sent', line.slice(0, 200));
        if (w) {
          c.waiting.delete(v.id);
          w(v);
        }
      }
    });
    s.on('close', () => { c.closed = true; });
    s.on('error', () => {});
    c.call = (method, params, ms = 5000) => new Promise((res) => {
      const id = ++c.next;
      const t = setTimeout(() => { c.waiting.delete(id); res(null); }, ms);
      c.waiting.set(id, (v) => { clearTimeout(t); res(v); });
      const req = { jsonrpc: '2.0', id, method };
      if (params !== undefined) req.params = params;
      s.write(JSON.stringify(req) + '\n');
    });
    s.on('connect', () => resolve(c));
    s.on('error', reject);
  });
}

const sorted = (keys) => keys.every((k, i) => i === 0 || keys[i - 1] < k);

// The envelope rules every answer keeps, whatever it says.
function wellFormed(a, what) {
  check(a.jsonrpc === '2.0', `${what}: "jsonrpc" is "2.0"`, a);
  check(('result' in a) !== ('error' in a), `${what}: exactly one of result and error`, a);
  check(sorted(Object.keys(a)), `${what}: envelope keys in order`, a);
  if (!a.error) return;
  const e = a.error;
  check(Number.isInteger(e.code) && typeof e.message === 'string' && e.message.length > 0, `${what}: an error has a code and a message`, e);
  check(sorted(Object.keys(e)), `${what}: error keys in order`, e);
  check(e.code !== -32601, `${what}: a served method is found`, e);
  check(e.message !== 'Internal error', `${what}: no dropped answer`, e);
  if (e.code === -32602) check(e.message.startsWith('Invalid params: '), `${what}: invalid params say so`, e);
  if ('data' in e) check(typeof e.data.errorCode === 'string', `${what}: data carries an errorCode`, e);
  if (e.code === -32603) check(e.data && /^[A-Z][A-Z0-9_]*$/.test(e.data.errorCode), `${what}: a typed error names its code`, e);
}

// Keys a front-end sends, each of the wrong JSON type for what it names.
const wrong = {
  sceneId: 5, trackId: true, deckId: 7, clipId: 3, panelBusId: 2, arrangementId: 1, name: 9, newName: [], index: 'x',
  volumeDb: 'x', pan: 'x', bpm: 'x', bars: 'x', seconds: 'x', position: 'x', muted: 'x', enabled: 'x', filePath: 4,
  path: 4, command: 4, params: 3, refs: 3, entries: 3, fromSeq: 'x', throughSeq: 'x', deviceId: 5, keep: 'x',
};
// Ids and names of the right types that name nothing in the project.
const unknown = {
  sceneId: 'no-such-scene', trackId: 'no-such-track', deckId: 'loop-z', clipId: '0b2f6f4e-3c1e-4d8a-9f00-000000000001',
  panelBusId: 'no-such-bus', arrangementId: 'no-such-arrangement', sourceSceneId: 'no-such-scene',
  sourceTrackId: 'no-such-track', clonedSceneId: 'no-such-scene', engineFolderId: 'no-such-folder',
  filePath: `${dir}/no-such.wav`, deviceId: 'no-such-device',
};
const variants = [['no params', undefined], ['empty params', {}], ['wrong types', wrong], ['unknown ids', unknown]];

// The project operations change which project is open: the scenario test drives them.
const lifecycle = new Set(['project.close', 'project.new', 'project.open', 'project.load', 'project.saveAs', 'project.export',
  'project.emptyTrash']);

// Answers the method Parts fix word for word, by state.
const exact = [
  ['closed', 'scene.create', {}, { code: -32603, errorCode: 'NO_PROJECT', message: 'No project is open' }],
  ['closed', 'project.snapshot', {}, { code: -32603, errorCode: 'NO_PROJECT', message: 'No project is open' }],
  ['closed', 'intent.undo', {}, { code: -32603, errorCode: 'NO_PROJECT', message: 'No project is open' }],
  ['closed', 'audio.addClip', { trackId: 'x', filePath: '/a.wav' }, { code: -32603, errorCode: 'INTERNAL_ERROR', message: 'Track not found: x' }],
  ['closed', 'audio.clearClips', { trackId: 'x' }, { result: { deleted: -1, success: true } }],
  ['any', 'deck.getState', {}, { code: -32603, errorCode: 'INTERNAL_ERROR', message: 'deckId is required' }],
  ['any', 'track.setVolume', { trackId: '' }, { code: -32603, errorCode: 'INTERNAL_ERROR', message: 'trackId is required' }],
  ['any', 'track.setVolume', { trackId: 7 }, { code: -32602, errorCode: 'INVALID_PARAMS', message: 'Invalid params: [json.exception.type_error.302] type must be string, but is number' }],
  ['any', 'track.setVolume', { trackId: 'x', volumeDb: null }, { code: -32602, errorCode: 'INVALID_PARAMS', message: 'Invalid params: [json.exception.type_error.302] type must be number, but is null' }],
  ['any', 'audio.getDeviceCapabilities', {}, { code: -32603, errorCode: 'INTERNAL_ERROR', message: 'deviceId is required' }],
  ['any', 'audio.addClipAtSample', { trackId: 'x', filePath: '/a.wav', samplePosition: 1.5 }, { code: -32603, errorCode: 'INTERNAL_ERROR', message: 'samplePosition (integer) is required' }],
  ['any', 'audio.import', {}, { code: -32603, errorCode: 'INTERNAL_ERROR', message: 'filePath is required' }],
  ['any', 'deck.setBPM', { deckId: 'loop-z', bpm: 'fast' }, { result: { success: true } }],
  ['any', 'masterMonitor.listFx', {}, { result: { available: true, fx: [] } }],
  ['any', 'masterMonitor.clear', {}, { code: -32603, errorCode: 'INTERNAL_ERROR', message: 'MASTER_MONITOR_UNAVAILABLE: the master monitor chain is disabled (QOR_MASTER_MONITOR=0, or no audio device type could be wrapped)' }],
  ['any', 'scene.list', { actor: 7 }, { code: -32602, errorCode: 'INVALID_PARAMS', message: 'Invalid params: /actor: a string' }],
  ['any', 'scene.list', { group: 5 }, { code: -32602, errorCode: 'INVALID_PARAMS', message: 'Invalid params: group must be a string' }],
  ['open', 'scene.delete', { sceneId: 'no-such-scene' }, { result: { success: false } }],
  ['open', 'audioClip.setPlacement', { clipId: 'c', startFrames: -1 }, { code: -32602, errorCode: 'INVALID_PARAMS', message: 'Invalid params: /startFrames: expected an integer in [0, 2^48), got -1' }],
];

function matches(a, want) {
  if (want === null) return true;
  if ('result' in want) return JSON.stringify(a.result) === JSON.stringify(want.result);
  return a.error && a.error.code === want.code && a.error.message === want.message &&
    a.error.data && a.error.data.errorCode === want.errorCode;
}

(async () => {
  const c = await open();
  const doc = async () => {
    const s = await c.call('project.snapshot', {});
    return s && s.result ? JSON.stringify(s.result.project) : 'none';
  };
  const pkg = `${dir}/sweep.qorproject`;
  const states = [
    ['closed', async () => c.call('project.close', {})],
    ['untitled', async () => c.call('project.new', { name: 'Unsaved' })],
    ['saved', async () => {
      const made = await c.call('project.new', { name: 'Sweep', path: pkg });
      check(made && made.result && made.result.success === true, 'the swept package is made', made);
      return c.call('project.save', {});
    }],
    ['playing', async () => c.call('transport.play', {})],
  ];
  for (const [state, enter] of states) {
    const entered = await enter();
    check(entered && 'result' in entered, `${state}: entered`, entered);
    for (const method of served) {
      if (lifecycle.has(method)) continue;
      // The document a refusal was seen to leave as it was is the next
      // variant's document before its call; anything else reads it again.
      let unchanged = null;
      for (const [variant, params] of variants) {
        if (state === 'playing') await c.call('transport.play', {});
        const before = unchanged !== null ? unchanged : await doc();
        unchanged = null;
        const what = `${state}: ${method} with ${variant}`;
        const a = await c.call(method, params);
        calls++;
        check(a !== null, `${what}: answered within 5 s`);
        check(!c.closed, `${what}: the connection stays open`);
        if (c.closed) process.exit(1);
        if (a === null) continue;
        wellFormed(a, what);
        if (!a.error) continue;
        const after = await doc();
        check(after === before, `${what}: a refusal leaves the document as it was`);
        if (after === before) unchanged = after;
      }
      if (state === 'saved' || state === 'playing') {
        const scene = await c.call('scene.create', { name: 'Known' });
        const track = await c.call('track.create', { sceneId: scene.result, name: 'Known' });
        const clip = await c.call('audio.addClip', { trackId: track.result, filePath: wav, position: 0 });
        check(clip && clip.result && clip.result.success === true, `${state}: a clip for ${method}`, clip);
        await c.call('scene.activate', { sceneId: scene.result, deckId: 'loop-a' });
        if (state === 'playing') await c.call('transport.play', {});
        const known = {
          sceneId: scene.result, trackId: track.result, deckId: 'loop-a', clipId: clip && clip.result && clip.result.clipId,
          sourceSceneId: scene.result, sourceTrackId: track.result, destSceneId: scene.result, filePath: wav, name: 'n',
          newName: 'm', volumeDb: -3, pan: 0.1, bpm: 100, seconds: 1, position: 1, muted: true, enabled: true,
          samplePosition: 0, sampleRate: 48000,
        };
        const what = `${state}: ${method} with known ids`;
        const before = await doc();
        const a = await c.call(method, known);
        calls++;
        check(a !== null, `${what}: answered within 5 s`);
        check(!c.closed, `${what}: the connection stays open`);
        if (c.closed) process.exit(1);
        if (a !== null) {
          wellFormed(a, what);
          if (a.error) check(await doc() === before, `${what}: a refusal leaves the document as it was`);
        }
        await c.call('scene.deleteAll', {});
      }
      const ping = await c.call('system.ping', undefined);
      check(ping && ping.result && ping.result.pong === true, `${state}: ping after ${method}`, ping);
    }
    for (const [when, method, params, want] of exact) {
      if (when !== 'any' && when !== state && !(when === 'open' && state !== 'closed')) continue;
      const a = await c.call(method, params);
      check(a && matches(a, want), `${state}: ${method} ${JSON.stringify(params)}`, a);
    }
  }
  // Still healthy: the saved project saves, closes and reopens as it was.
  await c.call('transport.stop', {});
  const saved = await c.call('project.save', {});
  check(saved && saved.result && saved.result.success === true, 'the project saves after the sweep', saved);
  const kept = await doc();
  const closed = await c.call('project.close', {});
  check(closed && closed.result && closed.result.success === true, 'the project closes after the sweep', closed);
  const reopened = await c.call('project.open', { path: pkg });
  check(reopened && reopened.result && reopened.result.mode === 'readWrite', 'the project reopens writable', reopened);
  check(await doc() === kept, 'the reopened document is the one saved');
  console.log(`${calls} calls`);
  console.log(failures === 0 ? 'all checks passed' : `${failures} checks failed`);
  process.exit(failures === 0 ? 0 : 1);
})();
