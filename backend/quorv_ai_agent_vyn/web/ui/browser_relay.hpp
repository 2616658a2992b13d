// The relay of the workspace browsers' screencast frames and statuses to the
// tabs that watch them, and the table of those tabs' subscriptions.
//
// One relay per web application: its tables, its flush tasks and its view
// of the browser pool. The pool's callbacks hold it weakly, so a frame after
// the application is gone reaches nobody.
//
// Frames are coalesced per tab: one flush task per subscription sends the
// newest frame and takes the next newest when its send is done; a frame is
// written once for all its tabs. Statuses go to every subscribed tab, each
// one, in order.
//
// Each subscription entry records whether it holds one of the browser's
// counted screencast subscriptions; removing the entry (unsubscribe, a tab
// found disconnected, the tab's departure) gives back exactly what it
// holds, so a tab that is gone never keeps the screencast running.
//
// Loop-only: every member runs on the application's event loop.
#pragma once

#include <cstdint>
#include <filesystem>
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

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/control/forward.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/web/ui/forward.hpp"

namespace quorv_ai_agent_vyn::web {

/// The newest frame of one workspace's browser, as the browser gave it.
struct BrowserLastFrame {
    std::string url;
    std::string frame_b64;
    int viewport_w = 0;
    int viewport_h = 0;
};

class BrowserRelay : public std::enable_shared_from_this<BrowserRelay> {
public:
    /// What one tab's subscription to one workspace's browser holds.
    enum class Hold {
        None,
        /// Its screencast start is under way.
        Starting,
        /// One of the browser's screencast subscriptions.
        Counted,
    };
    struct Entry {
        /// The tab's session; expired: the tab is not connected.
        std::weak_ptr<UiSink> sink;
        std::shared_ptr<const WrittenMessage> pending;
        bool sending = false;
        Hold hold = Hold::None;
    };
    using EntryPtr = std::shared_ptr<Entry>;
    /// Sink id -> entry, in the order the tabs subscribed.
    using Subscribers = std::vector<std::pair<std::string, EntryPtr>>;

    BrowserRelay(boost::asio::any_io_executor executor, std::shared_ptr<mcp_os::browser::BrowserPool> pool);
    ~BrowserRelay();
    BrowserRelay(const BrowserRelay&) = delete;
    BrowserRelay& operator=(const BrowserRelay&) = delete;

    [[nodiscard]] mcp_os::browser::BrowserPool& pool() const noexcept { return *pool_; }
    /// The pool's two callbacks, holding this relay weakly.
    [[nodiscard]] mcp_os::browser::OnFrameFn frame_callback();
    [[nodiscard]] mcp_os::browser::OnStatusFn status_callback();

    /// Keeps the frame as its workspace's newest and hands one message,
    /// written once, to every subscribed tab; starts a flush for each tab
    /// not being sent to. Never waits.
    void on_browser_frame(std::string_view workspace_id, std::string url, std::string frame_b64, int vw, int vh);
    /// One "browser_status" to each subscribed tab in turn; a tab found
    /// disconnected loses its entry instead.
    boost::asio::awaitable<void> on_browser_status(std::string workspace_id, std::string status, std::string message);
    /// Sends the entry's pending frames until none is left.
    boost::asio::awaitable<void> flush_browser_frame(std::string workspace_id, std::string sink_id);

    [[nodiscard]] const Subscribers* subscribers(std::string_view workspace_id) const;
    [[nodiscard]] EntryPtr entry(std::string_view workspace_id, std::string_view sink_id) const;
    [[nodiscard]] const BrowserLastFrame* last_frame(std::string_view workspace_id) const;

    /// Puts a fresh entry for the tab in place (a present one keeps its
    /// place and what it holds); true when the tab has no subscription
    /// held or being started, so its screencast start falls to the caller,
    /// which is then marked Starting.
    bool subscribe(std::string_view workspace_id, const std::string& sink_id, std::weak_ptr<UiSink> sink);
    /// The end of a start that `subscribe` left to its caller: a success is
    /// held by the tab's entry, or given back at once when the entry went
    /// meanwhile; a failure leaves the entry holding nothing.
    boost::asio::awaitable<void> start_finished(std::string workspace_id, std::string sink_id, bool started);
    /// Removes the tab's entry and gives back what it held.
    boost::asio::awaitable<void> unsubscribe(std::string workspace_id, std::string sink_id);
    /// The tab's session was collected: every entry of it goes.
    boost::asio::awaitable<void> tab_departed(std::string sink_id);

    /// Flush tasks and releases still running.
    [[nodiscard]] std::size_t tasks_running() const noexcept { return tasks_.running(); }

private:
    // Takes the entry out of the table and gives back its subscription,
    // in the background (the caller cannot wait).
    void drop_entry(const std::string& workspace_id, const std::string& sink_id);
    boost::asio::awaitable<void> release(std::string workspace_id, Hold hold);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<mcp_os::browser::BrowserPool> pool_;
    std::map<std::string, Subscribers, std::less<>> subs_;
    std::map<std::string, BrowserLastFrame, std::less<>> last_;
    common::CancellationScope tasks_;
};

/// The workspace a browser command targets: the command's "workspace_id"
/// (trimmed; a falsy value counts as none), else the tab's effective view,
/// else (no tab) the hub's focus; "" when none is known.
[[nodiscard]] std::string browser_viewing_id(const control::WorkspaceHub& hub, const control::UiClient* client,
                                             const boost::json::object& msg);
/// The root of the enabled workspace `workspace_id`, else none.
[[nodiscard]] std::optional<std::filesystem::path> browser_root(std::string_view workspace_id);

} // namespace quorv_ai_agent_vyn::web
