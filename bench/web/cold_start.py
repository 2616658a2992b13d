#!/usr/bin/env python3
"""Cold start to the first answer: `vyn-backend serve` to its first 200 on
/health with a fresh state directory, against nginx's start to its first 200
on a static file (one worker). Each start is timed from the spawn of the
program to the first 200 of a poll that retries as fast as connections are
refused. The two programs take turns, so that a change in the machine's load
weighs on both alike. Prints "PLIMO_MS NGINX_MS LOAD": the medians and the
one-minute load average before the run; and on standard error the same with
the ratio, in words.
  bench/web/cold_start.py VYN_BACKEND [NGINX] [--rounds N] [--all] [--floor] [--before OTHER] [--reuse]
--reuse starts each backend with the same data and cache folders every
time, as a user's start does (one untimed start first makes them), instead
of fresh ones: a start then finds what the one before it kept (such as the
ripgrep smoke test's pass). --all also prints every time, sorted, on standard error. --before names
another build of vyn-backend (an older one, say), started in the same turns;
its median and its ratios are printed on standard error only. Beside each
backend's time, standard error gives the median of its page faults
(minor and major) from its spawn to the first 200, a figure the machine's
load moves far less than the times. --floor adds a
third contender and a fourth figure: a shell that only runs the two searches
of the backend's ripgrep smoke test at once (their arguments as the engine
passes them) in a fresh folder, from its spawn to both ends. The first
/health answer waits for that test's verdict, so no start of the backend can
come in below it."""
import argparse, os, shutil, socket, statistics, subprocess, sys, tempfile, time

TOKEN = "bench-launch-token-0123456789abcdef"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def first_200(port, path, deadline):
    req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Plimo-Token: {TOKEN}\r\n"
           "Connection: close\r\n\r\n").encode()
    while time.perf_counter() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            time.sleep(0.0002)
            continue
        s.sendall(req)
        got = s.recv(64)
        s.close()
        if got.startswith(b"HTTP/1.1 200"):
            return True
    return False


SMOKE_GLOBS = " ".join(f"-g '!**/{d}/**'" for d in (".plimo", ".git", ".svn", ".hg", ".bzr", ".jj", ".sl"))


def smoke_floor_once(rg):
    work = tempfile.mkdtemp()
    with open(f"{work}/smoke.txt", "w") as f:
        f.write("__plimo_rg_smoke__\n")
    files = (f"{rg} -l --threads 1 --no-messages --hidden --null --max-columns 500 {SMOKE_GLOBS}"
             f" -e __plimo_rg_smoke__ {work}")
    lines = (f"{rg} --no-heading --threads 1 --color never --with-filename --no-messages --hidden --null"
             f" --max-columns 500 --max-count 251 --line-number {SMOKE_GLOBS} -e __plimo_rg_smoke__ {work}")
    t0 = time.perf_counter()
    subprocess.run(["/bin/sh", "-c", f"{files} >/dev/null & {lines} >/dev/null & wait"], check=True)
    elapsed = time.perf_counter() - t0
    shutil.rmtree(work, ignore_errors=True)
    return elapsed


def faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[7]) + int(fields[9])


def start_once(kind, program, fault_counts=None, folders=None):
    """One start to its first 200. `folders`: the data and cache folders'
    parent to reuse (else fresh ones, removed after)."""
    work = tempfile.mkdtemp()
    port = free_port()
    if kind in ("plimo", "before"):
        root = folders or work
        env = dict(os.environ, PLIMO_DATA_DIR=f"{root}/state", PLIMO_CACHE_DIR=f"{root}/cache",
                   PLIMO_LAUNCH_TOKEN=TOKEN)
        env.pop("PLIMO_REQUIRE_RG", None)
        argv, path = [program, "serve", "--port", str(port)], "/health"
    else:
        env = dict(os.environ)
        os.makedirs(f"{work}/html")
        os.makedirs(f"{work}/logs")
        with open(f"{work}/html/health.json", "w") as f:
            f.write("{}")
        user = "user root;" if os.getuid() == 0 else ""
        with open(f"{work}/nginx.conf", "w") as f:
            f.write(f"{user} worker_processes 1; pid {work}/nginx.pid; error_log {work}/logs/error.log;"
                    f" events {{ worker_connections 1024; }} http {{ access_log off; server {{"
                    f" listen 127.0.0.1:{port}; root {work}/html; }} }}")
        argv, path = [program, "-p", work, "-c", f"{work}/nginx.conf", "-g", "daemon off;"], "/health.json"
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ok = first_200(port, path, t0 + 30)
    elapsed = time.perf_counter() - t0
    if ok and fault_counts is not None:
        fault_counts.append(faults(p.pid))
    p.terminate()
    p.wait()
    shutil.rmtree(work, ignore_errors=True)
    if not ok:
        sys.exit(f"{kind}: no 200 within 30 s")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("backend")
    parser.add_argument("nginx", nargs="?", default=shutil.which("nginx") or "/usr/sbin/nginx")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--floor", action="store_true")
    parser.add_argument("--before")
    parser.add_argument("--reuse", action="store_true")
    args = parser.parse_args()
    kept = {}
    if args.reuse:
        for kind, program in (("plimo", args.backend), ("before", args.before)):
            if program:
                kept[kind] = tempfile.mkdtemp()
                start_once(kind, program, folders=kept[kind])
    load = os.getloadavg()[0]
    times = {"plimo": [], "nginx": []}
    rg = shutil.which("rg") or "/usr/bin/rg"
    if args.floor:
        times["floor"] = []
    fault_counts = {"plimo": []}
    if args.before:
        times["before"], fault_counts["before"] = [], []
    for _ in range(args.rounds):
        times["plimo"].append(start_once("plimo", args.backend, fault_counts["plimo"], kept.get("plimo")))
        times["nginx"].append(start_once("nginx", args.nginx))
        if args.before:
            times["before"].append(start_once("before", args.before, fault_counts["before"], kept.get("before")))
        if args.floor:
            times["floor"].append(smoke_floor_once(rg))
    if args.all:
        for kind, ts in times.items():
            print(kind, " ".join(f"{t * 1e3:.0f}" for t in sorted(ts)), file=sys.stderr)
    figures = f"{statistics.median(times['plimo']) * 1e3:.1f} {statistics.median(times['nginx']) * 1e3:.1f} {load:.1f}"
    if args.floor:
        figures += f" {statistics.median(times['floor']) * 1e3:.1f}"
    print(figures)
    # The same, for a reader, on standard error (standard output stays the
    # figures alone, which http_bench.sh reads).
    p, n = statistics.median(times["plimo"]), statistics.median(times["nginx"])
    line = f"cold start, median of {args.rounds}: vyn-backend {p * 1e3:.1f} ms, nginx {n * 1e3:.1f} ms, ratio {p / n:.2f}"
    if args.floor:
        fl = statistics.median(times["floor"])
        line += f"; the smoke test's floor {fl * 1e3:.1f} ms (vyn-backend/floor {p / fl:.2f})"
    print(f"{line}; load {load:.1f}{'; folders reused' if args.reuse else ''}", file=sys.stderr)
    if args.before:
        b = statistics.median(times["before"])
        print(f"  before {b * 1e3:.1f} ms, ratio before/nginx {b / n:.2f}, vyn-backend/before {p / b:.2f}",
              file=sys.stderr)
    print("  page faults to the first 200, median: " +
          ", ".join(f"{kind} {statistics.median(counts):.0f}" for kind, counts in fault_counts.items()),
          file=sys.stderr)
    for folder in kept.values():
        shutil.rmtree(folder, ignore_errors=True)


main()
