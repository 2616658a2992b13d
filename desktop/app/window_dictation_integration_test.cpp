// Dictation in the desktop window (run by ctest under
// scripts/on-virtual-display.sh): a real vyn-backend with the speech engine and the
// generated speech model in its cache, signed in through the identity
// stand-in, and plimo-window-probe with WebKit's stand-in microphone. A
// script in the page presses the dictation button, waits for audio to go
// out and a partial text to show, asks for a camera and for a microphone
// with a camera (both refused), and stops. The window with the recording
// button is photographed into PLIMO_SCREENSHOT_DIR as plimo-desktop-dictation.png.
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
using namespace std::chrono_literals;

namespace {

constexpr std::string_view TOKEN = "Tok3n_for-the-window-dictation-test_0123456789";

// The page's part, as an async function body; every wait is bounded.
// PROJECT is defined in front of it: the workspace's folder.
constexpr std::string_view DICTATION_SCRIPT = R"JS(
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
const posted = () => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/stt/audio')).length;
const refusal = async (constraints) => {
  try {
    const s = await navigator.mediaDevices.getUserMedia(constraints);
    s.getTracks().forEach((t) => t.stop());
    return 'granted';
  } catch (e) {
    return e.name;
  }
};

const visible = (node) => node && !node.closest('.hidden') && node.getClientRects().length > 0 ? node : null;
(await until('the notice', () => visible(el('#disclaimer-ok')))).click();
await until('the page behind its splash', () => !el('#boot-splash'));
await until('the signed-in stream', () => window.vyn.state.transport.streamAuthenticated);
window.vyn.sendCommand({ type: 'workspace_add', path: PROJECT });
await until('the workspace', () => window.vyn.state.readyOk && window.vyn.state.readyTaskId);
const btn = await until('the dictation button', () => !el('#btn-voice').disabled && el('#btn-voice'));
btn.click();
await until('the microphone', () => btn.classList.contains('recording') && btn.title === window.i18n.t('chat.dictate'));
await until('a partial text', () => el('#composer-input').value.length > 0);
await until('audio sent', () => posted() >= 2);
const partial = el('#composer-input').value;
const camera = await refusal({ video: true });
const both = await refusal({ audio: true, video: true });
const recording = btn.classList.contains('recording');
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return [partial.split(' ')[0], camera, both, recording, posted() >= 2];
)JS";

class WindowDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(tmp_.path() / "home/project");
        common::testing::spit(tmp_.path() / "home/project/notes.md", "# Notes\n");
        // The speech model in the backend's cache, where the first dictation looks.
        const fs::path models = tmp_.path() / "backend-cache/stt/gigaam-multilingual-ctc";
        fs::create_directories(models);
        for (const char* name : {"model.int8.onnx", "tokens.txt"})
            fs::copy_file(fs::path(PLIMO_STT_TEST_DATA) / "voice" / name, models / name);

        stand_ins_.emplace(std::vector<std::string>{"--demo", "--host", "127.0.0.1"});
        auto started = plimo_window_test::start_window_backend(tmp_.path(), TOKEN, *stand_ins_, {{"STT_NUM_THREADS", "2"}});
        backend_ = std::move(started.process);
        backend_url_ = started.url;
        ASSERT_TRUE(started.healthy) << "vyn-backend did not answer /health";
        // The device flow: opening the code's page approves it at the identity stand-in.
        const std::string login = curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
                                        backend_url_ + "/api/auth/login"});
        const auto key = login.find("\"verification_uri_complete\":\"");
        ASSERT_NE(key, std::string::npos) << login;
        const auto start = key + 29;
        const std::string verify = login.substr(start, login.find('"', start) - start);
        curl({"-o", "/dev/null", verify});
        bool signed_in = false;
        for (int i = 0; i < 300 && !signed_in; ++i) {
            signed_in = curl({backend_url_ + "/api/auth/status"}).find("\"authenticated\":true") != std::string::npos;
            if (!signed_in) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(signed_in);
    }

    void TearDown() override
    {
        plimo_window_test::stop_window_backend(backend_);
    }

    std::string curl(std::vector<std::string> args) const
    {
        std::vector<std::string> argv{"curl", "-s", "--max-time", "20", "-H", "X-Plimo-Token: " + std::string(TOKEN)};
        argv.insert(argv.end(), args.begin(), args.end());
        return common::run({.argv = argv, .in = common::Stdio::Null}, {.timeout = 30s}).out;
    }

    process_test::TempDir tmp_;
    std::optional<stand_in_test::StandInProgram> stand_ins_;
    common::Process backend_;
    std::string backend_url_;
};

} // namespace

TEST_F(WindowDictation, TheMicrophoneDictatesAndTheCameraIsRefused)
{
    auto probe = common::Process::spawn({
        .argv = {PLIMO_WINDOW_PROBE, "--backend", backend_url_, "--token", std::string(TOKEN), "--data",
                 (tmp_.path() / "data").string(), "--cache", (tmp_.path() / "cache").string(), "--home",
                 (tmp_.path() / "home").string(), "--script",
                 "const PROJECT = \"" + (tmp_.path() / "home/project").string() + "\";" + std::string(DICTATION_SCRIPT),
                 "--limit-seconds",
                 "120", "--hold-ms", "60000", "--mock-capture", "1"},
        .env = {.set = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
        .in = common::Stdio::Pipe,
        .out = common::Stdio::Pipe,
        .err = common::Stdio::Inherit,
    });
    std::string result;
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while (result.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{.fd = probe.stdout_fd(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(probe.stdout_fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (line.starts_with("result=") || line.starts_with("error=")) result = line;
        }
    }
    ASSERT_TRUE(result.starts_with("result=")) << result;
    // The recording button, as the page shows it while the microphone runs.
    const fs::path shot = fs::path(PLIMO_SCREENSHOT_DIR) / "plimo-desktop-dictation.png";
    fs::create_directories(shot.parent_path());
    fs::remove(shot);
    const auto id = common::run({.argv = {PLIMO_X_WINDOW, "Plimo", "id"}, .in = common::Stdio::Null}, {.timeout = 30s});
    std::string window = id.out;
    while (!window.empty() && window.back() == '\n') window.pop_back();
    ASSERT_TRUE(window.starts_with("0x")) << window;
    const auto taken = common::run({.argv = {"import", "-window", window, shot.string()}, .in = common::Stdio::Null},
                                   {.timeout = 60s});
    EXPECT_EQ(taken.returncode, 0) << taken.err;

    // A partial of the speech model, the camera and the camera with the
    // microphone refused, the button recording, audio sent.
    EXPECT_EQ(result, "result=[\"word\",\"NotAllowedError\",\"NotAllowedError\",true,true]");
    probe.close_stdin();
    EXPECT_EQ(probe.wait_for(60s), std::optional<int>(0));
    if (!probe.returncode()) probe.kill_group(SIGKILL);
}
