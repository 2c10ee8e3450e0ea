// Reads a .qorproject folder the way an outside tool would, without the
// engine's code: the manifest, every file it lists with its size and SHA-256,
// every log's committed prefix, and the journal's lines. Prints one JSON line:
//   {"problems": [...], "generation", "formatVersion", "ledgerFormat",
//    "files": {path: size}, "audio": {sha256: size}, "logs": {path: {"lastSeq", "size"}},
//    "journal": {"lines", "firstSeq", "lastSeq"}, "project": {"id", "name", "tempo"}}
// Usage: node package_check.js <package folder>
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const root = process.argv[2];
const problems = [];
const out = { problems };
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const readOr = (rel) => {
  try {
    return fs.readFileSync(path.join(root, rel));
  } catch (e) {
    problems.push(`${rel}: ${e.code || e.message}`);
    return null;
  }
};

const sortedKeys = (o) => {
  const keys = Object.keys(o);
  return keys.every((k, i) => i === 0 || Buffer.compare(Buffer.from(keys[i - 1]), Buffer.from(k)) < 0);
};

const mbytes = readOr('manifest.json');
let manifest = null;
if (mbytes) {
  try {
    manifest = JSON.parse(mbytes.toString('utf8'));
  } catch (e) {
    problems.push(`manifest.json: ${e.message}`);
  }
}
if (manifest) {
  if (manifest.schema !== 'qor-project/1') problems.push(`manifest schema ${manifest.schema}`);
  if (!sortedKeys(manifest)) problems.push('manifest keys are not in byte order');
  out.generation = manifest.generation;
  out.formatVersion = manifest.formatVersion;
  out.files = {};
  for (const [rel, entry] of Object.entries(manifest.files || {})) {
    const full = path.join(root, rel);
    let st;
    try {
      st = fs.lstatSync(full);
    } catch (e) {
      problems.push(`${rel}: listed but ${e.code}`);
      continue;
    }
    if (st.isSymbolicLink()) problems.push(`${rel}: a symlink`);
    const bytes = fs.readFileSync(full);
    if (bytes.length !== entry.size) problems.push(`${rel}: ${bytes.length} bytes, listed ${entry.size}`);
    const h = sha(bytes);
    if (h !== entry.sha256) problems.push(`${rel}: sha256 ${h}, listed ${entry.sha256}`);
    if (rel.startsWith('audio/') && !path.basename(rel).startsWith(h)) problems.push(`${rel}: not named by its hash`);
    out.files[rel] = bytes.length;
  }
  // The audio the project holds: each blob named by its own hash.
  out.audio = {};
  for (const [key, entry] of Object.entries(manifest.audio || {})) {
    if (entry.mode !== 'embedded') continue;
    const bytes = readOr(`audio/${key}.${entry.ext}`);
    if (!bytes) continue;
    if (sha(bytes) !== key) problems.push(`audio/${key}.${entry.ext}: does not hash to its name`);
    out.audio[key] = bytes.length;
  }
  out.logs = {};
  for (const [rel, entry] of Object.entries(manifest.logs || {})) {
    const bytes = readOr(rel);
    if (!bytes) continue;
    if (bytes.length < entry.size) {
      problems.push(`${rel}: ${bytes.length} bytes, ${entry.size} committed`);
      continue;
    }
    const prefix = bytes.subarray(0, entry.size);
    if (sha(prefix) !== entry.sha256) problems.push(`${rel}: the committed prefix does not hash to the manifest's`);
    const text = prefix.toString('utf8');
    if (entry.size > 0) {
      if (!text.endsWith('\n')) problems.push(`${rel}: the committed prefix ends inside a line`);
      const lines = text.split('\n').filter((l) => l.length > 0);
      const last = JSON.parse(lines[lines.length - 1]);
      if (last.seq !== entry.lastSeq) problems.push(`${rel}: last committed seq ${last.seq}, listed ${entry.lastSeq}`);
    }
    out.logs[rel] = { lastSeq: entry.lastSeq, size: entry.size };
  }
  const ledger = readOr('schema/ledger.json');
  if (ledger) {
    const l = JSON.parse(ledger.toString('utf8'));
    out.ledgerFormat = l.formatVersion;
    if (l.steps.length !== l.formatVersion) problems.push(`ledger: ${l.steps.length} steps at ${l.formatVersion}`);
  }
  const project = manifest.files && manifest.files['project.json'] ? readOr('project.json') : null;
  if (project) {
    const p = JSON.parse(project.toString('utf8'));
    out.project = { id: p.id, name: p.name, tempo: p.tempo };
  }
}

// The journal as a whole: every complete line an object, seqs consecutive.
let journal = null;
try {
  journal = fs.readFileSync(path.join(root, 'intents.jsonl')).toString('utf8');
} catch (e) {
  if (e.code !== 'ENOENT') problems.push(`intents.jsonl: ${e.code}`);
}
if (journal !== null) {
  const lines = journal.split('\n');
  if (lines[lines.length - 1] !== '') problems.push('intents.jsonl: ends inside a line');
  let first = null, last = null, n = 0;
  for (const line of lines.slice(0, -1)) {
    let v;
    try {
      v = JSON.parse(line);
    } catch (e) {
      problems.push(`intents.jsonl line ${n + 1}: ${e.message}`);
      break;
    }
    if (last !== null && v.seq !== last + 1) problems.push(`intents.jsonl: seq ${v.seq} after ${last}`);
    if (first === null) first = v.seq;
    last = v.seq;
    ++n;
  }
  out.journal = { lines: n, firstSeq: first, lastSeq: last };
}
process.stdout.write(JSON.stringify(out) + '\n');
