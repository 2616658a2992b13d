// What the workspace browser (browser.hpp) is set up with and keeps: its
// fixed values, callbacks, waits and logs, and the pure helpers of its
// launch and its page events (profile paths, the Chromium build and its
// command line, cookies, hosts, script values).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/forward.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/cdp_page.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/storage_state.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

inline constexpr std::pair<int, int> DEFAULT_VIEWPORT{1600, 900};
inline constexpr std::size_t LOG_LIMIT = 1000;
inline constexpr int START_FAILURE_LIMIT = 3;
/// The notes of what the page did that wait for the next answer; the
/// answer counts those that made way.
inline constexpr std::size_t PAGE_NOTES_KEPT = 8;
/// A browser nobody has used or watched for this long is closed.
inline constexpr double IDLE_SECONDS = 1200;
inline constexpr std::string_view DATA_DIR_NAME = ".plimo";
inline constexpr std::string_view BROWSER_DIR_NAME = "browser";
inline constexpr std::string_view STORAGE_STATE_FILE = "storage_state.json";

/// The UI's frame callback: (workspace_id, url, frame_b64, viewport_w,
/// viewport_h).
using OnFrameFn = std::function<boost::asio::awaitable<void>(std::string, std::string, std::string, int, int)>;
/// The UI's status callback: (workspace_id, status, message).
using OnStatusFn = std::function<boost::asio::awaitable<void>(std::string, std::string, std::string)>;

/// The waits of the browser, one place for tests to shorten them.
struct BrowserSettings {
    common::Clock* clock = &common::system_clock();
    /// How long a popup may take to reach DOMContentLoaded before its
    /// address is read.
    std::chrono::steady_clock::duration popup_load_wait = std::chrono::milliseconds(5000);
    /// The main page's load of a popup's address.
    std::chrono::steady_clock::duration popup_navigation_timeout = std::chrono::milliseconds(30000);
    /// Every DevTools command of the launch and the hooks.
    std::chrono::steady_clock::duration command_timeout = std::chrono::seconds(30);
    /// How long a stopping Chromium may take to exit after Browser.close.
    std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(5);
    /// A DevTools message longer than this ends the connection.
    std::size_t max_message_bytes = std::size_t{256} << 20;
    /// Blocking work: the snapshot key's look-ups, the profile's removal.
    /// Null: done in place.
    common::WorkerPool* workers = nullptr;
    /// The user's snapshot key; null: no snapshot is read or written.
    std::shared_ptr<SnapshotKey> snapshot_key;
    /// Awaited right after a snapshot read, before it is judged: where tests
    /// hold a save.
    std::function<boost::asio::awaitable<void>()> after_storage_read_for_test;
    /// Called for each frame the worker takes; what it throws ends the
    /// worker.
    std::function<void(const boost::json::object& frame)> on_worker_frame_for_test;
    /// Called as a close begins; what it throws ends the close there.
    std::function<void()> on_close_for_test;
    /// Each load of a navigation, and a reload.
    std::chrono::steady_clock::duration navigation_timeout = std::chrono::milliseconds(30000);
    /// A step back or forward in the page's history.
    std::chrono::steady_clock::duration history_timeout = std::chrono::milliseconds(15000);
    /// How long a click or fill waits for its element.
    std::chrono::steady_clock::duration action_timeout = std::chrono::milliseconds(5000);
    /// A script, a snapshot and the HTML read: a script that never settles
    /// would hold the page lock for good.
    std::chrono::steady_clock::duration page_read_timeout = std::chrono::milliseconds(30000);
};

struct ConsoleEntry {
    std::string type;
    std::string text;
    std::string location;
};

struct NetworkEntry {
    std::string method;
    std::string url;
    int status = 0;
    /// Bytes the response took on the wire, headers included; absent for a
    /// redirect's hop.
    std::optional<std::int64_t> bytes;
};

/// A bounded log that drops its oldest entry when full.
template <class T>
class BoundedLog {
public:
    explicit BoundedLog(std::size_t limit = LOG_LIMIT) : limit_(limit) {}
    void append(T entry)
    {
        if (entries_.size() >= limit_)
            entries_.pop_front();
        entries_.push_back(std::move(entry));
    }
    [[nodiscard]] const std::deque<T>& entries() const noexcept { return entries_; }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    void clear() noexcept { entries_.clear(); }

private:
    std::size_t limit_;
    std::deque<T> entries_;
};

/// `.plimo/browser` under the resolved root; computes only.
[[nodiscard]] std::filesystem::path profile_dir_for_root(const std::filesystem::path& workspace_root);
/// The login snapshot file in that profile.
[[nodiscard]] std::filesystem::path storage_state_path_for_root(const std::filesystem::path& workspace_root);

/// The program of the best Chromium build in `browsers_root`, or none: any
/// headless shell ("chromium_headless_shell-*/chrome-linux/headless_shell")
/// before any full build ("chromium-*/chrome-linux/chrome", names holding
/// "headless" skipped); within a kind, the greatest number after the dash
/// first, names without a number after those, greatest text first.
[[nodiscard]] std::optional<std::filesystem::path>
resolve_chromium_executable(const std::filesystem::path& browsers_root);

/// The command line of a workspace's Chromium: the program, the driver's own
/// flags (--headless, --remote-debugging-pipe, --user-data-dir), the fixed
/// ones, --no-sandbox only for `uid` 0 (where Chromium refuses to start with
/// its sandbox), the flags that keep it off every service of its own, and
/// those that send every connection it opens through the proxy at
/// 127.0.0.1:`proxy_port`.
[[nodiscard]] std::vector<std::string> chromium_command_line(const std::filesystem::path& executable,
                                                             const std::filesystem::path& profile_dir, unsigned uid,
                                                             std::uint16_t proxy_port);

/// True when a Set-Cookie value clears a cookie (Max-Age=0 or -1..., an
/// Expires at or before `now_unix`), the first name=value pair aside.
[[nodiscard]] bool set_cookie_is_logout(std::string_view set_cookie, std::int64_t now_unix);
/// True when both URLs name the same host (letter case, scheme and port
/// aside); false when either does not parse.
[[nodiscard]] bool same_host(std::string_view a_url, std::string_view b_url);

/// A script's value in the notation the agent reads: None, True/False,
/// integers (a whole number within 2^53 of zero), other numbers in their
/// shortest round-trip form with a fraction or exponent, strings in single
/// quotes with backslash escapes (double quotes when only a single quote
/// occurs), lists and maps in brackets and braces; undefined is None,
/// NaN/Infinity/-0 are nan/inf/-0.0.
[[nodiscard]] std::string script_value_text(const cdp::ScriptValue& value);

} // namespace quorv_ai_agent_vyn::mcp_os::browser
