#!/usr/bin/env python3
"""A long mixed day against one qor-core with its plug-in host: songs are made,
saved, rendered, closed and opened again, ZaM plug-ins loaded, set and
removed, edits undone, and the host child killed now and then, round after
round, while the engine's resident memory, descriptors and threads (and the
child's memory) are written to a log once a minute. It answers whether the
engine's memory levels off over hours of such work.

Usage: mixed_soak.py --core B/crates/qor-core/qor-core --host B/crates/host/qor-host-child
                     --seconds 7800 --log soak.log [--sample 60] [--rounds N]
--rounds ends the day after that many rounds (or the time, whichever comes first).
Each log line: ISO time, seconds since start, rounds, actions (all and per
kind), errors, engine VmRSS KiB, engine descriptors, engine threads, child
VmRSS KiB. The last line is the summary with the first, middle and last
samples. Ends with 1 if the engine stopped.
"""
import argparse, collections, datetime, json, math, os, shutil, signal, socket, struct, subprocess, sys, tempfile, \
    threading, time

PLUGINS = ['ZamComp', 'ZamEQ2', 'ZamVerb', 'ZamDelay', 'ZamGate', 'ZamTube']


def wav_bytes(seconds=2.0, rate=48000, freq=220.0, amp=0.4):
    n = int(seconds * rate)
    frames = bytearray()
    for i in range(n):
        v = int(amp * math.sin(2 * math.pi * freq * i / rate) * 32767)
        frames += struct.pack('<hh', v, v)
    fmt = struct.pack('<HHIIHH', 1, 2, rate, rate * 4, 4, 16)
    data = bytes(frames)
    return (b'RIFF' + struct.pack('<I', 4 + 8 + len(fmt) + 8 + len(data)) + b'WAVE' + b'fmt ' +
            struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', len(data)) + data)


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(('127.0.0.1', port))
        self.f = self.s.makefile('rb')
        self.next = 0

    def call(self, method, params=None):
        self.next += 1
        rid = self.next
        self.s.sendall((json.dumps({'jsonrpc': '2.0', 'id': rid, 'method': method, 'params': params or {}}) +
                        '\n').encode())
        while True:
            line = self.f.readline()
            if not line:
                raise ConnectionError('connection closed')
            msg = json.loads(line)
            if msg.get('id') == rid:
                return msg


def status_field(pid, name):
    try:
        for line in open(f'/proc/{pid}/status'):
            if line.startswith(name + ':'):
                return int(line.split()[1])
    except OSError:
        pass
    return -1


def children(pid):
    kids = set()
    try:
        for tid in os.listdir(f'/proc/{pid}/task'):
            try:
                kids.update(int(k) for k in open(f'/proc/{pid}/task/{tid}/children').read().split())
            except OSError:
                pass
    except OSError:
        pass
    return kids


def host_child(engine_pid, host_path):
    """The engine's plug-in host child as a pidfd, checked to be that child after the pidfd was taken."""
    for kid in children(engine_pid):
        try:
            fd = os.pidfd_open(kid)
        except OSError:
            continue
        try:
            exe = os.readlink(f'/proc/{kid}/exe')
            ppid = status_field(kid, 'PPid')
        except OSError:
            exe, ppid = '', -1
        if ppid == engine_pid and os.path.realpath(exe) == os.path.realpath(host_path):
            return kid, fd
        os.close(fd)
    return None, None


class Soak:
    def __init__(self, a):
        self.a = a
        self.actions = collections.Counter()
        self.errors = collections.Counter()
        self.last_error = {}
        self.rounds = 0
        self.samples = []
        self.lock = threading.Lock()
        self.done = threading.Event()

    def ok(self, c, method, params=None, tries=200):
        # A busy engine (a slot not live yet, a class still being read) is asked again.
        for _ in range(tries):
            msg = c.call(method, params)
            err = msg.get('error')
            if not err:
                break
            details = err.get('data', {}).get('details', {})
            busy = 'ENGINE_BUSY' in json.dumps(err) or (isinstance(details, dict) and details.get('retryable'))
            if not busy:
                break
            time.sleep(0.05)
        with self.lock:
            self.actions[method] += 1
            if 'error' in msg:
                self.errors[method] += 1
                self.last_error[method] = json.dumps(msg['error'])[:300]
        return msg.get('result')

    def sample(self, pid, log):
        kid, _ = host_child(pid, self.a.host)
        try:
            fds = len(os.listdir(f'/proc/{pid}/fd'))
        except OSError:
            fds = -1
        row = {'time': datetime.datetime.now(datetime.timezone.utc).isoformat(timespec='seconds'),
               'elapsed': round(time.time() - self.t0), 'rounds': self.rounds,
               'actions': sum(self.actions.values()), 'errors': sum(self.errors.values()),
               'rssKiB': status_field(pid, 'VmRSS'), 'fds': fds, 'threads': status_field(pid, 'Threads'),
               'childRssKiB': status_field(kid, 'VmRSS') if kid else -1}
        with self.lock:
            row['byKind'] = dict(self.actions)
        self.samples.append(row)
        log.write(json.dumps(row) + '\n')
        log.flush()

    def sampler(self, pid, log):
        while not self.done.wait(self.a.sample):
            self.sample(pid, log)

    def round(self, c, tmp, wav, engine_pid):
        n = self.rounds
        pkg = os.path.join(tmp, f'song-{n}.qorproject')
        self.ok(c, 'project.close')
        self.ok(c, 'project.new', {'path': pkg, 'name': f'Song {n}'})
        scene = self.ok(c, 'scene.create', {'name': 'A', 'deckId': 'loop-a'})
        tracks = []
        for t in range(4):
            track = self.ok(c, 'track.create', {'sceneId': scene, 'name': f'T{t}'})
            if track:
                tracks.append(track)
                self.ok(c, 'audio.addClip', {'trackId': track, 'filePath': wav, 'position': 0})
        self.ok(c, 'scene.activate', {'sceneId': scene})
        for i, track in enumerate(tracks):
            self.ok(c, 'plugin.load', {'trackId': track, 'pluginId': PLUGINS[(n + i) % len(PLUGINS)], 'index': 0})
        self.ok(c, 'transport.play')
        for k in range(20):
            track = tracks[k % len(tracks)] if tracks else ''
            self.ok(c, 'plugin.setParameter', {'trackId': track, 'pluginIndex': 0, 'paramIndex': k % 4,
                                              'value': (k % 10) / 10})
            self.ok(c, 'plugin.getParameter', {'trackId': track, 'pluginIndex': 0, 'paramIndex': k % 4})
            self.ok(c, 'track.setVolume', {'trackId': track, 'volumeDb': -(k % 12)})
            if k % 5 == 4:
                self.ok(c, 'intent.submit', {'command': 'project.setTempo', 'params': {'bpm': 100 + k}})
                self.ok(c, 'intent.undo')
        self.ok(c, 'project.save')
        self.ok(c, 'transport.stop')
        self.ok(c, 'scene.renderOnly', {'sceneId': scene, 'options': {'loopBars': 1, 'bitDepth': 24}})
        if tracks:
            self.ok(c, 'plugin.remove', {'trackId': tracks[0], 'pluginIndex': 0})
            self.ok(c, 'intent.undo')
        self.ok(c, 'project.save')
        self.ok(c, 'project.close')
        self.ok(c, 'project.open', {'path': pkg})
        self.ok(c, 'transport.play')
        for k, track in enumerate(tracks):
            self.ok(c, 'plugin.setParameter', {'trackId': track, 'pluginIndex': 0, 'paramIndex': 0, 'value': 0.5})
        if n % 5 == 4:
            self.kill_host(c, engine_pid, tracks)
        self.ok(c, 'transport.stop')
        self.ok(c, 'project.close')
        # Keep the disk small: only the last two songs stay.
        old = os.path.join(tmp, f'song-{n - 2}.qorproject')
        shutil.rmtree(old, ignore_errors=True)
        self.rounds += 1

    def kill_host(self, c, engine_pid, tracks):
        kid, fd = host_child(engine_pid, self.a.host)
        if not kid:
            with self.lock:
                self.errors['host.kill (no child)'] += 1
            return
        signal.pidfd_send_signal(fd, signal.SIGKILL)
        os.close(fd)
        with self.lock:
            self.actions['host.kill'] += 1
        # The engine starts a new child on its own; wait for it and for a slot that answers again.
        deadline = time.time() + 60
        while time.time() < deadline:
            new, nfd = host_child(engine_pid, self.a.host)
            if nfd is not None:
                os.close(nfd)
            if new and new != kid and tracks:
                msg = c.call('plugin.getParameter', {'trackId': tracks[-1], 'pluginIndex': 0, 'paramIndex': 0})
                if 'result' in msg:
                    return
            time.sleep(0.2)
        with self.lock:
            self.errors['host.restart'] += 1

    def run(self):
        a = self.a
        tmp = tempfile.mkdtemp(prefix='qor-mixed-soak-')
        for d in ('home', 'crash', 'logs', 't'):
            os.makedirs(os.path.join(tmp, d))
        wav = os.path.join(tmp, 'tone.wav')
        with open(wav, 'wb') as f:
            f.write(wav_bytes())
        s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()
        env = {'PATH': '/usr/bin:/bin', 'HOME': os.path.join(tmp, 'home'), 'TMPDIR': os.path.join(tmp, 't')}
        core = subprocess.Popen([os.path.abspath(a.core), '--port', str(port), '--use-dummy-device',
                                 '--crash-log', os.path.join(tmp, 'crash'), '--log-dir', os.path.join(tmp, 'logs'),
                                 '--plugin-host', os.path.abspath(a.host)],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        while 'open files' not in core.stdout.readline():
            pass
        threading.Thread(target=lambda: core.stdout.read(), daemon=True).start()
        c = Client(port)
        log = open(a.log, 'a')
        log.write(json.dumps({'start': datetime.datetime.now(datetime.timezone.utc).isoformat(timespec='seconds'),
                              'enginePid': core.pid, 'folder': tmp, 'seconds': a.seconds}) + '\n')
        self.ok(c, 'plugin.scan')
        self.t0 = time.time()
        self.sample(core.pid, log)
        threading.Thread(target=self.sampler, args=(core.pid, log), daemon=True).start()
        end = self.t0 + a.seconds
        stopped = False
        try:
            while time.time() < end and (not a.rounds or self.rounds < a.rounds):
                self.round(c, tmp, wav, core.pid)
        except ConnectionError:
            stopped = True
        self.done.set()
        self.sample(core.pid, log)
        first, last = self.samples[0], self.samples[-1]
        mid = min(self.samples, key=lambda r: abs(r['elapsed'] - last['elapsed'] / 2))
        log.write(json.dumps({'summary': {'rounds': self.rounds, 'actions': dict(self.actions),
                                          'errors': dict(self.errors), 'lastError': self.last_error,
                                          'engineStopped': stopped or core.poll() is not None,
                                          'rssKiB': [first['rssKiB'], mid['rssKiB'], last['rssKiB']],
                                          'at': [first['elapsed'], mid['elapsed'], last['elapsed']]}}) + '\n')
        log.close()
        if core.poll() is None:
            core.terminate()
            core.wait()
        return 1 if stopped else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--core', required=True)
    ap.add_argument('--host', required=True)
    ap.add_argument('--seconds', type=float, default=7800)
    ap.add_argument('--sample', type=float, default=60)
    ap.add_argument('--log', required=True)
    ap.add_argument('--rounds', type=int, default=0)
    return Soak(ap.parse_args()).run()


if __name__ == '__main__':
    sys.exit(main())
