#!/usr/bin/env python3
"""A backend killed in the middle of a streamed reply, restarted, and the tab
reloaded, N rounds (default 50) against the stand-ins in demo mode, all on
loopback. Each round: a message is sent over the UI API, the backend gets
SIGKILL once the reply streams, the router is left to end the cut run, the
backend is started again over the same state and a new UI session (the
reloaded tab) is opened. The round counts as good when, within 15 s of the
new session, the tab is shown the run's final bubble (a final "bubble"
message, or the run's finished row in a "history" message), and the chat's
transcript holds the run's row finished and every message sent so far once
and in order. Prints one line per round and the figures at the end: the
rounds that passed, the time a round takes and the time from the restart to
the final bubble shown (medians and the longest), with the machine's load.
A probe: it has no baseline.
  bench/control/crash_restart_probe.py [ROUNDS] [--build build/h] [--backend PROGRAM]
Not part of ctest: it takes about a minute per ten rounds."""
import argparse, json, os, queue, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time
import http.client
import urllib.request

TOKEN = "probe-launch-token-0123456789abcdef"
SHOW_LIMIT_S = 15.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def until(pred, limit, what, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(step)
    raise RuntimeError(f"no {what} within {limit} s")


class Backend:
    def __init__(self, program, env, port):
        self.program, self.env, self.port = program, env, port
        self.proc = None

    def start(self):
        self.log = open(os.path.join(self.env["PLIMO_DATA_DIR"], "..", f"backend-{time.time_ns()}.log"), "wb")
        self.proc = subprocess.Popen([self.program, "serve", "--host", "127.0.0.1", "--port", str(self.port)],
                                     env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        until(lambda: self.status("/health") == 200, 60, "backend /health")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if self.proc:
            self.log.close()
        self.proc = None

    def request(self, method, path, body=None, timeout=30):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"X-Plimo-Token": TOKEN, "Content-Type": "application/json"}
        c.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, (json.loads(data) if data else None)

    def status(self, path):
        try:
            return self.request("GET", path, timeout=2)[0]
        except OSError:
            return 0


class Tab:
    """One UI session of the backend with its event stream read in the background."""

    def __init__(self, backend):
        self.backend = backend
        status, reply = backend.request("POST", "/api/ui/session", {})
        if status != 200 or not reply.get("session_id"):
            raise RuntimeError(f"ui session refused: {status} {reply}")
        self.sid = reply["session_id"]
        self.events = queue.Queue()
        self.conn = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=120)
        self.conn.request("GET", f"/api/ui/events?sid={self.sid}", headers={"X-Plimo-Token": TOKEN})
        self.resp = self.conn.getresponse()
        threading.Thread(target=self._read, daemon=True).start()
        # Commands go after the stream is open: its first message says so.
        self.pending = [self.next(time.monotonic() + 30)]
        if self.pending[0] is None:
            raise RuntimeError("the tab's event stream said nothing")

    def _read(self):
        data = []
        try:
            while True:
                line = self.resp.fp.readline()
                if not line:
                    break
                line = line.decode("utf-8", "replace").rstrip("\r\n")
                if line.startswith("data:"):
                    data.append(line[5:].lstrip())
                elif line == "" and data:
                    try:
                        self.events.put(json.loads("\n".join(data)))
                    except ValueError:
                        pass
                    data = []
        except (OSError, ValueError, http.client.HTTPException):
            pass
        self.events.put(None)

    def command(self, cmd, timeout=90):
        return self.backend.request("POST", "/api/ui/cmd", dict(cmd, sid=self.sid), timeout=timeout)

    def next(self, deadline):
        if getattr(self, "pending", None):
            return self.pending.pop(0)
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            m = self.events.get(timeout=left)
        except queue.Empty:
            return None
        if os.environ.get("PROBE_DEBUG") and m is not None:
            print("  <", json.dumps(m)[:300], file=sys.stderr)
        return m

    def close(self):
        try:
            self.conn.close()
        except OSError:
            pass


def router_run_status(router, run_id):
    try:
        with urllib.request.urlopen(f"{router}/api/v1/chat/runs/{run_id}", timeout=5) as r:
            return json.loads(r.read()).get("run", {}).get("status", "")
    except OSError:
        return ""


def transcript_rows(project, task):
    path = os.path.join(project, ".plimo", "meta", "chats", f"{task}.jsonl")
    rows = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        rows.append(json.loads(line))
                    except ValueError:
                        rows.append({"kind": "torn"})
    except FileNotFoundError:
        pass
    return rows


def sign_in(backend):
    """Signs the backend in through the device flow unless it still is."""
    if backend.request("GET", "/api/auth/status")[1].get("authenticated") is True:
        return
    _, login = backend.request("POST", "/api/auth/login", {})
    urllib.request.urlopen(login["verification_uri_complete"], timeout=10).read()
    until(lambda: backend.request("GET", "/api/auth/status")[1].get("authenticated") is True, 60, "sign-in")


def finished_in_history(msg, run_id):
    for item in msg.get("items") or []:
        if isinstance(item, dict) and item.get("kind") == "bubble" and item.get("run_id") == run_id:
            bubble = item.get("bubble") or {}
            if bubble.get("isDone") is True:
                return True
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rounds", nargs="?", type=int, default=50)
    parser.add_argument("--build", default="build/h")
    parser.add_argument("--backend", help="the vyn-backend program (default: the build's)")
    args = parser.parse_args()
    backend_bin = args.backend or os.path.join(args.build, "backend", "vyn-backend")
    stand_ins_bin = os.path.join(args.build, "tools", "stand_ins", "plimo-stand-ins")
    work = tempfile.mkdtemp(prefix="plimo-crash-probe-")
    home, project, state = (os.path.join(work, n) for n in ("home", "home/project", "state"))
    os.makedirs(project)
    os.makedirs(state)
    out_path = os.path.join(work, "stand-ins.out")
    stand = subprocess.Popen([stand_ins_bin, "--demo", "--host", "127.0.0.1"], stdout=open(out_path, "w"),
                             stderr=subprocess.STDOUT)
    backend = None
    failed = False
    try:
        until(lambda: "ready" in open(out_path).read().split(), 20, "stand-ins")
        fields = dict(l.split("=", 1) for l in open(out_path).read().splitlines() if "=" in l)
        router = fields["router"]
        env = dict(os.environ, HOME=home, PLIMO_DATA_DIR=state, PLIMO_LAUNCH_TOKEN=TOKEN,
                   PLIMO_MCP_ROUTER_URL=router, PLIMO_IDENTITY_ISSUER=fields["identity"],
                   PLIMO_PUBLIC_CONTENT_BASE=fields["content"])
        backend = Backend(backend_bin, env, free_port())
        backend.start()
        sign_in(backend)

        sent = []  # texts, in order
        task = ""
        figures = {"rounds": 0, "ended": {}, "shown": 0, "no_row": 0, "open_row": 0, "dup_rounds": 0,
                   "order_bad": 0}
        round_s, shown_s, passed, earlier_runs = [], [], 0, set()
        load_at_start = os.getloadavg()[0]
        for n in range(1, args.rounds + 1):
            round_start = time.monotonic()
            tab = Tab(backend)
            deadline = time.monotonic() + 60
            # Adding the folder again names the same workspace (its id lives in
            # the folder) and shows it to the tab, whatever the registry kept.
            status, reply = tab.command({"type": "workspace_add", "path": project})
            if status != 200:
                raise RuntimeError(f"workspace_add refused: {status} {reply}")
            # The chat is ready once a "ready" message came for it.
            while True:
                m = tab.next(deadline)
                if m is None:
                    raise RuntimeError("no ready message for the workspace")
                if m.get("type") == "ready" and not m.get("needs_workspace") and m.get("task_id"):
                    break
            text = f"probe message {n}"
            sent.append(text)
            answer = {}

            def send(tab=tab, text=text, n=n, answer=answer):
                try:
                    answer["reply"] = tab.command({"type": "send", "text": text, "msg_id": f"probe-{n}"})
                except (OSError, http.client.HTTPException) as e:
                    answer["reply"] = repr(e)  # the kill cuts the command's answer short

            threading.Thread(target=send, daemon=True).start()
            # Killed once the reply streams.
            run_id = ""
            deadline = time.monotonic() + 60
            while True:
                m = tab.next(deadline)
                if m is None:
                    raise RuntimeError(f"round {n}: the reply did not stream (the send's answer:"
                                       f" {answer.get('reply', 'none yet')})")
                # A new tab is sent the final bubbles of earlier runs again;
                # the kill waits for this send's own run.
                if (m.get("type") in ("delta", "thinking", "bubble") and m.get("run_id")
                        and m["run_id"] not in earlier_runs):
                    run_id = m["run_id"]
                    earlier_runs.add(run_id)
                    task = m.get("task_id") or task
                    if m.get("type") == "bubble" and m.get("done"):
                        raise RuntimeError(f"round {n}: the run ended before the kill")
                    break
            backend.kill()
            tab.close()
            status = until(lambda: (lambda s: s if s and s != "RUN_STATUS_RUNNING" else "")(
                router_run_status(router, run_id)), 90, "the router's end of the run")
            figures["ended"][status] = figures["ended"].get(status, 0) + 1

            restart = time.monotonic()
            backend.start()
            sign_in(backend)
            tab = Tab(backend)
            shown_by = time.monotonic() + SHOW_LIMIT_S
            tab.command({"type": "workspace_add", "path": project})
            shown = False
            while not shown:
                m = tab.next(shown_by)
                if m is None:
                    break
                if m.get("type") == "bubble" and m.get("run_id") == run_id and m.get("done") is True:
                    shown = True
                elif m.get("type") == "history" and finished_in_history(m, run_id):
                    shown = True
            if shown:
                shown_s.append(time.monotonic() - restart)
            tab.close()
            # The row is written just after the tab is shown the bubble: it
            # has until the same deadline.
            while True:
                rows = transcript_rows(project, task)
                users = [r.get("text") for r in rows if r.get("kind") == "user"]
                runs = [r for r in rows if r.get("kind") == "bubble" and r.get("run_id") == run_id]
                done_row = any((r.get("bubble") or {}).get("isDone") is True for r in runs)
                if done_row or time.monotonic() >= shown_by:
                    break
                time.sleep(0.1)
            figures["rounds"] += 1
            figures["shown"] += 1 if shown else 0
            figures["no_row"] += 1 if not runs else 0
            figures["open_row"] += 1 if runs and not done_row else 0
            dup = len(users) != len(set(users))
            figures["dup_rounds"] += 1 if dup else 0
            in_order = [u for i, u in enumerate(users) if u not in users[:i]] == sent
            figures["order_bad"] += 0 if in_order else 1
            # A message lost in an earlier round puts every later one out of
            # order; a round passes on its own message and the order of the
            # ones stored.
            stored = [u for i, u in enumerate(users) if u not in users[:i]]
            own_order = stored == [t for t in sent if t in stored]
            passed += 1 if shown and done_row and not dup and text in users and own_order else 0
            round_s.append(time.monotonic() - round_start)
            print(f"round {n}: chat {task}, router {status}, final shown {'yes' if shown else 'NO'} within {SHOW_LIMIT_S:.0f} s,"
                  f" row {'final' if done_row else ('open' if runs else 'missing')},"
                  f" user rows {len(users)} for {len(sent)} sent{' (duplicates)' if dup else ''}"
                  f"{'' if in_order else ' (out of order)'}", flush=True)
        ended = ", ".join(f"{v} {k.replace('RUN_STATUS_', '').lower()}" for k, v in sorted(figures["ended"].items()))
        print(f"rounds {figures['rounds']}; router ended: {ended}; final bubble shown within {SHOW_LIMIT_S:.0f} s:"
              f" {figures['shown']}/{figures['rounds']}; runs without a row: {figures['no_row']}; runs with only an"
              f" unfinished row: {figures['open_row']}; rounds with a message stored twice: {figures['dup_rounds']};"
              f" rounds out of order: {figures['order_bad']}; final user rows: {len(users)} for {len(sent)} sent")
        lost = [t for t in sent if t not in users]
        print(f"messages sent and missing from the transcript at the end: {len(lost)}"
              f"{' (' + ', '.join(repr(t) for t in lost) + ')' if lost else ''}")
        def spread(xs):
            return f"median {statistics.median(xs):.2f} s, longest {max(xs):.2f} s" if xs else "none"
        print(f"passed {passed}/{figures['rounds']}; a round {spread(round_s)}; restart to the final bubble shown"
              f" {spread(shown_s)}; load {load_at_start:.1f} at the start, {os.getloadavg()[0]:.1f} at the end")
    except Exception:
        failed = True
        raise
    finally:
        if backend:
            backend.kill()
        stand.send_signal(signal.SIGTERM)
        stand.wait()
        # A failed probe keeps its folder (the backend's logs, the chat) for a look.
        if os.environ.get("PROBE_KEEP") or failed:
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


main()
