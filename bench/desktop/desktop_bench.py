#!/usr/bin/env python3
"""plimo-desktop's start, measured against a bare window of the same toolkit
showing the same page, in the same run.

    scripts/on-virtual-display.sh python3 bench/desktop/desktop_bench.py [BUILD_DIR] [RUNS]

BUILD_DIR (default build/clang) holds the bundle (target plimo_desktop_bundle)
and the window tool plimo-x-window (built with the tests). The bare window
(bare_webkit_window.c beside this script) is built with the system's C
compiler into a scratch folder. For each run, the three taking turns:

- baseline: the bundle's `vyn-backend serve` started, and once it answers
  the desktop's own readiness probe, a bare GTK window holding one
  WebKitGTK view opened on the page the backend serves, until that window
  shows a painted page (at least 16 colours): what a user gets from the
  same backend and the same web engine without the desktop;
- desktop: `plimo-desktop` started, until its window shows a painted page
  (the same test), which includes starting the backend and waiting for it;
- second figure: `vyn-backend serve` started alone, until it answers the
  readiness probe (the desktop's own share is its time beyond that).

With --run-command RELEASE_BUILD (run.sh's own build, build/release) it
measures instead the run command against the desktop it opens: `scripts/run.sh`
on a built tree (its dependency check, build check, stand-ins and all) from
its spawn until the window shows a painted page, against RELEASE_BUILD's
`plimo-desktop` alone to the same point, turns taken, and prints both
medians and their ratio (each start gets a fresh state directory; the run
command's stand-ins keep theirs beside it).

One uncounted start of each window first warms the web view's caches, which
a user's later starts find in place. Prints the medians, their ratios, the
desktop's own share (the difference to the backend alone) and the machine's
load, the median time of each step of the desktop's start (from the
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

ARGS = sys.argv[1:]
RUN_COMMAND_BUILD = None
if "--run-command" in ARGS:
    at = ARGS.index("--run-command")
    RUN_COMMAND_BUILD = ARGS[at + 1]
    del ARGS[at:at + 2]
BUILD = ARGS[0] if ARGS else "build/clang"
RUNS = int(ARGS[1]) if len(ARGS) > 1 else 5
BUNDLE = os.path.join(RUN_COMMAND_BUILD or BUILD, "desktop", "bundle")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
X_WINDOW = os.path.join(BUILD, "desktop", "app", "plimo-x-window")
PROBE = b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
LIMIT_S = 90
# The test command's one run (its figures mean nothing) idles 1 s, not 5,
# before the memory is read.
IDLE_S = 1 if os.environ.get("PLIMO_BENCH_SMOKE") == "1" else 5
BARE_TITLE = "Plimo bare window"
TOKEN = "bench-launch-token-0123456789abcdef"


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


def colours(title="Plimo"):
    out = subprocess.run([X_WINDOW, title, "colours"], capture_output=True, text=True, check=False).stdout.strip()
    return int(out) if out.isdigit() else 0


def build_bare_window():
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_webkit_window.c")
    program = os.path.join(XDG, "bare_webkit_window")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", program, source, *flags], check=True)
    return program


def bare_paint_seconds(program, scratch):
    port = free_port()
    env = dict(environment(scratch), PLIMO_LAUNCH_TOKEN=TOKEN)
    start = time.monotonic()
    backend = subprocess.Popen(
        [os.path.join(BUNDLE, "vyn-backend"), "serve", "--host", "127.0.0.1", "--port", str(port)],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = None
    try:
        while not answers(port):
            if time.monotonic() - start > LIMIT_S:
                raise SystemExit("vyn-backend did not answer")
            time.sleep(0.005)
        window = subprocess.Popen([program, BARE_TITLE, f"http://127.0.0.1:{port}/?token={TOKEN}"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while time.monotonic() - start < LIMIT_S:
            if window.poll() is not None:
                raise SystemExit(f"the bare window ended with {window.returncode}")
            if colours(BARE_TITLE) >= 16:
                return time.monotonic() - start
            time.sleep(0.01)
        raise SystemExit("the bare window did not paint")
    finally:
        if window:
            stop(window)
        stop(backend)


def load_average():
    with open("/proc/loadavg", encoding="utf-8") as f:
        return float(f.read().split()[0])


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
            time.sleep(IDLE_S)
            memory = [("plimo-desktop", rss_kib(proc.pid), anonymous_kib(proc.pid))]
            memory += [(name, rss_kib(pid), anonymous_kib(pid)) for pid, name in children(proc.pid)]
        return elapsed, memory, split
    finally:
        stop(proc)


# Stops every process of the session `proc` leads and waits until all are
# gone (the desktop and its backend outlive the shell by a moment).
def stop_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        proc.poll()
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.02)
    else:
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


# scripts/run.sh from its spawn to the painted window; the whole session it
# started (stand-ins, desktop, backend) is stopped after.
def run_command_paint_seconds(scratch):
    env = environment(scratch)
    for name in ("PLIMO_MCP_ROUTER_URL", "PLIMO_IDENTITY_ISSUER", "PLIMO_PUBLIC_CONTENT_BASE"):
        env.pop(name)
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(REPO, "scripts", "run.sh")], cwd=REPO, env=env, start_new_session=True,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < LIMIT_S:
            if proc.poll() is not None:
                raise SystemExit(f"scripts/run.sh ended with {proc.returncode}")
            if colours() >= 16:
                return time.monotonic() - start
            time.sleep(0.01)
        raise SystemExit("scripts/run.sh did not paint")
    finally:
        stop_group(proc)


def compare_run_command():
    loads = [load_average()]
    warm_up = [tempfile.mkdtemp(prefix="plimo-desktop-bench-") for _ in range(2)]
    run_command_paint_seconds(warm_up[0])
    desktop_paint_seconds(warm_up[1], measure_memory=False)
    for folder in warm_up:
        shutil.rmtree(folder, ignore_errors=True)
    command, desktop = [], []
    for i in range(RUNS):
        scratch = [tempfile.mkdtemp(prefix="plimo-desktop-bench-") for _ in range(2)]
        try:
            # The run command goes first in even runs, the desktop in odd ones.
            if i % 2 == 0:
                command.append(run_command_paint_seconds(scratch[0]))
            desktop.append(desktop_paint_seconds(scratch[1], measure_memory=False)[0])
            if i % 2 == 1:
                command.append(run_command_paint_seconds(scratch[0]))
        finally:
            for folder in scratch:
                shutil.rmtree(folder, ignore_errors=True)
    loads.append(load_average())
    c, d = statistics.median(command), statistics.median(desktop)
    print(f"runs: {RUNS}; load {loads[0]:.1f} at the start, {loads[-1]:.1f} at the end")
    print(f"scripts/run.sh on a built tree to first paint:  median {c * 1000:.0f} ms")
    print(f"plimo-desktop alone to first paint:             median {d * 1000:.0f} ms")
    print(f"ratio run command/desktop: {c / d:.2f}")
    shutil.rmtree(XDG, ignore_errors=True)


def main():
    if RUN_COMMAND_BUILD:
        compare_run_command()
        return
    backend, bare, desktop, memory, loads = [], [], [], None, [load_average()]
    split = collections.defaultdict(list)
    program = build_bare_window()
    warm_up = tempfile.mkdtemp(prefix="plimo-desktop-bench-")
    desktop_paint_seconds(warm_up, measure_memory=False)
    bare_paint_seconds(program, warm_up)
    shutil.rmtree(warm_up, ignore_errors=True)
    for i in range(RUNS):
        scratch = [tempfile.mkdtemp(prefix="plimo-desktop-bench-") for _ in range(3)]
        try:
            backend.append(backend_ready_seconds(scratch[0]))
            # The bare window goes first in even runs, the desktop in odd ones.
            if i % 2 == 0:
                bare.append(bare_paint_seconds(program, scratch[1]))
            seconds, mem, steps_of_run = desktop_paint_seconds(scratch[2], measure_memory=(i == RUNS - 1))
            if i % 2 == 1:
                bare.append(bare_paint_seconds(program, scratch[1]))
            desktop.append(seconds)
            for name, at in steps_of_run.items():
                split[name].append(at)
            memory = mem or memory
        finally:
            for folder in scratch:
                shutil.rmtree(folder, ignore_errors=True)
    loads.append(load_average())
    b, w, d = statistics.median(backend), statistics.median(bare), statistics.median(desktop)
    print(f"runs: {RUNS}; load {loads[0]:.1f} at the start, {loads[-1]:.1f} at the end")
    print(f"plimo-desktop start to first paint:                       median {d * 1000:.0f} ms")
    print(f"bare WebKitGTK window on the backend's page (baseline):   median {w * 1000:.0f} ms")
    print(f"ratio desktop/bare window: {d / w:.2f}")
    print(f"2nd: vyn-backend start to readiness alone:                median {b * 1000:.0f} ms")
    print(f"2nd: ratio desktop/backend: {d / b:.2f}; the desktop's own share: {(d - b) * 1000:.0f} ms")
    print("plimo-desktop's steps, median time from its spawn:")
    for name, ats in sorted(split.items(), key=lambda item: statistics.median(item[1])):
        print(f"  {statistics.median(ats) * 1000:6.0f} ms  {name} ({len(ats)} runs)")
    # Most of a process's resident memory is shared libraries (on a virtual
    # display the software renderer's among them); its own is the anonymous part.
    for name, kib, anon in memory or []:
        print(f"resident memory after {IDLE_S} s idle, {name}: {kib / 1024:.1f} MiB, of it anonymous {anon / 1024:.1f} MiB")
    shutil.rmtree(XDG, ignore_errors=True)


if __name__ == "__main__":
    main()
