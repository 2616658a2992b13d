// The workspace hub's background boot of the enabled workspaces, its start,
// stop and reset, the mode swaps of the sessions, and the conversion of old
// transcripts of the enabled local workspaces.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/remote_workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using hub_detail::is_local_row;

// How one workspace's start in a load ended.
struct StartOutcome {
    bool done = false;
    /// The load stopped waiting: whatever the start built is to be stopped.
    bool abandoned = false;
    bool cancelled = false;
    std::optional<std::string> error;
};

} // namespace

// --- Background boot of the enabled workspaces -------------------------------------------------------

void WorkspaceHub::ensure_bootstrap_task()
{
    if (common::is_running(bootstrap_task_)) return;
    const std::uint64_t run = ++bootstrap_runs_;
    bootstrap_task_ = common::BackgroundTask::start(executor_, run_bootstrap(run), "workspace bootstrap");
}

asio::awaitable<void> WorkspaceHub::run_bootstrap(std::uint64_t run)
{
    auto self = shared_from_this();
    // A reset may have cancelled this run and started a new one.
    const ClearOwnHandle clear{bootstrap_task_, bootstrap_runs_, run};
    // Until the signed-in tabs are taken below, a sign-in that delivers its
    // auth_ok leaves the tab's paint to this boot (see complete_parked).
    struct EndLoading {
        WorkspaceHub& hub;
        std::uint64_t run;
        ~EndLoading()
        {
            if (hub.bootstrap_runs_ == run) hub.bootstrap_loading_ = false;
        }
    } end_loading{*this, run};
    bootstrap_loading_ = true;
    std::optional<std::string> failure;
    try {
        co_await load_enabled_sessions();
        {
            auto guard = co_await lock_.lock();
            started_ = true;
            hub_detail::hub_logger()->info("Plimo multi-workspace ready — sessions={} focused={}", sessions_.size(), focused_id());
        }
        ensure_legacy_migration_task();
        co_await paint_tabs_after_boot();
        co_await emit_workspaces();
    } catch (...) {
        auto error = std::current_exception();
        if (common::is_cancellation(error)) throw;
        failure = common::error_text(error);
    }
    if (!failure) co_return;
    hub_detail::hub_logger()->error("background bootstrap failed: {}", *failure);
    error_ = *failure;
    // A tab whose sign-in left its paint to this boot still gets one.
    if (bootstrap_loading_) {
        const auto painted = co_await common::failure_of(paint_tabs_after_boot());
        if (painted) hub_detail::hub_logger()->debug("post-bootstrap refresh failed: {}", *painted);
    }
    try {
        co_await broadcast(json::object{{"type", "error"}, {"message", *failure}, {"recoverable", true}});
    } catch (...) {
        if (common::is_cancellation(std::current_exception())) throw;
    }
}

asio::awaitable<void> WorkspaceHub::paint_tabs_after_boot()
{
    auto self = shared_from_this();
    // Every signed-in tab gets its workspace painted without a reload, one
    // after the other; one tab's failure does not stop the others. A tab
    // whose auth_ok is still on its way is painted after it by the sign-in
    // or the stream's start that delivers it (the sign-in sees the hub
    // started and no boot loading), not here too; a tab whose last paint
    // (its sign-in's or its stream's, one under way included) already shows
    // what the loaded sessions would show is left as it is.
    std::vector<UiClientPtr> tabs;
    for (const auto& tab : clients_)
        if (!tab->auth_ok_pending && !tab->auth_ok_by_stream) tabs.push_back(tab);
    bootstrap_loading_ = false;
    for (const auto& tab : tabs) {
        if (!tab->authenticated || tab->auth_ok_pending || tab->auth_ok_by_stream) continue;
        std::optional<std::string> refresh_failure;
        try {
            (void)co_await refresh_client_ui_unless_shown(tab);
        } catch (...) {
            auto error = std::current_exception();
            if (common::is_cancellation(error)) throw;
            refresh_failure = common::error_text(error);
        }
        if (refresh_failure) hub_detail::hub_logger()->debug("post-bootstrap refresh failed: {}", *refresh_failure);
    }
}

asio::awaitable<void> WorkspaceHub::load_enabled_sessions()
{
    auto self = shared_from_this();
    const RegistryDocument doc = load_registry();
    std::vector<const WorkspaceRow*> enabled;
    for (const auto& row : doc.workspaces)
        if (row.enabled) enabled.push_back(&row);
    std::string focus_id = doc.focused_id;
    if (!focus_id.empty()) {
        bool listed = false;
        for (const auto* row : enabled) listed = listed || row->id == focus_id;
        if (!listed) focus_id = enabled.empty() ? std::string() : enabled.front()->id;
    }
    // An SSH workspace starts when it is added or focused, since its start
    // reaches the host; one that has a session already is rebuilt here when
    // the session no longer fits, as the local ones are.
    std::vector<std::pair<std::string, fs::path>> boot;
    for (const auto* row : enabled) {
        if (is_local_row(*row)) {
            boot.emplace_back(row->id, fs::path(row->path));
            continue;
        }
        for (const auto& [key, session] : sessions_)
            if (key == row->id && !session_fits(key, *session)) boot.emplace_back(row->id, fs::path(row->path));
    }
    broken_sessions_.clear();

    // A failed construction leaves no entry of its own behind (ensure_session
    // takes it away and stops the session), so nothing is left to clear here.
    // Every start runs as its own task; the load waits for each until the
    // common limit, then records the rest as timed out. A start past the
    // limit may be stuck in pool work that cannot be interrupted: it is left
    // to end on its own and its session is then stopped.
    struct Start {
        std::string id;
        std::shared_ptr<StartOutcome> outcome;
        common::TaskPtr task;
    };
    std::vector<Start> starts;
    for (const auto& [id, root] : boot) {
        auto outcome = std::make_shared<StartOutcome>();
        auto one = [](std::shared_ptr<WorkspaceHub> hub, std::string wid, fs::path where,
                      std::shared_ptr<StartOutcome> out) -> asio::awaitable<void> {
            std::shared_ptr<ChatController> session;
            try {
                session = co_await hub->ensure_session(wid, std::move(where));
            } catch (...) {
                auto error = std::current_exception();
                if (common::is_cancellation(error))
                    out->cancelled = true;
                else
                    out->error = common::error_text(error);
            }
            out->done = true;
            if (out->abandoned && session) co_await hub->discard_session(common::strip(wid), session);
        };
        auto task = common::BackgroundTask::start(executor_, one(self, id, root, outcome), "workspace start");
        starts.push_back(Start{id, std::move(outcome), std::move(task)});
    }
    const auto deadline = std::chrono::steady_clock::now() + start_limit_;
    // A cancelled load (a reset) gives up its starts: each one still running
    // is cancelled and stops whatever it built.
    struct AbandonOnExit {
        std::vector<Start>& starts;
        bool waited = false;
        ~AbandonOnExit()
        {
            if (waited) return;
            for (auto& start : starts) {
                if (start.outcome->done) continue;
                start.outcome->abandoned = true;
                start.task->cancel();
            }
        }
    } abandon_on_exit{starts};
    for (auto& start : starts) {
        const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        if (!start.outcome->done) {
            try {
                co_await common::with_timeout(start.task->wait(), left, "workspace start");
            } catch (const common::TimeoutError&) {
            }
        }
        if (!start.outcome->done) {
            start.outcome->abandoned = true;
            start.outcome->error = "workspace start timed out";
        }
        if (start.outcome->cancelled || !start.outcome->error) continue;
        broken_sessions_.emplace_back(start.id, *start.outcome->error);
        hub_detail::hub_logger()->error("workspace {} failed to start, isolating: {}", start.id, *start.outcome->error);
    }
    abandon_on_exit.waited = true;
    // A start abandoned above may still hold its entry: the load drops it.
    for (const auto& start : starts)
        if (start.outcome->abandoned) erase_session(start.id);

    bool focus_live = false;
    for (const auto& [key, session] : sessions_) focus_live = focus_live || (!focus_id.empty() && key == focus_id);
    if (focus_live) {
        co_await focus(focus_id, false);
    } else if (!sessions_.empty()) {
        const std::string first = sessions_.front().first;
        co_await focus(first, true);
    }
}

// --- Start, stop, reset and mode swaps -------------------------------------------------------------

asio::awaitable<void> WorkspaceHub::ensure_started()
{
    auto self = shared_from_this();
    if (started_) {
        if (auto session = focused_session()) co_await session->ensure_started();
        co_return;
    }
    auto guard = co_await lock_.lock();
    if (started_) co_return;
    std::optional<std::string> failure;
    std::exception_ptr error;
    try {
        error_.reset();
        co_await load_enabled_sessions();
        started_ = true;
        hub_detail::hub_logger()->info("Plimo multi-workspace ready — sessions={} focused={}", sessions_.size(), focused_id());
    } catch (...) {
        error = std::current_exception();
        if (common::is_cancellation(error)) throw;
    }
    if (!error) co_return;
    hub_detail::hub_logger()->error("workspace hub bootstrap failed: {}", common::error_text(error));
    error_ = common::error_text(error);
    started_ = false;
    std::rethrow_exception(error);
}

asio::awaitable<void> WorkspaceHub::stop_background()
{
    auto self = shared_from_this();
    const SessionList sessions = sessions_;
    for (const auto& [id, session] : sessions) co_await session->stop_background();
}

asio::awaitable<void> WorkspaceHub::teardown_sessions_locked()
{
    co_await stop_background();
    const SessionList sessions = sessions_;
    for (const auto& [id, session] : sessions) detach_session_emitter(session);
    sessions_.clear();
    set_focused_id("");
    for (const auto& [id, session] : sessions) {
        try {
            co_await session->stop_background();
        } catch (...) {
            if (common::is_cancellation(std::current_exception())) throw;
        }
    }
}

asio::awaitable<void> WorkspaceHub::reset_for_retry()
{
    auto self = shared_from_this();
    {
        auto guard = co_await lock_.lock();
        // The running boot is cancelled and waited for before the teardown,
        // so no start of it adds a session after the sessions were cleared
        // (a start that is stuck in pool work stops its own session when it
        // ends).
        if (common::is_running(bootstrap_task_)) {
            auto running = std::move(bootstrap_task_);
            running->cancel();
            co_await running->wait();
        }
        co_await teardown_sessions_locked();
        error_.reset();
        started_ = false;
        models_cache_.reset();
        if (models_task_) {
            models_task_->cancel();
            models_task_.reset();
        }
        const auto entries = pool_;
        for (const auto& [key, entry] : entries) {
            if (!entry.shared) continue;
            try {
                co_await entry.shared->close();
            } catch (...) {
                auto error = std::current_exception();
                if (common::is_cancellation(error)) throw;
                hub_detail::hub_logger()->warn("shared tunnel close on retry failed: {}", common::error_text(error));
            }
        }
        pool_.clear();
        shared_.reset();
        active_tunnel_key_.clear();
        if (common::is_running(bootstrap_task_)) {
            bootstrap_task_->cancel();
            bootstrap_task_.reset();
        }
        for (const auto& client : clients_) {
            client->authenticated = false;
            client->tunnel_key.clear();
            client->router_url.clear();
        }
    }
    const auto everyone = clients_;
    for (const auto& client : everyone)
        co_await emit_to_client(client, json::object{{"type", "auth_required"}, {"needs_auth", true}});
}

asio::awaitable<void> WorkspaceHub::upgrade_sessions()
{
    co_await load_enabled_sessions();
}

asio::awaitable<void> WorkspaceHub::downgrade_sessions_locked()
{
    co_await load_enabled_sessions();
}

// --- Conversion of old transcripts ------------------------------------------------------------------

std::vector<fs::path> WorkspaceHub::legacy_migration_roots() const
{
    std::vector<fs::path> roots;
    RegistryDocument doc;
    try {
        doc = load_registry();
    } catch (...) {
        return roots;
    }
    for (const auto& row : doc.workspaces) {
        if (!row.enabled || !is_local_row(row)) continue;
        const std::string path = common::strip(row.path);
        if (path.empty()) continue;
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(fs::absolute(expand_user(fs::path(path)), ec), ec);
        if (ec || !fs::is_directory(resolved, ec) || ec) continue;
        if (migrated_roots_.contains(resolved.string())) continue;
        roots.push_back(std::move(resolved));
    }
    return roots;
}

void WorkspaceHub::ensure_legacy_migration_task()
{
    if (common::is_running(migration_task_)) return;
    auto roots = legacy_migration_roots();
    if (roots.empty()) return;
    migration_task_ = common::BackgroundTask::start(executor_, run_legacy_migration(std::move(roots)),
                                                    "legacy transcript migration");
}

asio::awaitable<void> WorkspaceHub::run_legacy_migration(std::vector<fs::path> roots)
{
    auto self = shared_from_this();
    struct ClearOwnHandle {
        WorkspaceHub& hub;
        ~ClearOwnHandle() { hub.migration_task_.reset(); }
    } clear{*this};
    std::optional<std::string> failure;
    try {
        for (const auto& root : roots) {
            std::optional<MigrationReport> report;
            std::optional<std::string> root_failure;
            try {
                auto convert = [root] { return migrate_all_local_chats_v2(MetaRoot(root)); };
                report = co_await common::run_on_pool(*workers_, std::move(convert));
            } catch (...) {
                auto error = std::current_exception();
                if (common::is_cancellation(error)) throw;
                root_failure = common::error_text(error);
            }
            if (root_failure) {
                hub_detail::hub_logger()->warn("legacy migration failed for {}: {}", root.string(), *root_failure);
                continue;
            }
            migrated_roots_.insert(root.string());
            if (report->migrated != 0)
                hub_detail::hub_logger()->info("legacy transcript migration: {} migrated={} already_v2={} skipped={} errors={}",
                               root.string(), report->migrated, report->already_v2, report->skipped,
                               report->errors);
        }
    } catch (...) {
        auto error = std::current_exception();
        if (common::is_cancellation(error)) throw;
        failure = common::error_text(error);
    }
    if (failure) {
        hub_detail::hub_logger()->error("background legacy migration failed: {}", *failure);
        error_ = *failure;
    }
}

} // namespace quorv_ai_agent_vyn::control
