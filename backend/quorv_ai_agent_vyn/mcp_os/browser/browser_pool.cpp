// The pool's map, its closes, the idle watcher and the stale-profile sweep.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_log.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The root as the browsers hold it: absolute, links resolved as far as the
// path exists.
std::string root_key(const fs::path& root) { return profile_dir_for_root(root).parent_path().parent_path().string(); }

// A profile the sweep has judged too old. Its root is in root_key form, so it compares directly
// with the roots of open browsers, and its age is in seconds.
struct Stale {
    std::string shown;
    std::string root;
    double age = 0;
};

// A registry path made a root: trimmed, a leading "~" taken under the home
// directory, resolved; none when empty or not absolute.
std::optional<fs::path> row_root(const std::optional<std::string>& path)
{
    if (!path)
        return std::nullopt;
    std::string text = common::strip(*path);
    if (text.empty())
        return std::nullopt;
    if (text == "~" || text.starts_with("~/")) {
        try {
            // A bare "~" has size 1, so substr(1) leaves nothing and the home directory itself is
            // the result; "~/work" drops two characters and appends "work". A form such as "~bob"
            // is not expanded and falls out at the absolute check below.
            text = (paths::home_dir() / text.substr(text.size() > 1 ? 2 : 1)).string();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    fs::path root(text);
    if (!root.is_absolute())
        return std::nullopt;
    std::error_code ec;
    // The weak form accepts a path whose last parts no longer exist, so a row for a deleted
    // directory still yields a root. The error code turns a failed lookup into "none" instead of
    // an exception.
    fs::path resolved = fs::weakly_canonical(root, ec);
    if (ec)
        return std::nullopt;
    return resolved;
}

} // namespace

// The pool must be owned by a shared_ptr from the start, because its coroutines call
// shared_from_this and the watcher holds a weak_ptr to it.
std::shared_ptr<BrowserPool> BrowserPool::create(BrowserPoolOptions options)
{
    return std::shared_ptr<BrowserPool>(new BrowserPool(std::move(options)));
}

const std::shared_ptr<BrowserPool>& BrowserPool::get_instance()
{
    // Never destroyed: its watcher may sleep on a loop that is gone by the
    // time static objects end.
    static const auto* instance = new std::shared_ptr<BrowserPool>(create({}));
    return *instance;
}

BrowserPool::BrowserPool(BrowserPoolOptions options) { configure(std::move(options)); }

BrowserPool::~BrowserPool()
{
    // The watcher holds only a weak reference while it sleeps, so the pool can be destroyed with
    // that sleep still pending; the cancel ends it.
    watcher_.cancel();
    tasks_.cancel();
}

// Applies to browsers made afterwards: open ones keep the settings they were built with, and a
// running watcher keeps its clock and period. The old key is dropped first, so options lacking
// credentials or workers leave the pool with no key.
void BrowserPool::configure(BrowserPoolOptions options)
{
    options_ = std::move(options);
    key_.reset();
    if (options_.credentials && options_.workers)
        key_ = std::make_shared<SnapshotKey>(options_.credentials, *options_.workers,
                                             options_.key_owner.empty() ? SnapshotKey::default_owner()
                                                                        : options_.key_owner);
}

void BrowserPool::set_callbacks(OnFrameFn on_frame, OnStatusFn on_status)
{
    on_frame_ = std::move(on_frame);
    on_status_ = std::move(on_status);
    for (auto& [id, browser] : browsers_)
        browser->set_callbacks(on_frame_, on_status_);
}

// Returns the open browser for the id or makes one. The id is checked before and after taking the
// lock, since another call may add the same workspace while this one waits.
asio::awaitable<std::shared_ptr<WorkspaceBrowser>> BrowserPool::get(std::string workspace_id, fs::path workspace_root)
{
    auto self = shared_from_this();
    const std::string id = common::strip(workspace_id);
    if (id.empty())
        throw std::invalid_argument("workspace_id required");
    const std::string root = root_key(workspace_root);
    for (;;) {
        if (auto existing = get_existing(id))
            co_return existing;
        // No browser starts on a profile that is being removed.
        if (auto it = busy_.find(root); it != busy_.end()) {
            // The event is copied out because the last RootBusy erases the map entry before
            // setting it, which would leave the iterator dangling. The wait happens without the
            // lock, so other workspaces can go on, and the loop then starts over because the root
            // may be busy again.
            auto done = it->second.done;
            co_await done->wait();
            continue;
        }
        auto guard = co_await lock_.lock();
        if (auto existing = get_existing(id))
            co_return existing;
        if (busy_.contains(root))
            continue;
        BrowserSettings settings = options_.browser;
        settings.workers = options_.workers;
        settings.snapshot_key = key_;
        // No co_await lies between the checks under the lock and the insertion below, so what they
        // found still holds when the browser is added.
        auto browser = std::make_shared<WorkspaceBrowser>(options_.executor, id, workspace_root, on_frame_, on_status_,
                                                          std::move(settings));
        browsers_.emplace_back(id, browser);
        ensure_idle_watcher();
        probe_secret_service();
        co_return browser;
    }
}

// Scans the list without locking or suspending, which is why get can call it both before and while
// it holds the lock.
std::shared_ptr<WorkspaceBrowser> BrowserPool::get_existing(std::string_view workspace_id) const
{
    const std::string id = common::strip(workspace_id);
    for (const auto& [key, browser] : browsers_)
        if (key == id)
            return browser;
    return nullptr;
}

std::optional<PoolWorkspaceRow> BrowserPool::workspace_row(std::string_view id) const
{
    if (!options_.get_workspace)
        return std::nullopt;
    return options_.get_workspace(id);
}

// Without workers the job runs inline and blocks the loop until it ends. Either way the job is
// finished when this returns normally, which gc_profiles relies on: its job writes to the caller's
// locals by reference.
asio::awaitable<void> BrowserPool::run_blocking(std::function<void()> job)
{
    if (options_.workers)
        co_await common::run_on_pool(*options_.workers, std::move(job));
    else
        job();
}

asio::awaitable<void> BrowserPool::close(std::string workspace_id, bool wipe_profile)
{
    auto self = shared_from_this();
    const std::string id = common::strip(workspace_id);
    std::shared_ptr<WorkspaceBrowser> browser;
    {
        auto guard = co_await lock_.lock();
        for (auto it = browsers_.begin(); it != browsers_.end(); ++it) {
            if (it->first == id) {
                browser = std::move(it->second);
                browsers_.erase(it);
                break;
            }
        }
    }
    // An id that is unknown or already closed is not an error. Taking the browser off the list
    // first means that two overlapping closes cannot both act on it.
    if (!browser)
        co_return;
    // The workspace's next browser waits for this one's Chromium to let go
    // of the profile (and for the profile's removal).
    RootBusy busy(*this, root_key(browser->workspace_root));
    // If this throws, the error reaches the caller, but the browser is already off the list and
    // the RootBusy destructor still frees the root.
    co_await browser->close(wipe_profile);
}

asio::awaitable<void> BrowserPool::close_all()
{
    auto self = shared_from_this();
    std::vector<std::pair<std::string, std::shared_ptr<WorkspaceBrowser>>> all;
    std::vector<std::unique_ptr<RootBusy>> busy;
    {
        auto guard = co_await lock_.lock();
        // The whole list is taken in one step and every root is marked busy under the same lock,
        // before the first close begins. A get arriving midway therefore waits for its own root
        // instead of starting beside the old browser.
        all.swap(browsers_);
        for (const auto& entry : all)
            busy.push_back(std::make_unique<RootBusy>(*this, root_key(entry.second->workspace_root)));
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& id = all[i].first;
        auto b = all[i].second;
        if (auto failure = co_await common::caught(b->close(false))) {
            browser_log()->warn("browser[{}]: close failed: {}", id, common::error_text(failure));
            // The reset absorbs its own failures: no Chromium outlives the
            // backend.
            (void)co_await common::caught(b->hard_reset());
        }
        // Each root is freed as soon as its browser is done, not after the last one. If two
        // browsers share a root, its count goes from 2 to 1 here and waiters wake only at the
        // second release.
        busy[i].reset();
    }
}

// The job owns a copy of the path, and the busy mark spans the whole removal. RootBusy refers to
// the pool, so callers hold a shared_ptr to it across this call.
asio::awaitable<void> BrowserPool::remove_profile(fs::path root)
{
    RootBusy busy(*this, root_key(root));
    co_await run_blocking([root] { wipe_profile_dir(root); });
}

// Marks can overlap on one root: the first creates the event, later ones only raise the count, and
// all waiters share that one event.
BrowserPool::RootBusy::RootBusy(BrowserPool& pool, std::string root) : pool_(pool), root_(std::move(root))
{
    Busy& busy = pool_.busy_[root_];
    if (!busy.done)
        busy.done = std::make_shared<common::AsyncEvent>();
    ++busy.count;
}

BrowserPool::RootBusy::~RootBusy()
{
    auto it = pool_.busy_.find(root_);
    if (it == pool_.busy_.end() || --it->second.count > 0)
        return;
    // The entry is erased before the event is set, so a woken get finds no busy mark left by this
    // holder.
    auto done = std::move(it->second.done);
    pool_.busy_.erase(it);
    done->set();
}

// Does nothing, without an error, when the path is empty or a browser under any id is open on the
// same resolved root.
asio::awaitable<void> BrowserPool::wipe_profile(fs::path workspace_root)
{
    auto self = shared_from_this();
    if (workspace_root.empty())
        co_return;
    const std::string key = root_key(workspace_root);
    for (const auto& [id, browser] : browsers_)
        if (root_key(browser->workspace_root) == key)
            co_return;
    co_await remove_profile(std::move(workspace_root));
}

void BrowserPool::ensure_idle_watcher()
{
    // get calls this for each new browser, and the running check keeps it to one watcher. Without
    // an executor there is no watcher, so idle browsers stay open until closed explicitly.
    if (watcher_.running() > 0 || !options_.executor)
        return;
    watcher_.spawn(options_.executor, idle_loop(weak_from_this(), *options_.browser.clock, options_.sweep_period),
                   "browser idle watcher");
}

asio::awaitable<void> BrowserPool::idle_loop(std::weak_ptr<BrowserPool> weak, common::Clock& clock,
                                             std::chrono::steady_clock::duration period)
{
    for (;;) {
        co_await clock.sleep_for(period);
        // The strong reference lives for one pass and is dropped before the next sleep, so the
        // watcher never keeps an unused pool alive for a whole period.
        auto pool = weak.lock();
        if (!pool)
            co_return;
        // Both steps share one catch: if close_idle throws, gc_profiles is skipped for this pass,
        // and the loop tries both again after the next period.
        auto failure = co_await common::caught([](std::shared_ptr<BrowserPool> p) -> asio::awaitable<void> {
            co_await p->close_idle();
            co_await p->gc_profiles();
        }(pool));
        if (failure)
            browser_log()->debug("browser idle sweep failed: {}", common::error_text(failure));
    }
}

asio::awaitable<void> BrowserPool::close_idle()
{
    auto self = shared_from_this();
    // Ids are collected first and closed afterwards, because close takes the lock itself and
    // erases from the list being walked here. A browser with screencast subscribers is kept
    // however long it has been idle.
    std::vector<std::string> idle;
    {
        auto guard = co_await lock_.lock();
        for (const auto& [id, browser] : browsers_)
            if (!browser->has_screencast_subscribers() && browser->idle_seconds() >= IDLE_SECONDS)
                idle.push_back(id);
    }
    for (const std::string& id : idle) {
        browser_log()->info("browser[{}]: closing idle context (idle >= {}s)", id, static_cast<int>(IDLE_SECONDS));
        co_await close(id, false);
    }
}

// Considers only roots listed in the registry, and does nothing when no listing function is set.
// Candidates are gathered off the loop and removed back on it, one at a time.
asio::awaitable<void> BrowserPool::gc_profiles(double max_age_s)
{
    auto self = shared_from_this();
    if (!options_.list_workspaces)
        co_return;
    const std::vector<PoolWorkspaceRow> rows = options_.list_workspaces();
    std::vector<std::string> live;
    // The live roots are copied here because the job may run on a worker thread, where reading
    // browsers_ would race with the loop.
    for (const auto& [id, browser] : browsers_)
        live.push_back(root_key(browser->workspace_root));
    const double now = options_.browser.clock->wall_seconds();
    // The status reads run off the loop: a registry of many workspaces on a
    // slow disk would stall every tab.
    std::vector<Stale> stale;
    co_await run_blocking([&rows, &live, &stale, now, max_age_s] {
        for (const PoolWorkspaceRow& row : rows) {
            const std::optional<fs::path> root = row_root(row.path);
            if (!root)
                continue;
            const std::string key = root_key(*root);
            if (std::find(live.begin(), live.end(), key) != live.end())
                continue;
            const std::optional<double> mtime = profile_dir_mtime(*root);
            if (!mtime)
                continue;
            // With a limit of 604800 seconds, a profile last changed 691200 seconds ago is stale
            // and logged as 8d; an age exactly at the limit counts as stale too.
            const double age = now - *mtime;
            if (age < max_age_s)
                continue;
            std::string shown = common::strip(row.id);
            if (shown.empty())
                shown = root->filename().string();
            stale.push_back({std::move(shown), key, age});
        }
    });
    for (const Stale& s : stale) {
        // A browser made for the root while the status reads ran keeps it.
        bool now_live = false;
        // This is repeated for every entry, since removing an earlier profile also suspends and
        // gives get time to open a browser on a later one.
        for (const auto& [id, browser] : browsers_)
            now_live = now_live || root_key(browser->workspace_root) == s.root;
        if (now_live)
            continue;
        browser_log()->info("browser: wiping stale profile for {} (age {:.0f}d)", s.shown, s.age / 86400.0);
        co_await remove_profile(s.root);
    }
}

void BrowserPool::probe_secret_service()
{
    if (probed_ || !options_.secret_service_probe || !options_.executor)
        return;
    // Set before the task is spawned, so later browsers do not probe again. While the probe or the
    // executor is absent the flag stays false, and a later configure can still enable it.
    probed_ = true;
    tasks_.spawn(
        options_.executor,
        [](std::weak_ptr<BrowserPool> weak, std::function<bool()> probe) -> asio::awaitable<void> {
            // The pool and the probe come in as parameters, which the coroutine frame keeps;
            // captures would die with the temporary lambda once spawn returns. The answer only
            // decides whether the warning is logged.
            bool answers = true;
            {
                auto pool = weak.lock();
                if (!pool)
                    co_return;
                if (pool->options_.workers) {
                    auto job = [probe] { return probe(); };
                    answers = co_await common::run_on_pool(*pool->options_.workers, std::move(job));
                } else {
                    answers = probe();
                }
            }
            if (!answers)
                browser_log()->warn("browser: no Secret Service answers; Chromium keeps the site logins of every "
                                 "workspace under its built-in fallback key");
        }(weak_from_this(), options_.secret_service_probe),
        "browser secret service probe");
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
