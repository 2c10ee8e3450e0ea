#!/usr/bin/env python3
"""A session against a running qor-core on the dummy device: a project with an
audio clip is created, played, edited while it plays and read for its levels.
With --soak SECONDS it keeps playing and edits every 100 ms, then checks the
engine's own realtime counters (blocks missed, allocations inside the block).

Usage: play_session.py --core build-run/crates/qor-core/qor-core [--soak 60] [--buffer 512]
"""
import argparse, hashlib, json, math, mmap, os, socket, struct, subprocess, sys, tempfile, time


def wav_bytes(seconds=4.0, rate=48000, freq=220.0, amp=0.5):
    n = int(seconds * rate)
    frames = bytearray()
    for i in range(n):
        v = int(max(-1.0, min(1.0, amp * math.sin(2 * math.pi * freq * i / rate))) * 32767)
        frames += struct.pack('<hh', v, v)
    data = bytes(frames)
    fmt = struct.pack('<HHIIHH', 1, 2, rate, rate * 4, 4, 16)
    return b'RIFF' + struct.pack('<I', 4 + 8 + len(fmt) + 8 + len(data)) + b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', len(data)) + data, n


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(('127.0.0.1', port))
        self.f = self.s.makefile('rb')
        self.next = 0
        self.events = []

    def call(self, method, params=None):
        self.next += 1
        rid = self.next
        self.s.sendall((json.dumps({'jsonrpc': '2.0', 'id': rid, 'method': method, 'params': params or {}}) + '\n').encode())
        while True:
            line = self.f.readline()
            if not line:
                raise RuntimeError('connection closed')
            msg = json.loads(line)
            if 'id' not in msg:
                self.events.append(msg)
                continue
            if msg['id'] == rid:
                return msg

    def ok(self, method, params=None):
        # A retryable refusal (a file's class still being read) is asked again.
        for _ in range(200):
            msg = self.call(method, params)
            details = msg.get('error', {}).get('data', {}).get('details', {})
            if 'result' in msg or not (isinstance(details, dict) and details.get('retryable')):
                break
            time.sleep(0.05)
        if 'result' not in msg:
            raise RuntimeError(f'{method}: {msg}')
        return msg['result']


def region_meters(port):
    fd = os.open(f'/dev/shm/qor-core-{port}', os.O_RDONLY)
    m = mmap.mmap(fd, 32768, prot=mmap.PROT_READ)
    os.close(fd)
    return m


def peak_of(m, offset):
    return struct.unpack_from('<ff', m, offset)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--core', required=True)
    ap.add_argument('--soak', type=float, default=0)
    ap.add_argument('--buffer', type=int, default=512)
    ap.add_argument('--tracks', type=int, default=1)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix='qor-play-')
    for d in ('home', 'crash', 'logs', 't'):
        os.makedirs(os.path.join(tmp, d))
    s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()
    env = {'PATH': '/usr/bin:/bin', 'HOME': os.path.join(tmp, 'home'), 'TMPDIR': os.path.join(tmp, 't')}
    core = subprocess.Popen([a.core, '--port', str(port), '--use-dummy-device', '--buffer-size', str(a.buffer),
                             '--crash-log', os.path.join(tmp, 'crash'), '--log-dir', os.path.join(tmp, 'logs')],
                            env=env, stdout=subprocess.PIPE, stderr=sys.stderr, text=True)
    while 'open files' not in core.stdout.readline():
        pass
    c = Client(port)
    pkg = os.path.join(tmp, 'song.qorproject')
    c.ok('project.new', {'path': pkg, 'name': 'Song'})
    c.ok('project.close')
    wav, frames = wav_bytes()
    sha = hashlib.sha256(wav).hexdigest()
    os.makedirs(os.path.join(pkg, 'audio'), exist_ok=True)
    with open(os.path.join(pkg, 'audio', sha + '.wav'), 'wb') as f:
        f.write(wav)
    # The blob joins the package as the store lists it: in the manifest's files.
    mpath = os.path.join(pkg, 'manifest.json')
    manifest = json.load(open(mpath))
    manifest['files'][f'audio/{sha}.wav'] = {'sha256': sha, 'size': len(wav)}
    with open(mpath, 'w') as f:
        f.write(json.dumps(manifest, indent=2, sort_keys=True) + '\n')
    c.ok('project.open', {'path': pkg})
    scene = c.ok('scene.create', {'name': 'A', 'deckId': 'loop-a'})
    tracks = []
    for t in range(a.tracks):
        track = c.ok('track.create', {'sceneId': scene, 'name': f'T{t}'})
        tracks.append(track)
        clip = {'id': f'00000000-0000-4000-8000-{t + 1:012x}', 'source': f'audio/{sha}.wav', 'rate': 48000,
                'startFrames': 0, 'offsetFrames': 0, 'lengthFrames': frames, 'gainDb': -12 if a.tracks > 1 else 0,
                'meta': {}}
        c.ok('intent.submit', {'command': 'audioClip.insert', 'params': {'trackId': track, 'index': 0, 'clip': clip}})
    c.ok('scene.activate', {'sceneId': scene})
    c.ok('transport.play')
    time.sleep(1.0)
    sched = c.ok('project.snapshot')['schedule']
    print('schedule', json.dumps(sched['clocks']), sched.get('realtime'))
    print('levels', c.ok('audio.getAllMeterLevels')['tracks'][:2], c.ok('masterMonitor.getLevels'))
    m = region_meters(port)
    print('region track0', peak_of(m, 1536), 'master', peak_of(m, 1280), 'scene0', peak_of(m, 22016))
    if a.soak:
        def rss():
            for line in open(f'/proc/{core.pid}/status'):
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
            return 0
        start = c.ok('project.snapshot')['schedule']['realtime']
        rss0, rss_mid = rss(), None
        end = time.time() + a.soak
        n = 0
        while time.time() < end:
            # Edits every 100 ms: a level (parameters only) and, every tenth, the tempo (a new plan).
            if n % 10 == 9:
                c.ok('intent.submit', {'command': 'project.setTempo', 'params': {'bpm': 110 + (n // 10) % 20}})
            else:
                c.ok('track.setVolume', {'trackId': tracks[n % len(tracks)], 'volumeDb': -(n % 12)})
            n += 1
            if rss_mid is None and time.time() > end - a.soak / 2:
                rss_mid = rss()
            time.sleep(0.1)
        rt = c.ok('project.snapshot')['schedule']['realtime']
        rss1 = rss()
        blocks = rt['blocks'] - start['blocks']
        print(f'soak: {a.soak:.0f} s, {n} edits, {blocks} blocks, missed {rt["missed"]}, allocations {rt["allocations"]}, '
              f'overloads {rt["overloads"]}, skipped periods {rt["skippedPeriods"] - start["skippedPeriods"]}, '
              f'rss {rss0} -> {rss_mid} -> {rss1} KiB')
        if rt['missed'] or rt['allocations'] or rt['overloads']:
            print('SOAK FAILED'); return 1
        # Memory may settle in the first half; the second half must not grow by more than 8 MiB.
        if rss_mid is not None and rss1 - rss_mid > 8192:
            print('SOAK FAILED: memory grew'); return 1
    c.ok('transport.stop')
    core.terminate(); core.wait()
    return 0


if __name__ == '__main__':
    sys.exit(main())
