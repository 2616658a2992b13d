// The file tree's desktop items in the window (run by ctest under
// scripts/on-virtual-display.sh): the cloud stand-ins in demo mode, a real
// vyn-backend, and plimo-window-probe, which opens the window exactly as
// plimo-desktop does. A script in the page adds a local folder and picks
// "Open file" and the reveal item from a file's menu; the desktop hands the
// file to the system's default handler (here a script that records what it
// is given) and the item to the session's file manager (here
// plimo-fake-file-manager, which records its ShowItems calls), or, without
// one, the item's folder to the default handler.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"
#include "testing/recording_handler.hpp"
#include "testing/window_backend.hpp"

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
using common::testing::slurp;
using common::testing::spit;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view FILES_TOKEN = "Tok3n_for-the-window-files-test_0123456789ab";

// One line from `fd`, waiting at most `within` (a child that hangs ends the
// read, not the test run).
std::optional<std::string> read_line(int fd, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char c = 0;
        if (::read(fd, &c, 1) != 1) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line += c;
    }
}

// The page's part, as an async function body: the notice agreed to, the
// folder added, then each of `picks` (a menu action) taken from the menu of
// the file src/notes.txt, in order. Returns the menu's actions. Every wait is
// bounded; the probe's own time limit bounds the whole.
std::string menu_script(const fs::path& project, const std::vector<std::string>& picks)
{
    std::string list;
    for (const auto& p : picks) list += (list.empty() ? "'" : ", '") + p + "'";
    return R"JS(
const pause = () => new Promise((r) => setTimeout(r, 50));
const until = async (what, test) => {
  for (let i = 0; i < 1200; i++) {
    const value = test();
    if (value) return value;
    await pause();
  }
  throw new Error('the page never showed ' + what);
};
const el = (selector) => document.querySelector(selector);
(await until('the notice', () => el('#disclaimer-ok')?.offsetParent && el('#disclaimer-ok'))).click();
await until('the page behind its splash', () => !el('#boot-splash'));
window.vyn.sendCommand({ type: 'workspace_add', path: ")JS" + project.string() + R"JS(" });
(await until('the folder src', () => el('#file-tree .tree-node[data-path="src"] > .tree-row'))).click();
const row = await until('the file', () => el('#file-tree .tree-node[data-path="src/notes.txt"] > .tree-row'));
const menu = () => {
  const box = row.getBoundingClientRect();
  row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 20, clientY: box.top + 5 }));
  return [...document.querySelectorAll('#fs-context-menu:not(.hidden) .fs-ctx-item')];
};
const actions = menu().map((b) => b.dataset.fsCtx);
document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
for (const pick of [)JS" + list + R"JS(]) {
  const item = menu().find((b) => b.dataset.fsCtx === pick);
  if (!item) throw new Error('no menu item ' + pick);
  item.click();
  await pause();
}
const toasts = [...document.querySelectorAll('#fs-toast-host .fs-toast')].map((t) => t.textContent);
return [actions, toasts];
)JS";
}

class WindowFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        project_ = tmp_.path() / "home/project";
        fs::create_directories(project_ / "src");
        spit(project_ / "src/notes.txt", "Notes.\n");
        spit(project_ / "README.md", "# Project\n");

        // The system's default handler for files and folders: a script that
        // records what it is given instead of opening it.
        handler_.emplace(tmp_.path(), "text/plain;inode/directory;");
        spit(tmp_.path() / "config/mimeapps.list",
             "[Default Applications]\ntext/plain=plimo-test-handler.desktop\ninode/directory=plimo-test-handler.desktop\n");

        stand_ins_.emplace(std::vector<std::string>{"--demo", "--host", "127.0.0.1"});
        auto started = plimo_window_test::start_window_backend(tmp_.path(), FILES_TOKEN, *stand_ins_);
        backend_ = std::move(started.process);
        backend_url_ = started.url;
        ASSERT_TRUE(started.healthy) << "vyn-backend did not answer /health";
    }

    void TearDown() override
    {
        plimo_window_test::stop_window_backend(backend_);
    }

    // Runs the menu script with `picks`; the window is held after the result
    // until `done` has seen what it waits for (bounded), then closed.
    std::string run_probe(const std::vector<std::string>& picks, const std::function<void()>& done)
    {
        auto probe = common::Process::spawn({
            .argv = {PLIMO_WINDOW_PROBE, "--backend", backend_url_, "--token", std::string(FILES_TOKEN), "--data",
                     (tmp_.path() / "data").string(), "--cache", (tmp_.path() / "cache").string(), "--home",
                     (tmp_.path() / "home").string(), "--script", menu_script(project_, picks), "--limit-seconds",
                     "120", "--hold-ms", "60000"},
            .env = {.set = {{"XDG_DATA_HOME", (tmp_.path() / "share").string()},
                            {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
            .in = common::Stdio::Pipe,
            .out = common::Stdio::Pipe,
            .err = common::Stdio::Inherit,
        });
        std::string result = "no result";
        for (int i = 0; i < 100; ++i) {
            const auto line = read_line(probe.stdout_fd(), 150s);
            if (!line) break;
            if (line->starts_with("result=") || line->starts_with("error=")) {
                result = *line;
                break;
            }
        }
        if (result.starts_with("result=")) done();
        probe.close_stdin();
        if (!probe.wait_for(60s)) probe.kill_group(SIGKILL);
        return result;
    }

    process_test::TempDir tmp_;
    fs::path project_;
    std::optional<plimo_window_test::RecordingHandler> handler_;
    std::optional<stand_in_test::StandInProgram> stand_ins_;  // stopped by its destructor
    common::Process backend_;
    std::string backend_url_;
};

// The menu of a file in a local workspace, in the window: its desktop items
// first, then the page's own.
constexpr std::string_view FILE_MENU =
    R"(["reveal","open_system","open","download","chat","rename","delete","new-file","new-folder","upload"])";

} // namespace

TEST_F(WindowFiles, OpenFileGoesToTheDefaultHandlerAndRevealToTheFileManager)
{
    auto manager = common::Process::spawn({
        .argv = {PLIMO_FAKE_FILE_MANAGER},
        .in = common::Stdio::Pipe,
        .out = common::Stdio::Pipe,
        .err = common::Stdio::Inherit,
    });
    ASSERT_EQ(read_line(manager.stdout_fd(), 30s), std::optional<std::string>("owned"));

    std::optional<std::string> shown;
    const std::string result = run_probe({"open_system", "reveal"}, [&] {
        handler_->wait_for(1);
        // The reveal, picked after "Open file", comes after it.
        shown = read_line(manager.stdout_fd(), 30s);
    });
    EXPECT_EQ(result, "result=[" + std::string(FILE_MENU) + ",[]]");
    // The file once, as its absolute path (GIO passes a local file so).
    EXPECT_EQ(handler_->lines(), std::vector<std::string>{(project_ / "src/notes.txt").string()});
    // The item itself, selected in the file manager.
    EXPECT_EQ(shown, std::optional<std::string>("ShowItems\tfile://" + (project_ / "src/notes.txt").string()));

    manager.close_stdin();
    EXPECT_EQ(manager.wait_for(30s), std::optional<int>(0));
    if (!manager.returncode()) manager.kill_group(SIGKILL);
}

TEST_F(WindowFiles, RevealWithoutAFileManagerOpensTheFolder)
{
    const std::string result = run_probe({"reveal"}, [&] { handler_->wait_for(1); });
    EXPECT_EQ(result, "result=[" + std::string(FILE_MENU) + ",[]]");
    EXPECT_EQ(handler_->lines(), std::vector<std::string>{(project_ / "src").string()});
}
