#!/usr/bin/env python3
"""plimo-desktop's start, measured against the backend's own in the same run.

    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \\
        python3 bench/desktop_bench.py [BUILD_DIR] [RUNS]

BUILD_DIR (default build/clang) holds the bundle (target plimo_desktop_bundle)
and the window tool plimo-x-window (built with the tests). For each run:

- baseline: `vyn-backend serve` started alone, until it answers the
  desktop's own readiness probe on its port;
- desktop: `plimo-desktop` started, until its window shows a painted page
  (more than 16 colours), which includes starting the backend and waiting
  for it as above.

One uncounted start first warms the web view's caches, which a user's
later starts find in place. Prints the medians, their ratio and the desktop's own share (the
difference), the median time of each step of the desktop's start (from the
steps the desktop records in PLIMO_STARTUP_TRACE, and the start of its web
and network processes as /proc tells it), then the resident memory of
plimo-desktop and of its web processes after 5 s of idling with the page
open.
"""
import collections
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/clang"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
BUNDLE = os.path.join(BUILD, "desktop", "bundle")
X_WINDOW = os.path.join(BUILD, "desktop", "app", "plimo-x-window")
PROBE = b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
LIMIT_S = 90


# The web view's caches (shaders, fonts) persist between a user's starts:
# shared by all runs, after one start that warms them and is not counted.
XDG = tempfile.mkdtemp(prefix="plimo-desktop-bench-xdg-")


def environment(scratch):
    env = dict(os.environ)
    env.pop("LOCALAPPDATA", None)
    env.update({
        "TEMP": os.path.join(scratch, "logs"),
        "PLIMO_DATA_DIR": os.path.join(scratch, "state"),
        "XDG_DATA_HOME": os.path.join(XDG, "data"),
        "XDG_CACHE_HOME": os.path.join(XDG, "cache"),
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "PLIMO_MCP_ROUTER_URL": "http://127.0.0.1:9",
        "PLIMO_IDENTITY_ISSUER": "http://127.0.0.1:9",
        "PLIMO_PUBLIC_CONTENT_BASE": "http://127.0.0.1:9",
        "PLIMO_STARTUP_TRACE": os.path.join(scratch, "startup-trace"),
    })
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.settimeout(0.5)
            s.sendall(PROBE)
            s.recv(16)
            return True
    except OSError:
        return False


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def backend_ready_seconds(scratch):
    port = free_port()
    start = time.monotonic()
    proc = subprocess.Popen(
        [os.path.join(BUNDLE, "vyn-backend"), "serve", "--host", "127.0.0.1", "--port", str(port)],
        env=environment(scratch), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < LIMIT_S:
            if answers(port):
                return time.monotonic() - start
            time.sleep(0.005)
        raise SystemExit("vyn-backend did not answer")
    finally:
        stop(proc)


def colours():
    out = subprocess.run([X_WINDOW, "Plimo", "colours"], capture_output=True, text=True, check=False).stdout.strip()
    return int(out) if out.isdigit() else 0


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def anonymous_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup", encoding="utf-8") as f:
            for line in f:
                if line.startswith("Anonymous:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_ticks(pid):
    with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        found = children(todo.pop())
        out += found
        todo += [child for child, _ in found]
    return out


# The steps the desktop records, from its spawn (seconds), and when its web
# and network processes started (to the kernel's clock tick, 10 ms).
def steps(scratch, spawned_at, pid):
    out = {}
    try:
        with open(os.path.join(scratch, "startup-trace"), encoding="utf-8") as f:
            for line in f:
                name, _, at = line.strip().rpartition(" ")
                out.setdefault(name, float(at) - spawned_at)
    except OSError:
        pass
    tick = os.sysconf("SC_CLK_TCK")
    try:
        own = start_ticks(pid)
        for child, name in descendants(pid):
            label = {"WebKitWebProces": "web process started", "WebKitNetworkPr": "network process started"}.get(name)
            if label and label not in out:
                out[label] = (start_ticks(child) - own) / tick
    except OSError:
        pass
    return out


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm", encoding="utf-8") as f:
                name = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append((int(entry), name))
    return out


def desktop_paint_seconds(scratch, measure_memory):
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(BUNDLE, "plimo-desktop")], env=environment(scratch),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < LIMIT_S:
            if proc.poll() is not None:
                raise SystemExit(f"plimo-desktop ended with {proc.returncode}")
            if colours() >= 16:
                elapsed = time.monotonic() - start
                split = steps(scratch, start, proc.pid)
                split["first paint"] = elapsed
                break
            time.sleep(0.01)
        else:
            raise SystemExit("plimo-desktop did not paint")
        memory = None
        if measure_memory:
            time.sleep(5)
            memory = [("plimo-desktop", rss_kib(proc.pid), anonymous_kib(proc.pid))]
            memory += [(name, rss_kib(pid), anonymous_kib(pid)) for pid, name in children(proc.pid)]
        return elapsed, memory, split
    finally:
        stop(proc)


def main():
    backend, desktop, memory = [], [], None
    split = collections.defaultdict(list)
    warm_up = tempfile.mkdtemp(prefix="plimo-desktop-bench-")
    desktop_paint_seconds(warm_up, measure_memory=False)
    shutil.rmtree(warm_up, ignore_errors=True)
    for i in range(RUNS):
        scratch = tempfile.mkdtemp(prefix="plimo-desktop-bench-")
        try:
            backend.append(backend_ready_seconds(scratch))
            seconds, mem, steps_of_run = desktop_paint_seconds(scratch, measure_memory=(i == RUNS - 1))
            desktop.append(seconds)
            for name, at in steps_of_run.items():
                split[name].append(at)
            memory = mem or memory
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    b, d = statistics.median(backend), statistics.median(desktop)
    print(f"runs: {RUNS}")
    print(f"vyn-backend start to readiness (baseline): median {b * 1000:.0f} ms")
    print(f"plimo-desktop start to first paint:        median {d * 1000:.0f} ms")
    print(f"ratio desktop/backend: {d / b:.2f}; the desktop's own share: {(d - b) * 1000:.0f} ms")
    print("plimo-desktop's steps, median time from its spawn:")
    for name, ats in sorted(split.items(), key=lambda item: statistics.median(item[1])):
        print(f"  {statistics.median(ats) * 1000:6.0f} ms  {name} ({len(ats)} runs)")
    # Most of a process's resident memory is shared libraries (on a virtual
    # display the software renderer's among them); its own is the anonymous part.
    for name, kib, anon in memory or []:
        print(f"resident memory after 5 s idle, {name}: {kib / 1024:.1f} MiB, of it anonymous {anon / 1024:.1f} MiB")
    shutil.rmtree(XDG, ignore_errors=True)


if __name__ == "__main__":
    main()
