// The window with a finished chat, reached the way a new user reaches it (run
// by ctest under xvfb-run and dbus-run-session): the cloud stand-ins in demo
// mode, a real vyn-backend over a fresh state folder, and plimo-window-probe,
// which opens the window exactly as plimo-desktop does. A script in the page
// agrees to the notice, adds a local folder through the add dialog, signs in
// through the device flow (the "system browser" the bridge hands the code's
// address to is a handler that fetches the identity stand-in's sign-in page),
// asks one question and waits for the demo agent's reply with its LS card.
// The window is then photographed into PLIMO_SCREENSHOT_DIR as
// plimo-desktop-chat.png, the picture the README shows.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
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

// The script the page runs, as an async function body: what a new user does
// from a fresh start to a finished reply. Every wait is bounded and fails
// with what the page never showed; the probe's own time limit bounds the
// whole.
std::string chat_road_script(const fs::path& project)
{
    return R"JS(
// What the page said and did, kept for a failure's message with the page's
// state: its console, its uncaught errors, each request to the backend (the
// health polls left out) with its outcome, the event stream's opens and
// errors, the backend's sign-in and chat messages, and the script's own
// steps. The backend's log goes to the test's output.
const seen = [];
const note = (line) => {
  seen.push((performance.now() / 1000).toFixed(1) + 's ' + line);
  if (seen.length > 80) seen.shift();
};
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

(await until('the notice', () => shown('#disclaimer-ok'))).click();
await until('the page behind its splash', () => !el('#boot-splash'));
(await until('the language switch', () => shown('#lang-seg [data-lang-mode="en"]'))).click();
await until('English', () => document.documentElement.lang === 'en');

(await until('the card that asks for a workspace', () => shown('#workspace-empty-add'))).click();
await until('the add dialog', () => shown('#workspace-add-modal'));
type('#workspace-browse-path', )JS" + js_text(project.string()) + R"JS();
el('#workspace-add-confirm').click();
await until('the workspace in the list', () => el('#workspace-list .workspace-item.is-active') && !shown('#workspace-add-modal'));

// The page takes a send only on an open event stream that its session has
// signed in on. Signing in moves the page to a new session, whose stream
// opens and signs in a moment later; a send clicked in between is refused
// with "not connected" and goes nowhere.
const connected = () => {
  const T = window.vyn.state.transport;
  return T.sse?.readyState === 1 && T.sseReady && T.streamAuthenticated && !T.sessionInFlight;
};

(await until('the sign-in gate', () => shown('#chat-auth-gate-btn'))).click();
await until('the signed-in account on a signed-in stream', () => el('#workspace-auth')?.dataset.state === 'ok'
  && connected() && !shown('#chat-auth-gate') && !shown('#oidc-login-modal'));
await until('the chat', () => (window.vyn.state.activeChatId || window.vyn.state.readyTaskId)
  && !window.vyn.state.history.awaiting && !window.vyn.state.history.painting);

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

        auto started = plimo_window_test::start_window_backend(tmp_.path(), CHAT_TOKEN, *stand_ins_);
        backend_ = std::move(started.process);
        backend_url_ = started.url;
        ASSERT_TRUE(started.healthy) << "vyn-backend did not answer /health";
    }

    void TearDown() override
    {
        plimo_window_test::stop_window_backend(backend_);
    }

    std::string x_window(std::string_view action) const
    {
        auto r = common::run({.argv = {PLIMO_X_WINDOW, "Plimo", std::string(action)}, .in = common::Stdio::Null},
                             {.timeout = 30s});
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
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
    auto probe = common::Process::spawn({
        .argv = {PLIMO_WINDOW_PROBE, "--backend", backend_url_, "--token", std::string(CHAT_TOKEN), "--data",
                 (tmp_.path() / "data").string(), "--cache", (tmp_.path() / "cache").string(), "--home",
                 (tmp_.path() / "home").string(), "--script", chat_road_script(project_), "--limit-seconds", "240",
                 "--hold-ms", "120000"},
        .env = {.set = {{"XDG_DATA_HOME", (tmp_.path() / "share").string()},
                        {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
        .in = common::Stdio::Pipe,
        .out = common::Stdio::Pipe,
        .err = common::Stdio::Inherit,
    });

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
    const fs::path shot = fs::path(PLIMO_SCREENSHOT_DIR) / "plimo-desktop-chat.png";
    fs::create_directories(shot.parent_path());
    fs::remove(shot);
    const std::string window = x_window("id");
    ASSERT_TRUE(window.starts_with("0x")) << window;
    const auto taken = common::run(
        {.argv = {"import", "-window", window, shot.string()}, .in = common::Stdio::Null}, {.timeout = 60s});
    EXPECT_EQ(taken.returncode, 0) << taken.err;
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
