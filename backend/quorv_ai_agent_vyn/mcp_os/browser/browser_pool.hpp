// The browser pool: the one owner of the workspace browsers of the process.
// It creates a workspace's browser on first use (launching nothing), hands
// every browser the UI's frame and status callbacks, closes browsers when a
// workspace is disabled, when they have been idle for twenty minutes and at
// shutdown, and removes the profiles of registered workspaces that have not
// changed for two weeks.
//
// Loop-only: every member runs on the pool's event loop. The pool lock
// guards the map alone and is never held together with a browser's page
// lock; the file-system work of the sweep runs on the worker pool.
#pragma once

#include <chrono>
#include <cstddef>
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

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

/// What the pool reads of a workspace registry row.
struct PoolWorkspaceRow {
    std::string id;
    /// The workspace root on this machine; none when the row has none.
    std::optional<std::string> path;
};

inline constexpr double STALE_PROFILE_SECONDS = 1209600; // 14 days

struct BrowserPoolOptions {
    boost::asio::any_io_executor executor;
    /// The sweep's stat and removal work, the key look-ups. Null: in place.
    common::WorkerPool* workers = nullptr;
    /// Where the snapshot key lives; null: no login snapshot is kept.
    std::shared_ptr<common::CredentialStore> credentials;
    /// The key's owner path in the store; empty: SnapshotKey::default_owner().
    std::filesystem::path key_owner;
    /// The registry, which lives above this library.
    std::function<std::optional<PoolWorkspaceRow>(std::string_view id)> get_workspace;
    std::function<std::vector<PoolWorkspaceRow>()> list_workspaces;
    /// Run on the worker pool once, at the first browser: true when a
    /// Secret Service answers. False gives one warning line.
    std::function<bool()> secret_service_probe;
    /// What every browser is made with (its clock and waits).
    BrowserSettings browser;
    std::chrono::steady_clock::duration sweep_period = std::chrono::seconds(60);
};

class BrowserPool : public std::enable_shared_from_this<BrowserPool> {
public:
    [[nodiscard]] static std::shared_ptr<BrowserPool> create(BrowserPoolOptions options);
    /// The process's pool, made on first use; create_app configures it.
    [[nodiscard]] static const std::shared_ptr<BrowserPool>& get_instance();
    /// Sets the executor, the store and the lookups; before any browser.
    void configure(BrowserPoolOptions options);
    ~BrowserPool();
    BrowserPool(const BrowserPool&) = delete;
    BrowserPool& operator=(const BrowserPool&) = delete;

    /// Both callbacks are replaced (an omitted one clears), on the pool and
    /// on every browser it keeps.
    void set_callbacks(OnFrameFn on_frame = {}, OnStatusFn on_status = {});
    /// The workspace's browser, made (not launched) on first use; a blank id
    /// throws std::invalid_argument("workspace_id required"). Waits while the
    /// root's browser is closing or its profile is being removed.
    boost::asio::awaitable<std::shared_ptr<WorkspaceBrowser>> get(std::string workspace_id,
                                                                  std::filesystem::path workspace_root);
    [[nodiscard]] std::shared_ptr<WorkspaceBrowser> get_existing(std::string_view workspace_id) const;
    /// Takes the id's browser out of the map and closes it; an unknown id
    /// does nothing, whatever `wipe_profile` says.
    boost::asio::awaitable<void> close(std::string workspace_id, bool wipe_profile = false);
    /// Closes every browser, each failure logged and the rest still closed.
    boost::asio::awaitable<void> close_all();
    /// Removes the profile below `workspace_root` of a workspace whose
    /// browser is not open (a disabled workspace).
    boost::asio::awaitable<void> wipe_profile(std::filesystem::path workspace_root);
    /// The registry row of `id`, for the tool handlers.
    [[nodiscard]] std::optional<PoolWorkspaceRow> workspace_row(std::string_view id) const;

    // The sweep, public for the tests.
    boost::asio::awaitable<void> close_idle();
    boost::asio::awaitable<void> gc_profiles(double max_age_s = STALE_PROFILE_SECONDS);
    [[nodiscard]] bool idle_watcher_running() const noexcept { return watcher_.running() > 0; }
    [[nodiscard]] std::size_t size() const noexcept { return browsers_.size(); }

private:
    explicit BrowserPool(BrowserPoolOptions options);
    void ensure_idle_watcher();
    static boost::asio::awaitable<void> idle_loop(std::weak_ptr<BrowserPool> weak, common::Clock& clock,
                                                  std::chrono::steady_clock::duration period);
    boost::asio::awaitable<void> run_blocking(std::function<void()> job);
    boost::asio::awaitable<void> remove_profile(std::filesystem::path root);
    void probe_secret_service();

    BrowserPoolOptions options_;
    std::shared_ptr<SnapshotKey> key_;
    std::vector<std::pair<std::string, std::shared_ptr<WorkspaceBrowser>>> browsers_;
    common::AsyncMutex lock_;
    OnFrameFn on_frame_;
    OnStatusFn on_status_;
    // Resolved roots whose browser is closing or whose profile is being
    // removed: `get` for them waits until the event is set.
    struct Busy {
        int count = 0;
        std::shared_ptr<common::AsyncEvent> done;
    };
    std::map<std::string, Busy, std::less<>> busy_;
    class RootBusy {
    public:
        RootBusy(BrowserPool& pool, std::string root);
        ~RootBusy();
        RootBusy(const RootBusy&) = delete;
        RootBusy& operator=(const RootBusy&) = delete;

    private:
        BrowserPool& pool_;
        std::string root_;
    };
    bool probed_ = false;
    common::CancellationScope watcher_;
    common::CancellationScope tasks_;
};

} // namespace quorv_ai_agent_vyn::mcp_os::browser
