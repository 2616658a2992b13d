// The window with a finished chat, reached the way a new user reaches it (run
// by ctest under scripts/on-virtual-display.sh): the cloud stand-ins in demo
// mode, a real vyn-backend over a fresh state folder, and plimo-window-probe,
// which opens the window exactly as plimo-desktop does. A script in the page
// agrees to the notice, adds a local folder through the add dialog, signs in
// through the device flow (the "system browser" the bridge hands the code's
// address to is a handler that fetches the identity stand-in's sign-in page),
// asks one question and waits for the demo agent's reply with its LS card.
// The window is then photographed into PLIMO_SCREENSHOT_DIR as
// plimo-desktop-chat.png, the picture the README shows.
//
// Then runs stopped early: three chats stopped at three moments of their
// run, a reload of the window's page and a restart of the backend (its
// sign-in kept by a Secret Service of the test's own), each stopped turn
// drawn with its mark, each chat painted by one history, every stored row's
// time and mark as it was (plimo-desktop-stopped.png).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <iterator>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/secret_service_fixture.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"
#include "testing/window_backend.hpp"

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
using common::testing::slurp;
using common::testing::spit;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view CHAT_TOKEN = "Tok3n_for-the-window-chat-test_0123456789abc";
constexpr std::string_view QUESTION = "What is in this project?";

// Lines of a child's output, each read waiting at most as long as it is
// given: a child that hangs ends the read, not the test run.
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}

    std::optional<std::string> next(std::chrono::milliseconds within)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                if (buffer_.empty()) return std::nullopt;
                return std::exchange(buffer_, {});
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// A JavaScript string literal of the test's own texts (a temporary folder's
// path, the question), which hold no quotes or backslashes.
std::string js_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The head of every script the page runs (each an async function body): the
// page's record and the helpers to wait on it. Every wait is bounded and
// fails with what the page never showed; the probe's own time limit bounds
// a test's first script, the hold its later steps.
std::string page_helpers()
{
    return R"JS(
// What the page said and did, kept for a failure's message with the page's
// state: its console, its uncaught errors, each request to the backend (the
// health polls left out) with its outcome, the event stream's opens and
// errors, the backend's sign-in and chat messages, and the script's own
// steps. The backend's log goes to the test's output. Set up once per load
// of the page: later steps find it there.
if (!window.__probeRecord) {
const seen = [];
const note = (line) => {
  seen.push((performance.now() / 1000).toFixed(1) + 's ' + line);
  if (seen.length > 80) seen.shift();
};
window.__probeRecord = { seen, note };
for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
  const write = console[level].bind(console);
  console[level] = (...args) => { note('console.' + level + ' ' + args.map(String).join(' ')); write(...args); };
}
window.addEventListener('error', (e) => note('uncaught ' + e.message));
window.addEventListener('unhandledrejection', (e) => note('unhandled rejection ' + e.reason));
const fetched = window.fetch;
window.fetch = (url, init = {}) => {
  const path = String(url).replace(/^[a-z]+:\/\/[^/]*/, '').split('?')[0];
  if (path === '/health') return fetched(url, init);
  let what = (init.method || 'GET') + ' ' + path;
  try { if (path === '/api/ui/cmd') what += ' ' + JSON.parse(init.body).type; } catch { /* not JSON */ }
  note('-> ' + what);
  return fetched(url, init).then((r) => { note('<- ' + r.status + ' ' + what); return r; },
    (e) => { note('<- failed ' + what + ': ' + e); throw e; });
};
const Stream = window.EventSource;
window.EventSource = class extends Stream {
  constructor(...args) {
    super(...args);
    note('stream opening');
    this.addEventListener('open', () => note('stream open'));
    this.addEventListener('error', () => note('stream error, state ' + this.readyState));
  }
};
for (const type of ['auth_ok', 'auth_required', 'auth_error', 'ready', 'tunnel', 'send_ack', 'send_failed', 'error']) {
  window.vyn.on(type, (m) => note('message ' + type + (m.session_id ? ' for session ' + m.session_id.slice(0, 8) : '')));
}
}
const { seen, note } = window.__probeRecord;
const pageState = () => {
  const s = window.vyn.state;
  const T = s.transport;
  const btn = document.getElementById('send-btn');
  const input = document.getElementById('composer-input');
  return JSON.stringify({
    stream: T.sse ? T.sse.readyState : null, streamReady: T.sseReady, streamAuthenticated: T.streamAuthenticated,
    session: (s.sessionId || '').slice(0, 8), sessionRequest: T.sessionInFlight, problem: T.clientProblem,
    activeChatId: s.activeChatId, readyTaskId: s.readyTaskId,
    busy: window.vyn.isTaskBusy(s.activeChatId || s.readyTaskId), pendingSends: s.pendingSendByMsgId?.size,
    composer: input ? { value: input.value, disabled: input.disabled } : null,
    sendButton: btn ? { disabled: btn.disabled, look: btn.dataset.look } : null,
    history: { awaiting: s.history?.awaiting, painting: s.history?.painting },
    userMessages: document.querySelectorAll('#messages .msg-user').length,
  });
};
const pause = () => new Promise((r) => setTimeout(r, 50));
const until = async (what, test) => {
  for (let i = 0; i < 1800; i++) {
    const value = test();
    if (value) {
      note('the page showed ' + what);
      return value;
    }
    await pause();
  }
  throw new Error('the page never showed ' + what + ' | page: ' + pageState() + ' | ' + seen.join(' | '));
};
const el = (selector) => document.querySelector(selector);
const visible = (node) => node && !node.closest('.hidden') && node.getClientRects().length > 0 ? node : null;
const shown = (selector) => visible(el(selector));
const type = (selector, text) => {
  const field = el(selector);
  field.focus();
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
// The page takes a send only on an open event stream that its session has
// signed in on.
const connected = () => {
  const T = window.vyn.state.transport;
  return T.sse?.readyState === 1 && T.sseReady && T.streamAuthenticated && !T.sessionInFlight;
};
)JS";
}

// What a new user does from a fresh start to a chat of a signed-in
// workspace: the notice, English, the folder added, the device sign-in.
std::string arrival_script(const fs::path& project)
{
    return R"JS(
(await until('the notice', () => shown('#disclaimer-ok'))).click();
await until('the page behind its splash', () => !el('#boot-splash'));
(await until('the language switch', () => shown('#lang-seg [data-lang-mode="en"]'))).click();
await until('English', () => document.documentElement.lang === 'en');

(await until('the card that asks for a workspace', () => shown('#workspace-empty-add'))).click();
await until('the add dialog', () => shown('#workspace-add-modal'));
type('#workspace-browse-path', )JS" + js_text(project.string()) + R"JS();
el('#workspace-add-confirm').click();
await until('the workspace in the list', () => el('#workspace-list .workspace-item.is-active') && !shown('#workspace-add-modal'));

// Signing in moves the page to a new session, whose stream opens and signs
// in a moment later; a send clicked in between is refused with "not
// connected" and goes nowhere.
(await until('the sign-in gate', () => shown('#chat-auth-gate-btn'))).click();
await until('the signed-in account on a signed-in stream', () => el('#workspace-auth')?.dataset.state === 'ok'
  && connected() && !shown('#chat-auth-gate') && !shown('#oidc-login-modal'));
await until('the chat', () => (window.vyn.state.activeChatId || window.vyn.state.readyTaskId)
  && !window.vyn.state.history.awaiting && !window.vyn.state.history.painting);
)JS";
}

// From a fresh start to a finished reply.
std::string chat_road_script(const fs::path& project)
{
    return page_helpers() + arrival_script(project) + R"JS(
await until('the composer on a signed-in stream', () => !el('#composer-input').disabled && connected());
type('#composer-input', )JS" + js_text(QUESTION) + R"JS();
note('send clicked, page: ' + pageState());
el('#send-btn').click();
const turn = await until('the finished reply', () => {
  const turns = document.querySelectorAll('#messages .ai-turn');
  const last = turns[turns.length - 1];
  return last && !last.classList.contains('is-live')
    && [...last.querySelectorAll('.msg-ai .md')].some((m) => m.textContent.includes('«'))
    && !window.vyn.isTaskBusy(window.vyn.state.activeChatId) ? last : null;
});

// The tool call's activity section and the card's own detail, opened as a
// reader opens them.
const card = await until('the tool card', () => turn.querySelector('.message-timeline-tool.is-openable'));
const section = card.closest('.message-activity-section');
if (!section.classList.contains('is-expanded')) section.querySelector('.message-activity-strip').click();
(await until('the tool card in its open section', () => visible(card.querySelector('.ai-tool-call-header')))).click();
await until('the tool card open', () => visible(card.querySelector('.ai-tool-detail-body')));
// The page scrolls itself; two frames let the last paint land.
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return [
  [...document.querySelectorAll('#messages .msg-user .msg-user-text')].map((n) => n.textContent),
  card.querySelector('.ai-tool-call-name').textContent.split(' ')[0],
  [...turn.querySelectorAll('.msg-ai .md')].some((m) => m.textContent.includes('«')),
];
)JS";
}

class WindowChat : public ::testing::Test {
protected:
    void SetUp() override
    {
        project_ = tmp_.path() / "home/project";
        fs::create_directories(project_ / "src");
        fs::create_directories(project_ / "docs");
        spit(project_ / "README.md", "# Project\n\nA small example project.\n");
        spit(project_ / "src/main.py", "print('hello')\n");
        spit(project_ / "docs/notes.md", "Notes.\n");

        // The desktop hands the sign-in address to the system's handler for
        // web addresses; here that handler fetches the page, as a browser
        // opening it would, which approves the code at the identity stand-in.
        const fs::path handler = tmp_.path() / "browser.sh";
        spit(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (tmp_.path() / "opened.txt").string() +
                          "'\ncase \"$1\" in http://127.0.0.1:*) exec curl -s -o /dev/null --max-time 20 \"$1\";; "
                          "esac\n");
        fs::permissions(handler, fs::perms::owner_all);
        spit(tmp_.path() / "share/applications/plimo-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + handler.string() +
                 " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
        spit(tmp_.path() / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=plimo-test-browser.desktop\n"
             "x-scheme-handler/http=plimo-test-browser.desktop\n");

        // The stand-ins as scripts/run.sh starts them.
        stand_ins_.emplace(std::vector<std::string>{"--demo", "--host", "127.0.0.1"});

        ASSERT_TRUE(start_backend());
    }

    // vyn-backend over the test's state (again), on `port` (0: a free one).
    bool start_backend(const std::map<std::string, std::string>& extra_env = {}, int port = 0)
    {
        auto started = plimo_window_test::start_window_backend(tmp_.path(), CHAT_TOKEN, *stand_ins_, extra_env, port);
        backend_ = std::move(started.process);
        backend_url_ = started.url;
        EXPECT_TRUE(started.healthy) << "vyn-backend did not answer /health";
        return started.healthy;
    }

    void TearDown() override
    {
        plimo_window_test::stop_window_backend(backend_);
    }

    // `action` with its arguments, apart by spaces ("resize 720x480").
    std::string x_window(std::string_view action) const
    {
        std::vector<std::string> argv{PLIMO_X_WINDOW, "Plimo"};
        for (std::size_t at = 0; at <= action.size();) {
            const std::size_t end = std::min(action.find(' ', at), action.size());
            argv.emplace_back(action.substr(at, end - at));
            at = end + 1;
        }
        auto r = common::run({.argv = argv, .in = common::Stdio::Null}, {.timeout = 30s});
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    /// Photographs the window into the screenshot folder as `name`; the
    /// picture's path.
    fs::path photograph(const std::string& name) const
    {
        const fs::path shot = fs::path(PLIMO_SCREENSHOT_DIR) / name;
        fs::create_directories(shot.parent_path());
        fs::remove(shot);
        const std::string window = x_window("id");
        EXPECT_TRUE(window.starts_with("0x")) << window;
        if (!window.starts_with("0x"))
            return shot;
        const auto taken = common::run(
            {.argv = {"import", "-window", window, shot.string()}, .in = common::Stdio::Null}, {.timeout = 60s});
        EXPECT_EQ(taken.returncode, 0) << taken.err;
        return shot;
    }

    /// The window probe against this backend, in this test's own folders,
    /// with `args` after its common ones (script, limits, recorder).
    common::Process spawn_probe(std::vector<std::string> args)
    {
        std::vector<std::string> argv{PLIMO_WINDOW_PROBE, "--backend", backend_url_, "--token", std::string(CHAT_TOKEN),
                                      "--data", (tmp_.path() / "data").string(), "--cache",
                                      (tmp_.path() / "cache").string(), "--home", (tmp_.path() / "home").string()};
        argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
        return common::Process::spawn({
            .argv = std::move(argv),
            .env = {.set = {{"XDG_DATA_HOME", (tmp_.path() / "share").string()},
                            {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
            .in = common::Stdio::Pipe,
            .out = common::Stdio::Pipe,
            .err = common::Stdio::Inherit,
        });
    }

    process_test::TempDir tmp_;
    fs::path project_;
    std::optional<stand_in_test::StandInProgram> stand_ins_;  // stopped by its destructor
    common::Process backend_;
    std::string backend_url_;
};

} // namespace

TEST_F(WindowChat, AFinishedChatIsShownAndPhotographed)
{
    auto probe =
        spawn_probe({"--script", chat_road_script(project_), "--limit-seconds", "240", "--hold-ms", "120000"});

    // The result line comes while the window is still held up as the script
    // left it (until the probe's input is closed): that is when the picture
    // is taken.
    std::string result;
    Lines out(probe.stdout_fd());
    for (int i = 0; i < 100 && result.empty(); ++i) {
        const auto line = out.next(300s);
        if (!line) break;
        if (line->starts_with("result=") || line->starts_with("error=")) result = *line;
    }
    // A failure's message carries the page's own record, one entry a line.
    ASSERT_TRUE(result.starts_with("result=")) << replace_all(result, " | ", "\n  ");
    const fs::path shot = photograph("plimo-desktop-chat.png");
    EXPECT_GE(std::atoi(x_window("colours").c_str()), 16);

    // The one question, the tool the demo agent called and its answer.
    EXPECT_EQ(result, "result=[[\"" + std::string(QUESTION) + "\"],\"LS\",true]");
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0);
    // The sign-in address went to the system's browser, which opened it.
    EXPECT_NE(slurp(tmp_.path() / "opened.txt").find(stand_ins_->identity()), std::string::npos);

    probe.close_stdin();
    EXPECT_EQ(probe.wait_for(60s), std::optional<int>(0));
    if (!probe.returncode()) probe.kill_group(SIGKILL);
}

namespace {

namespace json = boost::json;

// The probe held after its first script: each later step goes in on its
// standard input and its outcome line comes back.
class ProbeSteps {
public:
    explicit ProbeSteps(common::Process& probe) : probe_(probe), out_(probe.stdout_fd()) {}

    // The first script's outcome line.
    std::string first() { return next_outcome(); }

    // Runs an async script body in the page; "result=..." or "error=...".
    std::string run(const std::string& body) { return send("run " + common::base64_encode(body)) ? next_outcome() : ""; }

    // The next line that starts with `prefix`, others passed over; nothing
    // when none comes within `within`.
    std::optional<std::string> line_starting(std::string_view prefix, std::chrono::milliseconds within)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            const auto line = out_.next(left);
            if (!line) return std::nullopt;
            if (line->starts_with(prefix)) return line;
        }
    }

    // Reloads the page; true once it has loaded again.
    bool reload()
    {
        if (!send("reload")) return false;
        for (int i = 0; i < 100; ++i) {
            const auto line = out_.next(120s);
            if (!line) return false;
            if (*line == "loaded") return true;
        }
        return false;
    }

private:
    bool send(const std::string& line)
    {
        const std::string text = line + "\n";
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(probe_.stdin_fd(), text.data() + at, text.size() - at);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string next_outcome()
    {
        for (int i = 0; i < 100; ++i) {
            const auto line = out_.next(300s);
            if (!line) return "";
            if (line->starts_with("result=") || line->starts_with("error=")) return *line;
        }
        return "";
    }

    common::Process& probe_;
    Lines out_;
};

// The recorder the probe puts at the start of every load of the page: the
// history messages the page is sent from that load on, each row as its key
// (the run of a bubble row, else the row's id) with its time and mark.
constexpr std::string_view HISTORY_RECORDER = R"JS(
window.__histories = [];
const Stream = window.EventSource;
window.EventSource = class extends Stream {
  constructor(...args) {
    super(...args);
    this.addEventListener('message', (ev) => {
      let m = null;
      try { m = JSON.parse(ev.data); } catch { return; }
      if (!m || m.type !== 'history') return;
      window.__histories.push({ task: m.task_id, items: (m.items || []).map((i) => ({
        key: i.kind === 'bubble' ? 'run ' + i.run_id : 'row ' + i.id,
        ts: i.ts ?? null, tsMs: i.bubble?.tsMs ?? null, stoppedByUser: i.bubble?.stoppedByUser ?? null,
      })) });
    });
  }
};
)JS";

// The moments a run is stopped at: how long the demo agent waits between
// its events, the chat's mode, the message, and what the page waits for
// before its Stop.
struct StopCase {
    const char* name;
    int step_ms;
    const char* mode;
    const char* text;
    const char* before_stop;  // a page condition, or "true"
};
constexpr StopCase STOP_CASES[] = {
    // The run starts and says nothing for a long while: the turn shows "Thinking".
    {"before any event", 10000, "agent", "stopped while thinking", "true"},
    // The run's first words come right away; the stop goes out at once.
    {"racing the first event", 30, "agent", "stopped at its first event", "true"},
    // Ask mode holds the run at the listing's card until it is answered.
    {"after the first tool card", 40, "ask", "stopped at its card",
     "document.querySelector('#messages .ai-turn .ai-tool-call-item')"},
};

// The page shows chat `chat` with its run `run`'s turn marked as stopped.
std::string shows_stopped(const std::string& chat, const std::string& run)
{
    return "await until('the stopped turn of " + run + " in " + chat +
           "', () => window.vyn.state.activeChatId === " + js_text(chat) +
           " && !window.vyn.state.history.painting"
           " && document.querySelector('#messages .ai-turn[data-run-id=\"" + run +
           "\"] .turn-stopped')?.textContent === 'Stopped by you');\n";
}

const std::string SEND_BUTTON_SAYS =
    "const says = (t) => until('the send button saying ' + t, () => el('#send-btn').textContent === t);\n";

// A row's time and mark, as the text they are stored as.
std::string stamp(const json::object& row)
{
    json::object out;
    const json::object* bubble = row.if_contains("bubble") ? row.at("bubble").if_object() : nullptr;
    out["ts"] = row.if_contains("ts") ? row.at("ts") : json::value();
    out["tsMs"] = bubble && bubble->if_contains("tsMs") ? bubble->at("tsMs") : json::value();
    out["stoppedByUser"] = bubble && bubble->if_contains("stoppedByUser") ? bubble->at("stoppedByUser") : json::value();
    return common::dumps(out);
}

std::string row_key(const json::object& row)
{
    const auto text = [&](const char* name) {
        const json::value* v = row.if_contains(name);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    return text("kind") == "bubble" ? "run " + text("run_id") : "row " + text("id");
}

std::string curl(std::vector<std::string> args)
{
    args.insert(args.begin(), {"curl", "-s", "--max-time", "20"});
    return common::run({.argv = args, .in = common::Stdio::Null}, {.timeout = 60s}).out;
}

// Whether `condition` holds within a minute, asked every 100 ms.
bool wait_until(const auto& condition)
{
    for (int i = 0; i < 600; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A probe's answer line with its steps one a line.
std::string outline(const std::string& line) { return replace_all(line, " | ", "\n  "); }

// The rows of a stored transcript; a torn line as {"torn": line}, none
// when the file cannot be read.
std::vector<json::object> stored_rows_in(const fs::path& transcript)
{
    std::vector<json::object> rows;
    std::string text;
    try {
        text = slurp(transcript);
    } catch (const std::exception&) {
        return rows;
    }
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            const json::value v = common::loads(line);
            if (v.is_object()) rows.push_back(v.get_object());
        } catch (const std::exception&) {
            rows.push_back(json::object{{"torn", line}});
        }
    }
    return rows;
}

// The runs a stored transcript marks stopped by the user.
std::vector<std::string> stopped_runs_in(const fs::path& transcript)
{
    std::vector<std::string> runs;
    for (const auto& row : stored_rows_in(transcript)) {
        const json::object* bubble = row.if_contains("bubble") ? row.at("bubble").if_object() : nullptr;
        const json::value* mark = bubble ? bubble->if_contains("stoppedByUser") : nullptr;
        if (mark && mark->is_bool() && mark->get_bool()) runs.emplace_back(row.at("run_id").as_string());
    }
    return runs;
}

// Each stored row's time and mark, by its key.
std::map<std::string, std::string> stamps_in(const fs::path& transcript)
{
    std::map<std::string, std::string> out;
    for (const auto& row : stored_rows_in(transcript)) out[row_key(row)] = stamp(row);
    return out;
}

// The chat's run is over on the backend's side too, within a minute: the
// router's last event of the chat is seen (the cursor stored reaches it)
// and the stop is stored with its run.
bool run_settled(const std::string& router, const fs::path& chats_dir, const std::string& chat)
{
    return wait_until([&] {
        try {
            const json::value answer = common::loads(curl({router + "/api/v1/chat/tasks/" + chat + "/transcript"}));
            const json::value cursor = common::loads(slurp(chats_dir / (chat + ".seq.json")));
            return cursor.at("after_seq").to_number<std::int64_t>() >= answer.at("max_seq").to_number<std::int64_t>() &&
                   stopped_runs_in(chats_dir / (chat + ".jsonl")).size() == 1;
        } catch (const std::exception&) {
            return false;
        }
    });
}

// A chat and the run stopped in it.
struct StoppedRun {
    std::string chat;
    std::string run;
};

// Every chat the page was sent is painted by one history (the probe's
// answer `line`), holding every stored row with the time and mark it was
// stored with (`before`); the stored rows are as they were.
void expect_histories_hold(const std::string& line, const char* when, const std::vector<StoppedRun>& chats,
                           const std::map<std::string, std::map<std::string, std::string>>& before,
                           const fs::path& chats_dir)
{
    SCOPED_TRACE(when);
    ASSERT_TRUE(line.starts_with("result=")) << outline(line);
    const json::value histories = common::loads(line.substr(7));
    for (const auto& [chat, run] : chats) {
        std::vector<const json::object*> mine;
        for (const auto& h : histories.as_array())
            if (h.at("task") == chat.c_str()) mine.push_back(&h.as_object());
        ASSERT_EQ(mine.size(), 1u) << chat << ": " << line;
        for (const json::object* history : mine) {
            std::map<std::string, std::string> sent;
            for (const auto& item : history->at("items").as_array()) {
                const json::object& i = item.as_object();
                json::object row{{"ts", i.at("ts")}};
                if (!i.at("tsMs").is_null() || !i.at("stoppedByUser").is_null()) {
                    json::object bubble;
                    if (!i.at("tsMs").is_null()) bubble["tsMs"] = i.at("tsMs");
                    if (!i.at("stoppedByUser").is_null()) bubble["stoppedByUser"] = i.at("stoppedByUser");
                    row["bubble"] = std::move(bubble);
                }
                sent[std::string(i.at("key").as_string())] = stamp(row);
            }
            for (const auto& [key, value] : before.at(chat)) {
                // A time sent as the number it is stored as: compared as numbers.
                const json::value want = common::loads(value);
                const auto got = sent.find(key);
                ASSERT_NE(got, sent.end()) << chat << " " << key;
                const json::value have = common::loads(got->second);
                EXPECT_EQ(have.at("ts"), want.at("ts")) << chat << " " << key;
                EXPECT_EQ(have.at("stoppedByUser"), want.at("stoppedByUser")) << chat << " " << key;
                if (want.at("tsMs").is_null())
                    EXPECT_TRUE(have.at("tsMs").is_null()) << chat << " " << key;
                else
                    EXPECT_EQ(have.at("tsMs").to_number<double>(), want.at("tsMs").to_number<double>())
                        << chat << " " << key;
            }
        }
        EXPECT_EQ(stamps_in(chats_dir / (chat + ".jsonl")), before.at(chat)) << chat << " stored";
    }
}

} // namespace

TEST_F(WindowChat, RunsStoppedEarlyKeepTheirTurnsThroughAReloadAndARestart)
{
    // A Secret Service keeps the sign-in through the restart.
    const std::string bus = common::testing::SecretServiceFixture::shared().bus_address();
    const std::map<std::string, std::string> with_keyring{{"DBUS_SESSION_BUS_ADDRESS", bus}};
    const int port = std::atoi(backend_url_.substr(backend_url_.rfind(':') + 1).c_str());
    plimo_window_test::stop_window_backend(backend_);
    ASSERT_TRUE(start_backend(with_keyring, port));

    const std::string router = stand_ins_->router();
    const auto control = [&](const std::string& route, const json::object& body) {
        const std::string code = curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                                       "Content-Type: application/json", "-d", common::dumps(body),
                                       router + "/_stand_in" + route});
        EXPECT_EQ(code, "200") << route;
    };
    const auto router_saw = [&](std::string_view suffix) {
        try {
            const json::value seen = common::loads(curl({router + "/_stand_in/requests?service=router"}));
            for (const auto& r : seen.at("requests").as_array()) {
                const std::string_view path = r.at("path").as_string();
                if (r.at("method") == "POST" && path.ends_with(suffix)) return true;
            }
        } catch (const std::exception&) {
        }
        return false;
    };
    const fs::path chats_dir = project_ / ".plimo/meta/chats";
    const auto stopped_runs = [&](const std::string& chat) { return stopped_runs_in(chats_dir / (chat + ".jsonl")); };
    const auto stamps = [&](const std::string& chat) { return stamps_in(chats_dir / (chat + ".jsonl")); };
    const auto settled = [&](const std::string& chat) { return run_settled(router, chats_dir, chat); };

    auto probe = spawn_probe({"--record", std::string(HISTORY_RECORDER), "--script",
                              page_helpers() + arrival_script(project_) + "return true;", "--limit-seconds", "240",
                              "--hold-ms", "600000"});
    struct EndProbe {
        common::Process& p;
        ~EndProbe()
        {
            p.close_stdin();
            if (!p.wait_for(60s)) p.kill_group(SIGKILL);
        }
    } end_probe{probe};
    ProbeSteps steps(probe);
    {
        const std::string arrived = steps.first();
        ASSERT_EQ(arrived, "result=true") << outline(arrived);
    }

    std::vector<StoppedRun> chats;
    for (const auto& c : STOP_CASES) {
        SCOPED_TRACE(c.name);
        // A new chat for each case after the first, in the case's mode.
        std::string prepare = page_helpers() + SEND_BUTTON_SAYS;
        if (!chats.empty()) {
            prepare += "const left = window.vyn.state.activeChatId;\nel('#btn-new-chat').click();\n"
                       "await until('a new chat', () => window.vyn.state.activeChatId"
                       " && window.vyn.state.activeChatId !== left && !el('#messages .msg-user'));\n";
        }
        prepare += std::string("window.vyn.sendCommand({ type: 'set_mode', mode: '") + c.mode + "' });\n" +
                   "await says('Send');\nawait until('the composer on a signed-in stream', () => "
                   "!el('#composer-input').disabled && connected());\nreturn true;\n";
        ASSERT_EQ(steps.run(prepare), "result=true");
        control("/demo", json::object{{"step_ms", c.step_ms}});
        control("/requests/clear", json::object{});
        const std::string send = page_helpers() + "type('#composer-input', " + js_text(c.text) +
                                 ");\nel('#send-btn').click();\nreturn true;\n";
        ASSERT_EQ(steps.run(send), "result=true");
        ASSERT_TRUE(wait_until([&] { return router_saw("/messages"); })) << "the message at the router";
        const std::string stop = page_helpers() + SEND_BUTTON_SAYS + "await says('Stop');\nawait until('" + c.name +
                                 "', () => " + c.before_stop + ");\nel('#send-btn').click();\nreturn true;\n";
        const std::string stopped = steps.run(stop);
        ASSERT_EQ(stopped, "result=true") << outline(stopped);
        ASSERT_TRUE(wait_until([&] { return router_saw("/cancel"); })) << "the stop at the router";
        const std::string chat_line =
            steps.run(page_helpers() + SEND_BUTTON_SAYS + "await says('Send');\nreturn window.vyn.state.activeChatId;\n");
        ASSERT_TRUE(chat_line.starts_with("result=\"task-")) << outline(chat_line);
        const std::string chat = chat_line.substr(8, chat_line.size() - 9);
        ASSERT_TRUE(settled(chat)) << "the stopped run of " << chat << " stored";
        const std::string run = stopped_runs(chat).at(0);
        const std::string drawn = steps.run(page_helpers() + shows_stopped(chat, run) + "return true;\n");
        ASSERT_EQ(drawn, "result=true") << outline(drawn);
        chats.push_back({chat, run});
    }
    control("/demo", json::object{{"step_ms", 40}});
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const auto& [chat, run] : chats) {
        before[chat] = stamps(chat);
        int users = 0;
        for (const auto& [key, value] : before[chat]) users += key.starts_with("row ") ? 1 : 0;
        EXPECT_EQ(users, 1) << chat;
    }

    // Every chat the page was sent is painted by one history, after a reload
    // and after a restart alike, holding every stored row with the time and
    // mark it is stored with; the stored rows are as they were.
    // The reload: the chat on screen, then the other two from their tabs.
    ASSERT_TRUE(steps.reload());
    {
        std::string script = page_helpers() +
                             "await until('a signed-in stream', () => window.vyn?.state.transport.streamAuthenticated);\n" +
                             shows_stopped(chats.back().chat, chats.back().run);
        for (std::size_t i = 0; i + 1 < chats.size(); ++i) {
            script += "el('#chat-tabs .chat-tab[data-chat-id=\"" + chats[i].chat + "\"]').click();\n" +
                      shows_stopped(chats[i].chat, chats[i].run);
        }
        script += "return window.__histories;\n";
        expect_histories_hold(steps.run(script), "after the reload", chats, before, chats_dir);
    }

    // The restart: the backend again on its port and state, then the page
    // loaded again (as a window opened anew), each chat from its tab.
    plimo_window_test::stop_window_backend(backend_);
    ASSERT_TRUE(start_backend(with_keyring, port));
    ASSERT_TRUE(steps.reload());
    {
        std::string script = page_helpers() +
                             "await until('a signed-in stream', () => window.vyn?.state.transport.streamAuthenticated);\n"
                             "await until('the workspace ready', () => window.vyn.state.readyOk && window.vyn.state.readyTaskId);\n"
                             "await until('the chat painted', () => !window.vyn.state.history.awaiting && !window.vyn.state.history.painting);\n"
                             "const opened = window.vyn.state.activeChatId;\n";
        // The workspace opens on a chat of its own choosing, shown first; the
        // others are switched to.
        for (std::size_t i = 0; i < chats.size(); ++i) {
            const std::string& chat = chats[i].chat;
            script += "if (opened === " + js_text(chat) + ") {\n" + shows_stopped(chat, chats[i].run) + "}\n";
        }
        for (const auto& [chat, run] : chats) {
            script += "if (opened !== " + js_text(chat) + ") {\n  window.vyn.sendCommand({ type: 'switch_chat', task_id: " +
                      js_text(chat) + " });\n" + shows_stopped(chat, run) + "}\n";
        }
        // For the picture: the splash gone and the backend's tunnel seen up again.
        script += "await until('the page behind its splash', () => !el('#boot-splash'));\n"
                  "await until('the indicator online', () => el('#conn-status')?.dataset.state === 'ok');\n"
                  "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
                  "return window.__histories;\n";
        const std::string line = steps.run(script);
        (void)photograph("plimo-desktop-stopped.png");
        expect_histories_hold(line, "after the restart", chats, before, chats_dir);
    }
}

// The window as a desktop program: at its smallest size (the one it asks a
// window manager for) the page's layout still fits, and a right click shows
// none of the web view's own menu (Back, Reload, ...): nothing where the
// page has nothing, the clipboard's entries in the composer.
TEST_F(WindowChat, AtItsSmallestSizeTheLayoutFitsAndARightClickShowsNoMenuOfTheWebView)
{
    auto probe =
        spawn_probe({"--script", chat_road_script(project_), "--limit-seconds", "240", "--hold-ms", "240000"});
    ProbeSteps steps(probe);
    const std::string first = steps.first();
    ASSERT_TRUE(first.starts_with("result=")) << replace_all(first, " | ", "\n  ");

    EXPECT_EQ(x_window("minsize"), "720x540");
    // The page at a size: whether the composer, its send button and the
    // footer are all inside the window and apart (or the footer folded
    // away, as a short window has it), once the page has taken the size.
    const auto layout_at = [&](const std::string& size) {
        EXPECT_EQ(x_window("resize " + size), "resized");
        const std::string width = size.substr(0, size.find('x'));
        const std::string height = size.substr(size.find('x') + 1);
        return steps.run(page_helpers() + "await until('the page at " + size + "', () => window.innerWidth === " +
                         width + " && window.innerHeight === " + height + R"JS();
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
// A narrow window shows one panel at a time: the chat's is opened.
const chatTab = document.querySelector('#mobile-tabs button[data-mobile-panel="chat"]');
if (chatTab && chatTab.offsetParent !== null) {
  chatTab.click();
  await until('the chat panel shown', () => el('#composer-input').getBoundingClientRect().height > 0);
}
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const box = (selector) => el(selector).getBoundingClientRect();
const inside = (r) => r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0
  && r.right <= window.innerWidth + 0.5 && r.bottom <= window.innerHeight + 0.5;
const input = box('#composer-input');
const send = box('#send-btn');
// A footer folded away (a short window) is no overlap.
const footer = box('.site-footer');
const folded = footer.height === 0;
return { input: inside(input), send: inside(send), footer: folded || inside(footer), shown: !folded,
         apart: folded || (input.bottom <= footer.top + 0.5 && send.bottom <= footer.top + 0.5) };
)JS");
    };
    // Each of the four true, in whatever order the page wrote them.
    const auto fits = [](const std::string& line) {
        if (!line.starts_with("result=")) return false;
        const json::value parsed = common::loads(line.substr(7));
        for (const char* part : {"input", "send", "footer", "apart"})
            if (!parsed.as_object().contains(part) || !parsed.at(part).as_bool()) return false;
        return true;
    };
    const std::string smallest = layout_at("720x540");
    EXPECT_TRUE(fits(smallest)) << smallest;
    // At its smallest the footer (sign-in and connection state) still shows.
    EXPECT_NE(smallest.find("\"shown\":true"), std::string::npos) << smallest;
    (void)photograph("plimo-desktop-smallest.png");
    // Below it (where only a window manager that ignores the hint goes) the
    // picture is kept to compare.
    (void)layout_at("400x300");
    (void)photograph("plimo-desktop-400x300.png");
    const std::string full = layout_at("1280x800");
    EXPECT_TRUE(fits(full)) << full;

    // Points of the page: the composer's middle, and a spot of the chat
    // where the page has nothing of its own (no text, link, image or field).
    const std::string points = steps.run(page_helpers() + R"JS(
const middle = (r) => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
const bare = (node) => node && !node.closest('a, button, input, textarea, img, svg, [contenteditable], [role=button]')
  && [...node.childNodes].every((c) => c.nodeType !== Node.TEXT_NODE || !c.textContent.trim());
const chat = el('#messages').getBoundingClientRect();
let blank = null;
for (let y = Math.ceil(chat.bottom) - 4; !blank && y > chat.top; y -= 12)
  for (let x = Math.ceil(chat.left) + 4; !blank && x < chat.right; x += 24)
    if (bare(document.elementFromPoint(x, y))) blank = [x, y];
window.getSelection().removeAllRanges();
return { composer: middle(el('#composer-input').getBoundingClientRect()), blank };
)JS");
    const auto at = [&points](std::string_view name) {
        const json::value parsed = common::loads(points.substr(points.find('=') + 1));
        const auto& xy = parsed.at(name).as_array();
        return std::to_string(xy.at(0).as_int64()) + " " + std::to_string(xy.at(1).as_int64());
    };
    ASSERT_TRUE(points.starts_with("result=")) << points;
    ASSERT_EQ(points.find("\"blank\":null"), std::string::npos) << points;

    const auto popups_become = [&](std::string_view count) {
        for (int i = 0; i < 300; ++i) {
            if (x_window("popups") == count) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(popups_become("0"));
    // Where the page has nothing: the web view is asked, keeps nothing and
    // shows no menu.
    EXPECT_EQ(x_window("rightclick " + at("blank")), "clicked");
    EXPECT_EQ(steps.line_starting("context-menu=", 60s), std::optional<std::string>("context-menu="));
    EXPECT_EQ(x_window("popups"), "0");
    // In the composer: the clipboard's entries, in a menu of their own.
    EXPECT_EQ(x_window("rightclick " + at("composer")), "clicked");
    const auto kept = steps.line_starting("context-menu=", 60s);
    ASSERT_TRUE(kept.has_value());
    EXPECT_NE(kept->find("paste"), std::string::npos) << *kept;
    for (const char* browser_entry : {"back", "forward", "reload", "stop", "inspect"})
        EXPECT_EQ(kept->find(browser_entry), std::string::npos) << *kept;
    EXPECT_TRUE(popups_become("1"));
    EXPECT_EQ(x_window("escape"), "pressed");
    EXPECT_TRUE(popups_become("0"));

    probe.close_stdin();
    EXPECT_EQ(probe.wait_for(60s), std::optional<int>(0));
    if (!probe.returncode()) probe.kill_group(SIGKILL);
}
