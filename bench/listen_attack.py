#!/usr/bin/env python3
"""korvan-cli listen under attack, on loopback only, stopping by itself.

While 1000 silent peers, a slow sender (one byte every 10 s), a connect-and-close flood and a
UDP spray run, 100 light units register; it measures how many registered within the start-up
wait + 5 s, the listener's resident memory and CPU during the attack, and the output bytes per
refused connection (2000 connect-and-close against a full table of registered units).

    bench/listen_attack.py [--cli build/src/cli/korvan-cli] [--units 100] [--silent 1000]

Every count and wait is bounded; a watchdog ends the run after 5 minutes whatever happens.
"""
import argparse
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BOOT_WAIT = 10.0
GRACE = 5.0
EXPECT = ('{"format":"korvan-parameters","version":1,'
          '"boot":"REG\\\\s\\\\r\\\\n","heartbeat":"HB\\\\s","hbperiod":1}')


def serial(i):
    return "BN%06d" % i


class Listener:
    """korvan-cli listen --json as a child; its output counted and read for events."""

    def __init__(self, cli, args):
        self.proc = subprocess.Popen([cli, "listen", "127.0.0.1:0", "--json"] + args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lock = threading.Lock()
        self.registered = {}  # serial -> time
        self.bytes_by_event = {}
        self.lines_by_event = {}
        self.refused = 0
        self.stderr = []
        self.port = None
        started = threading.Event()

        def read_err():
            for raw in self.proc.stderr:
                line = raw.decode("utf-8", "replace")
                self.stderr.append(line)
                if "listening on 127.0.0.1:" in line and self.port is None:
                    self.port = int(line.split("127.0.0.1:")[1].split()[0].rstrip(",/udp"))
                    started.set()

        def read_out():
            for raw in self.proc.stdout:
                try:
                    event = json.loads(raw)
                except ValueError:
                    event = {"event": "broken"}
                name = event.get("event", "?")
                with self.lock:
                    self.bytes_by_event[name] = self.bytes_by_event.get(name, 0) + len(raw)
                    self.lines_by_event[name] = self.lines_by_event.get(name, 0) + 1
                    if name == "registered" and "serial_number" in event:
                        self.registered.setdefault(event["serial_number"], time.monotonic())
                    if name == "refused":
                        self.refused += int(event.get("count", 1))

        threading.Thread(target=read_err, daemon=True).start()
        threading.Thread(target=read_out, daemon=True).start()
        if not started.wait(10):
            raise SystemExit("the listener did not start: " + "".join(self.stderr))

    def ticks(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def tcp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def sample(listener, stop, figures):
    """Peak resident memory and CPU over the attack."""
    start_ticks, start = listener.ticks(), time.monotonic()
    peak = 0
    while not stop.wait(0.25):
        peak = max(peak, listener.rss_kib())
    hz = os.sysconf("SC_CLK_TCK")
    figures["peak_rss_kib"] = peak
    figures["cpu_percent"] = 100.0 * (listener.ticks() - start_ticks) / hz / (time.monotonic() - start)


def tcp_case(cli, units, silent, flood_limit):
    expect = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    expect.write(EXPECT)
    expect.close()
    listener = Listener(cli, ["--expect", expect.name, "--max-units", str(silent)])
    figures = {"idle_rss_kib": listener.rss_kib()}
    stop = threading.Event()
    peers = []
    for _ in range(silent):
        try:
            peers.append(tcp(listener.port))
        except OSError:
            break
    figures["silent_connected"] = len(peers)

    def slow():
        try:
            s = tcp(listener.port)
        except OSError:
            return
        while not stop.wait(10):
            try:
                s.send(b"R")
            except OSError:
                return

    flood = {"connections": 0}

    def flooder():
        while not stop.is_set() and flood["connections"] < flood_limit:
            try:
                tcp(listener.port).close()
            except OSError:
                pass
            flood["connections"] += 1
            time.sleep(0.002)

    workers = [threading.Thread(target=f, daemon=True) for f in (slow, flooder)]
    sampler = threading.Thread(target=sample, args=(listener, stop, figures), daemon=True)
    for w in workers + [sampler]:
        w.start()
    time.sleep(1)
    start = time.monotonic()
    unit_sockets = []
    for i in range(units):
        try:
            s = tcp(listener.port)
            s.send(("REG%s\r\n" % serial(i)).encode())
            unit_sockets.append(s)
        except OSError:
            pass
    deadline = start + BOOT_WAIT + GRACE
    beat = start
    while time.monotonic() < deadline:
        beat += 1
        time.sleep(max(0, beat - time.monotonic()))
        for i, s in enumerate(unit_sockets):
            try:
                s.send(("HB%s" % serial(i)).encode())
            except OSError:
                pass
    with listener.lock:
        times = [t - start for t in listener.registered.values() if t <= deadline]
    figures["units_registered"] = len(times)
    figures["slowest_registration_s"] = round(max(times), 2) if times else None
    stop.set()
    for w in workers + [sampler]:
        w.join(15)
    figures["flood_connections"] = flood["connections"]
    for s in peers + unit_sockets:
        s.close()
    listener.stop()
    os.unlink(expect.name)
    figures["output_lines"] = dict(listener.lines_by_event)
    return figures


def refusal_case(cli, units, flood):
    """A full table of registered units, then connect-and-close: output per refusal."""
    expect = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    expect.write(EXPECT)
    expect.close()
    listener = Listener(cli, ["--expect", expect.name, "--max-units", str(units)])
    unit_sockets = []
    for i in range(units):
        s = tcp(listener.port)
        s.send(("REG%s\r\n" % serial(i)).encode())
        unit_sockets.append(s)
    deadline = time.monotonic() + 20
    while len(listener.registered) < units and time.monotonic() < deadline:
        time.sleep(0.1)
    with listener.lock:
        before = listener.bytes_by_event.get("refused", 0)
    for _ in range(flood):
        try:
            tcp(listener.port).close()
        except OSError:
            pass
    time.sleep(2.5)  # the last count is said within a second
    with listener.lock:
        refused_bytes = listener.bytes_by_event.get("refused", 0) - before
        refused = listener.refused
    for s in unit_sockets:
        s.close()
    listener.stop()
    os.unlink(expect.name)
    return {"flood_connections": flood, "refused_counted": refused,
            "refused_output_bytes": refused_bytes,
            "bytes_per_refusal": round(refused_bytes / flood, 2)}


def udp_case(cli, units, senders):
    expect = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    expect.write(EXPECT)
    expect.close()
    listener = Listener(cli, ["--udp", "--expect", expect.name, "--max-units", str(units)])
    figures = {}
    stop = threading.Event()
    sprayers = []
    for _ in range(senders):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(b"x", ("127.0.0.1", listener.port))
        sprayers.append(s)

    def spray():
        sent = 0
        while not stop.is_set() and sent < 100000:
            sprayers[sent % len(sprayers)].sendto(b"x", ("127.0.0.1", listener.port))
            sent += 1
            time.sleep(0.0005)

    sprayer = threading.Thread(target=spray, daemon=True)
    sampler = threading.Thread(target=sample, args=(listener, stop, figures), daemon=True)
    sprayer.start()
    sampler.start()
    time.sleep(1)
    start = time.monotonic()
    unit_sockets = []
    for i in range(units):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(("REG%s\r\n" % serial(i)).encode(), ("127.0.0.1", listener.port))
        unit_sockets.append(s)
    deadline = start + BOOT_WAIT + GRACE
    while time.monotonic() < deadline and len(listener.registered) < units:
        time.sleep(0.2)
    stop.set()
    sprayer.join(15)
    sampler.join(15)
    with listener.lock:
        figures["units_registered"] = sum(1 for t in listener.registered.values() if t <= deadline)
        figures["output_lines"] = dict(listener.lines_by_event)
    for s in sprayers + unit_sockets:
        s.close()
    listener.stop()
    os.unlink(expect.name)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", default="build/src/cli/korvan-cli")
    parser.add_argument("--units", type=int, default=100)
    parser.add_argument("--silent", type=int, default=1000)
    args = parser.parse_args()
    signal.signal(signal.SIGALRM, lambda *_: os._exit(2))
    signal.alarm(300)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    report = {
        "tcp_attack": tcp_case(args.cli, args.units, args.silent, 5000),
        "udp_spray": udp_case(args.cli, args.units, args.silent),
        "refusals": refusal_case(args.cli, args.units, 2000),
    }
    json.dump(report, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main()
