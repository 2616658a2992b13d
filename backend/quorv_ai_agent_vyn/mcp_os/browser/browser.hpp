// The workspace browser: one headless Chromium per workspace, on the
// workspace's own profile, shared by the agent's browser tools and the
// user's live view. This record holds its handles, locks, logs, viewports
// and activity clock; it finds and launches a Chromium build, hooks the main
// page's console, network, Set-Cookie and crash events, folds popups into
// the one main page, and recovers from crashes with a hard reset.
//
// Loop-only: every member runs on the event loop the browser was made for;
// the two locks are coroutine locks of that loop, always taken `lock` first,
// `start_lock_` second.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_proxy.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_url.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/cdp_page.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/storage_state.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_values.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

/// "One Chromium process bound to a workspace_id."
class WorkspaceBrowser : public std::enable_shared_from_this<WorkspaceBrowser> {
public:
    WorkspaceBrowser(boost::asio::any_io_executor executor, std::string_view workspace_id,
                     const std::filesystem::path& workspace_root, OnFrameFn on_frame = {}, OnStatusFn on_status = {},
                     BrowserSettings settings = {});
    ~WorkspaceBrowser();
    WorkspaceBrowser(const WorkspaceBrowser&) = delete;
    WorkspaceBrowser& operator=(const WorkspaceBrowser&) = delete;

    const std::string workspace_id;
    const std::filesystem::path workspace_root;
    /// The page lock: page and input work, the popup redirect, the crash
    /// recovery.
    common::AsyncMutex lock;

    void touch();
    [[nodiscard]] double idle_seconds() const;
    [[nodiscard]] bool has_screencast_subscribers() const noexcept { return screencast_subscribers_ > 0; }
    /// The page's address, else the last known one.
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::pair<int, int> viewport() const noexcept { return {viewport_w_, viewport_h_}; }

    void set_callbacks(OnFrameFn on_frame, OnStatusFn on_status)
    {
        on_frame_ = std::move(on_frame);
        on_status_ = std::move(on_status);
    }

    /// None when the browser runs (launching it when needed), else the
    /// failure text. Callers hold `lock`.
    boost::asio::awaitable<std::optional<std::string>> ensure_ready();
    /// Under `lock`: the forced snapshot save and the hard reset; then the
    /// profile's removal when asked. A closed browser never launches again:
    /// its ensure_ready answers "browser closed; retry".
    boost::asio::awaitable<void> close(bool wipe_profile = false);
    [[nodiscard]] bool closed() const noexcept { return closed_; }

    // For page control and the tests.
    [[nodiscard]] const std::shared_ptr<cdp::Page>& page() const noexcept { return page_; }
    [[nodiscard]] const std::shared_ptr<cdp::Browser>& context() const noexcept { return context_; }
    [[nodiscard]] const std::shared_ptr<cdp::Connection>& driver() const noexcept { return pw_; }
    [[nodiscard]] const std::shared_ptr<cdp::Session>& cdp_session() const noexcept { return cdp_; }
    [[nodiscard]] bool launched() const noexcept { return launched_; }
    [[nodiscard]] int start_failures() const noexcept { return start_failures_; }
    [[nodiscard]] BoundedLog<ConsoleEntry>& console_ring() noexcept { return console_logs_; }
    [[nodiscard]] BoundedLog<NetworkEntry>& network_logs() noexcept { return network_logs_; }
    [[nodiscard]] const std::filesystem::path& storage_state_path() const noexcept { return storage_state_path_; }
    [[nodiscard]] const std::optional<boost::json::object>& last_good() const noexcept { return last_good_; }
    void set_last_good_for_test(boost::json::object state) { last_good_ = std::move(state); }
    [[nodiscard]] double logout_at() const noexcept { return logout_at_; }
    [[nodiscard]] const std::string& last_url() const noexcept { return last_url_; }
    /// The private temporary folder of the running launch (empty when none).
    [[nodiscard]] const std::filesystem::path& launch_tmpdir() const noexcept { return launch_tmpdir_; }
    /// What the page did since the last call that no answer shows (the
    /// JavaScript dialogs it opened, the downloads it started), one line
    /// each, taken out of the record (the tools add them to their answer).
    [[nodiscard]] std::vector<std::string> take_page_notes();
    /// Tasks the browser started for events (popups, crashes, responses)
    /// that have not ended yet.
    [[nodiscard]] std::size_t tasks_running() const noexcept { return tasks_.running(); }

    // The page operations of the agent's tools and the UI's browser view.
    // Each holds `lock` for its whole run; a `_locked` form expects its
    // caller to hold it. The tool results are browser_tool_result's; the
    // history steps answer none, or the failure's text.
    boost::asio::awaitable<boost::json::object> navigate(std::string url);
    boost::asio::awaitable<boost::json::object> navigate_locked(std::string url);
    boost::asio::awaitable<std::optional<std::string>> go_back();
    boost::asio::awaitable<std::optional<std::string>> go_forward();
    /// Reloads, then answers the whole page's snapshot.
    boost::asio::awaitable<boost::json::object> reload();
    /// The accessibility snapshot of the selector's element (of the whole
    /// page without one), else the page's HTML.
    boost::asio::awaitable<boost::json::object> snapshot(std::optional<std::string> selector = std::nullopt);
    boost::asio::awaitable<boost::json::object> snapshot_locked(std::optional<std::string> selector = std::nullopt);
    boost::asio::awaitable<boost::json::object> click_selector(std::string selector);
    boost::asio::awaitable<boost::json::object> type_selector(std::string selector, std::string text);
    /// The script's value in literal notation (script_value_text).
    boost::asio::awaitable<boost::json::object> evaluate(std::string js);
    /// The logged console messages and finished requests since the last
    /// read, which empties its log; never launches Chromium.
    boost::asio::awaitable<boost::json::object> console_logs();
    boost::asio::awaitable<boost::json::object> network_requests();
    /// The visible viewport written to `path_str` (through the path sandbox
    /// of the bound call), or to "screenshot-<unix seconds>.png" in the
    /// browser's root when empty; JPEG for ".jpg"/".jpeg", else PNG.
    boost::asio::awaitable<boost::json::object> screenshot(std::string path_str);

    // The live view: the screencast, the viewport size and the user's input.
    // Each holds `lock` for its whole run and answers none, or a short error
    // text; only a cancellation escapes.
    /// One more watcher; the screencast starts for the first.
    boost::asio::awaitable<std::optional<std::string>> start_screencast();
    /// One watcher fewer (never below 0); the screencast stops at 0, and
    /// the page gets back the size it had before the view resized it.
    boost::asio::awaitable<void> stop_screencast();
    /// The size bounded by clamp_viewport, set on the page and kept across
    /// relaunches; a running screencast restarts at the new size. The
    /// owner token is not consulted: every caller may resize.
    boost::asio::awaitable<std::optional<std::string>> resize_viewport(int width, int height,
                                                                       std::string owner_token = {});
    void set_resize_owner(const std::string& token, bool claim);
    [[nodiscard]] bool is_resize_owner(const std::string& token) const;
    /// "mousePressed", "mouseReleased", "mouseMoved" or "click" at a
    /// viewport point; `button` "left", "right", "middle" or "none" (else
    /// "left").
    boost::asio::awaitable<std::optional<std::string>> pointer_event(std::string event_type, std::int64_t x,
                                                                     std::int64_t y, std::string button = "left",
                                                                     std::int64_t click_count = 1);
    boost::asio::awaitable<std::optional<std::string>> wheel(std::int64_t x, std::int64_t y, std::int64_t dx,
                                                             std::int64_t dy);
    /// A named key of KEY_MAP, a character, or (key "InsertText") a text;
    /// `event` "down", "up" or "press".
    boost::asio::awaitable<std::optional<std::string>> key_event(std::string key, std::string text = {},
                                                                 std::int64_t modifiers = 0,
                                                                 std::string event = "press");
    /// Inserts `text` into the focused element in one piece.
    boost::asio::awaitable<std::optional<std::string>> paste_text(std::string text);
    [[nodiscard]] bool screencast_on() const noexcept { return screencast_on_; }
    [[nodiscard]] int screencast_subscribers() const noexcept { return screencast_subscribers_; }
    [[nodiscard]] std::pair<int, int> frame_viewport() const noexcept { return {frame_viewport_w_, frame_viewport_h_}; }
    [[nodiscard]] int mouse_buttons() const noexcept { return mouse_buttons_; }
    /// The frame worker is running.
    [[nodiscard]] bool frame_worker_running() const noexcept { return frame_task_ && frame_task_->running() > 0; }
    /// The DevTools session of the page (opened when missing), which the
    /// screencast and the input share; "browser not ready" without a page.
    boost::asio::awaitable<std::optional<std::string>> ensure_cdp();
    /// Hands one frame event to the frame path as the session's dispatch
    /// does.
    void on_screencast_frame_raw(boost::json::object& params);

    // Steps of the launch and recovery, public for the tests.
    boost::asio::awaitable<void> emit_status(std::string status, std::string message = {});
    boost::asio::awaitable<void> emit_frame(std::string frame_b64);
    boost::asio::awaitable<std::optional<std::string>> ensure_chromium_installed();
    boost::asio::awaitable<void> hard_reset();
    /// The recovery of a crash of the launch numbered `launch` (of whatever
    /// runs, when none is given): the forced snapshot save and the hard
    /// reset under `lock`, unless that launch has already been replaced.
    boost::asio::awaitable<void> on_crash(std::optional<std::uint64_t> launch = std::nullopt);
    /// Called the moment a crash of the running launch is seen: the page's
    /// address is kept as the page that was lost, and whatever waits on the
    /// page wakes.
    void note_crash();
    /// Launches so far; each numbers its crash.
    [[nodiscard]] std::uint64_t launches() const noexcept { return launches_; }
    boost::asio::awaitable<void> on_extra_page(std::shared_ptr<cdp::Page> page);
    void note_logout();
    void note_dialog(const std::string& type, const std::string& message, bool accepted);
    /// A download the page started, which the browser refused.
    void note_download(const std::string& filename, const std::string& url);
    void add_page_note(std::string note);

    // The login snapshot keeping. None tells its caller anything: failures
    // go to the log.
    /// Reads the live cookies and local storage and keeps them (in memory
    /// and in the file), or, when the session cookies vanished without a
    /// logout, puts the last good snapshot back instead.
    boost::asio::awaitable<void> save_storage_state(bool force = false);
    /// Applies the file's snapshot to a freshly launched browser.
    boost::asio::awaitable<void> restore_storage_state();
    /// Puts the last good snapshot (else the file's) back, three tries.
    boost::asio::awaitable<void> reapply_last_good();
    /// The live cookies (as records) and the local storage of the origins
    /// the page shows, with the last good items of the others.
    boost::asio::awaitable<boost::json::object> read_storage_state();
    /// Sets the record's cookies and queues its local storage for the next
    /// document of each origin.
    boost::asio::awaitable<void> apply_storage_state(boost::json::object state);
    /// Replay scripts waiting for their origin's next document.
    [[nodiscard]] std::size_t pending_storage_scripts() const noexcept { return storage_scripts_.size(); }
    void set_screencast_subscribers_for_test(int count) noexcept { screencast_subscribers_ = count; }

private:
    boost::asio::awaitable<std::optional<std::string>> start();
    boost::asio::awaitable<std::optional<std::string>> history_step(bool back);
    /// The answer of a navigation whose browser stopped under it: the
    /// browser reset and started again, and the error that says so.
    boost::asio::awaitable<boost::json::object> crashed_navigation_answer(const std::string& target);
    /// Under `lock`, after an input that opened a popup: waits for the
    /// popup's address (at most `wait`) and loads it in the main page
    /// within `limit`.
    boost::asio::awaitable<cdp::Page::Settled> follow_popup(std::uint64_t resolved_before,
                                                            std::chrono::steady_clock::duration wait,
                                                            std::chrono::steady_clock::duration limit);
    /// Runs `op` bounded by the page read limit; on its expiry a script still
    /// running is stopped and "<what> timed out after N ms" thrown.
    boost::asio::awaitable<void> bounded_read(boost::asio::awaitable<void> op, std::string_view what);
    /// Creates `.plimo/browser` below the root without following links;
    /// the error text when it cannot.
    std::optional<std::string> make_profile_dir();
    boost::asio::awaitable<void> launch_driver(const std::filesystem::path& executable);
    void bind_page(const std::shared_ptr<cdp::Page>& page);
    boost::asio::awaitable<void> enable_page_events(std::shared_ptr<cdp::Page> page);
    void on_driver_closed(const std::shared_ptr<cdp::Connection>& connection);
    /// Tells the proxy that a page or tool asked for the host of `url`.
    void expect_host_of(std::string_view url);
    void on_response(const std::string& url, const std::string& set_cookie);
    boost::asio::awaitable<void> judge_document_request(std::string request_id, std::string url);
    /// Lets a document's answer through, or fails the document with the
    /// network error that the proxy's own answer stands for.
    boost::asio::awaitable<void> settle_document_response(std::string request_id,
                                                          std::optional<std::string> proxy_error);
    boost::asio::awaitable<bool> host_is_blocked(std::string url);
    boost::asio::awaitable<std::optional<std::string>> snapshot_key(bool create);
    void watch_storage_scripts(const std::shared_ptr<cdp::Page>& page);
    boost::asio::awaitable<void> frame_worker();
    /// A fresh queue and worker when none runs (a worker that ended on a
    /// failure is replaced); the queue alone when it is missing.
    void ensure_frame_worker();
    boost::asio::awaitable<void> on_screencast_frame(boost::json::object params);
    /// Acknowledges a frame without waiting for the answer.
    void acknowledge_later(const boost::json::value& number);
    /// Page.startScreencast on `cdp_` and the frame size taken from the
    /// viewport.
    boost::asio::awaitable<void> send_start_screencast();
    /// The frame of the four input operations: lock, readiness, session,
    /// activity, then `op`, whose failure answers `prefix` and its text.
    boost::asio::awaitable<std::optional<std::string>>
    with_input(std::string_view prefix, std::function<boost::asio::awaitable<std::optional<std::string>>()> op);

    void spawn_task(boost::asio::awaitable<void> task, std::string_view name);

    boost::asio::any_io_executor executor_;
    BrowserSettings settings_;
    common::AsyncMutex start_lock_;
    OnFrameFn on_frame_;
    OnStatusFn on_status_;
    std::shared_ptr<cdp::Connection> pw_;
    std::shared_ptr<cdp::Browser> context_;
    std::shared_ptr<cdp::Page> page_;
    std::shared_ptr<cdp::Session> cdp_;
    bool launched_ = false;
    int start_failures_ = 0;
    bool screencast_on_ = false;
    int screencast_subscribers_ = 0;
    BoundedLog<ConsoleEntry> console_logs_;
    BoundedLog<NetworkEntry> network_logs_;
    int viewport_w_ = DEFAULT_VIEWPORT.first;
    int viewport_h_ = DEFAULT_VIEWPORT.second;
    int frame_viewport_w_ = DEFAULT_VIEWPORT.first;
    int frame_viewport_h_ = DEFAULT_VIEWPORT.second;
    std::optional<std::string> resize_owner_;
    // The size the page had before the live view first resized it, put back
    // when the last watcher leaves: the view's size is the view's, not the
    // agent's.
    std::optional<std::pair<int, int>> agent_viewport_;
    int mouse_buttons_ = 0;
    common::Clock::MonotonicTime last_activity_;
    std::string last_url_ = "about:blank";
    std::unique_ptr<common::AsyncQueue<boost::json::object>> frame_queue_;
    std::unique_ptr<common::CancellationScope> frame_task_;
    std::filesystem::path storage_state_path_;
    std::optional<boost::json::object> last_good_;
    double logout_at_ = 0.0;
    std::vector<std::string> page_notes_; ///< the latest few, until a tool answer takes them
    std::size_t page_notes_dropped_ = 0;  ///< older notes that made way for those
    std::string download_answered_;       ///< a navigation's download its answer names, until the browser's word of it
    std::uint64_t downloads_begun_ = 0;   ///< the browser's words of a download so far
    common::AsyncEvent download_begun_;   ///< set and cleared at each of them
    // Counts detected logouts: a save whose read a logout overtook keeps
    // nothing.
    std::uint64_t logouts_ = 0;
    double last_save_ts_ = 0.0;
    double last_reapply_ts_ = 0.0;
    bool saving_snapshot_ = false;
    bool closed_ = false;
    // Origin -> identifier of its replay script, removed once a document of
    // that origin has started; kept for the page `scripts_page_`.
    std::map<std::string, std::string, std::less<>> storage_scripts_;
    std::shared_ptr<cdp::Page> scripts_page_;
    std::filesystem::path launch_tmpdir_;
    std::uint64_t launches_ = 0;
    // Popups: the main page's window.open and target=_blank calls so far,
    // the popups whose address has been read (and the popup closed), and
    // the address of the latest, with its number, until the main page loads
    // it (the click that opened it, or the popup's own task).
    std::uint64_t window_opens_ = 0;
    std::uint64_t popups_resolved_ = 0;
    std::optional<std::pair<std::uint64_t, std::string>> pending_popup_;
    common::AsyncEvent popup_changed_;
    // The running launch has crashed (its recovery may still wait for the
    // lock).
    bool crash_seen_ = false;
    // The address the page showed when its browser stopped, until the next
    // launch's first answer tells that it was lost.
    std::string lost_page_;
    // The way out of the running launch's Chromium; stopped by the reset.
    std::unique_ptr<BrowserProxy> proxy_;
    common::CancellationScope tasks_;
};

} // namespace quorv_ai_agent_vyn::mcp_os::browser
