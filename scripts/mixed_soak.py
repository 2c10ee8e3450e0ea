#!/usr/bin/env python3
"""A long mixed day against one qor-core with its plug-in host: songs are made,
saved, rendered, closed and opened again, ZaM plug-ins loaded, set and
removed, edits undone, and the host child killed now and then, round after
round, while the engine's resident memory, descriptors and threads (and the
child's memory) are written to a log once a minute. It answers whether the
engine's memory levels off over hours of such work.

Usage: mixed_soak.py --core B/crates/qor-core/qor-core --host B/crates/host/qor-host-child
                     --seconds 7800 --log soak.log [--sample 60] [--rounds N]
                     [--clients N [--pipelined K]] [--stops SECONDS]
--rounds ends the day after that many rounds (or the time, whichever comes first).
--clients adds N more connections that edit the open song's chains beside the
main one (loads, removals, moves, undos, parameter sets); K of them send
several requests in one write and then read all the answers. --stops stops
the host child for a moment every so many seconds (SIGSTOP, then SIGCONT).
Each log line: ISO time, seconds since start, rounds, actions (all and per
kind), errors, engine VmRSS KiB, engine descriptors, engine threads, child
VmRSS KiB, refused plans and publishFailed notices so far. The last line is
the summary with the first, middle and last samples, the refused plans by
cause with the first lines of each, and the publishFailed notices. Ends with
1 if the engine stopped.
"""
import argparse, collections, datetime, json, math, os, random, re, shutil, signal, socket, struct, subprocess, sys, \
    tempfile, threading, time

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
    def __init__(self, port, on_event=None):
        self.s = socket.create_connection(('127.0.0.1', port))
        self.f = self.s.makefile('rb')
        self.next = 0
        self.on_event = on_event

    def call(self, method, params=None):
        return self.calls([(method, params)])[0]

    def calls(self, requests):
        """Sends every request in one write and answers their replies in order."""
        ids, text = [], ''
        for method, params in requests:
            self.next += 1
            ids.append(self.next)
            text += json.dumps({'jsonrpc': '2.0', 'id': self.next, 'method': method, 'params': params or {}}) + '\n'
        self.s.sendall(text.encode())
        got = {}
        while len(got) < len(ids):
            line = self.f.readline()
            if not line:
                raise ConnectionError('connection closed')
            msg = json.loads(line)
            if msg.get('id') in ids:
                got[msg['id']] = msg
            elif self.on_event and 'id' not in msg:
                self.on_event(msg)
        return [got[i] for i in ids]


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
        self.tracks = []
        self.side_actions = collections.Counter()
        self.side_errors = collections.Counter()
        self.refused = collections.Counter()
        self.refused_lines = collections.defaultdict(list)
        self.publish_failed = collections.Counter()
        self.stops = 0

    def engine_line(self, line):
        # "qor-core: a plan was refused (Cause(...)): rebuilt from the document"
        m = re.search(r'a plan was refused \((\w+)', line)
        if m:
            with self.lock:
                self.refused[m.group(1)] += 1
                if len(self.refused_lines[m.group(1)]) < 5:
                    self.refused_lines[m.group(1)].append(line.strip()[:300])

    def event(self, msg):
        p = msg.get('params') or {}
        if msg.get('method') == 'event.projectNotice' and p.get('kind') == 'publishFailed':
            with self.lock:
                self.publish_failed[str(p.get('why', ''))[:120]] += 1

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
            row['refusedPlans'] = sum(self.refused.values())
            row['publishFailed'] = sum(self.publish_failed.values())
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
        self.tracks = list(tracks)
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

    def side(self, port, number, pipelined):
        """A second user editing the open song's chains while the main client works."""
        rng = random.Random(number)
        try:
            c = Client(port)
        except OSError:
            return
        try:
            while not self.done.is_set():
                tracks = list(self.tracks)
                if not tracks:
                    time.sleep(0.2)
                    continue
                t = rng.choice(tracks)
                at = lambda i: {'trackId': t, 'pluginIndex': i}
                plugin = PLUGINS[rng.randrange(len(PLUGINS))]
                batches = [
                    [('plugin.load', {'trackId': t, 'pluginId': plugin, 'index': 0}), ('intent.undo', None)],
                    [('plugin.load', {'trackId': t, 'pluginId': plugin, 'index': 1}),
                     ('plugin.setParameter', dict(at(1), paramIndex=0, value=rng.random())), ('intent.undo', None)],
                    [('plugin.remove', at(0)), ('intent.undo', None)],
                    [('plugin.load', {'trackId': t, 'pluginId': plugin, 'index': 0}),
                     ('plugin.move', {'trackId': t, 'fromIndex': 0, 'toIndex': 1}), ('intent.undo', None),
                     ('intent.undo', None)],
                    [('plugin.setParameter', dict(at(0), paramIndex=rng.randrange(4), value=rng.random())),
                     ('plugin.getParameter', dict(at(0), paramIndex=0)), ('track.setVolume',
                                                                           {'trackId': t, 'volumeDb': -rng.randrange(12)})],
                ]
                batch = rng.choice(batches)
                if pipelined:
                    answers = c.calls(batch)
                else:
                    answers = []
                    for req in batch:
                        answers += c.calls([req])
                        time.sleep(rng.uniform(0, 0.02))
                with self.lock:
                    for (method, _), msg in zip(batch, answers):
                        self.side_actions[method] += 1
                        if 'error' in msg:
                            self.side_errors[method] += 1
                time.sleep(rng.uniform(0.05, 0.4))
        except (ConnectionError, OSError):
            pass

    def stopper(self, engine_pid):
        """Stops the host child for a moment now and then."""
        rng = random.Random(7)
        while not self.done.wait(self.a.stops * rng.uniform(0.5, 1.5)):
            kid, fd = host_child(engine_pid, self.a.host)
            if not kid:
                continue
            try:
                signal.pidfd_send_signal(fd, signal.SIGSTOP)
                time.sleep(rng.uniform(0.2, 2.5))
                signal.pidfd_send_signal(fd, signal.SIGCONT)
                with self.lock:
                    self.stops += 1
            except OSError:
                pass
            os.close(fd)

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
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=lambda: [self.engine_line(l) for l in core.stderr], daemon=True).start()
        while 'open files' not in core.stdout.readline():
            pass
        threading.Thread(target=lambda: core.stdout.read(), daemon=True).start()
        c = Client(port, self.event)
        log = open(a.log, 'a')
        log.write(json.dumps({'start': datetime.datetime.now(datetime.timezone.utc).isoformat(timespec='seconds'),
                              'enginePid': core.pid, 'folder': tmp, 'seconds': a.seconds}) + '\n')
        self.ok(c, 'plugin.scan')
        self.t0 = time.time()
        self.sample(core.pid, log)
        threading.Thread(target=self.sampler, args=(core.pid, log), daemon=True).start()
        for i in range(a.clients):
            threading.Thread(target=self.side, args=(port, i, i < a.pipelined), daemon=True).start()
        if a.stops > 0:
            threading.Thread(target=self.stopper, args=(core.pid,), daemon=True).start()
        end = self.t0 + a.seconds
        stopped = False
        try:
            while time.time() < end and (not a.rounds or self.rounds < a.rounds):
                self.round(c, tmp, wav, core.pid)
        except ConnectionError:
            stopped = True
        self.done.set()
        if not stopped:
            try:
                c.call('system.ping')  # the notices published meanwhile
            except ConnectionError:
                stopped = True
        self.sample(core.pid, log)
        first, last = self.samples[0], self.samples[-1]
        mid = min(self.samples, key=lambda r: abs(r['elapsed'] - last['elapsed'] / 2))
        log.write(json.dumps({'summary': {'rounds': self.rounds, 'actions': dict(self.actions),
                                          'errors': dict(self.errors), 'lastError': self.last_error,
                                          'engineStopped': stopped or core.poll() is not None,
                                          'sideActions': dict(self.side_actions), 'sideErrors': dict(self.side_errors),
                                          'hostStops': self.stops, 'refusedPlans': dict(self.refused),
                                          'refusedLines': dict(self.refused_lines),
                                          'publishFailed': dict(self.publish_failed),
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
    ap.add_argument('--clients', type=int, default=0)
    ap.add_argument('--pipelined', type=int, default=0)
    ap.add_argument('--stops', type=float, default=0)
    return Soak(ap.parse_args()).run()


if __name__ == '__main__':
    sys.exit(main())
