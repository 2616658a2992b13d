// The workspace hub's sessions: construction of one workspace's session, the
// focus step, the workspace list message, the background boot of the enabled
// local workspaces, the conversion of old transcripts, and the sync of the
// tab's workspace list.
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
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/remote_workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/paths.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::optional<WorkspaceRow> row_or_none(std::string_view workspace_id) noexcept
{
    try {
        return get_workspace(workspace_id);
    } catch (...) {
        return std::nullopt;
    }
}

std::string text_of(const std::optional<json::value>& v)
{
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool is_local_row(const WorkspaceRow& row)
{
    return common::strip(row.type) != "ssh";
}

// How one workspace's start in a load ended.
struct StartOutcome {
    bool done = false;
    /// The load stopped waiting: whatever the start built is to be stopped.
    bool abandoned = false;
    bool cancelled = false;
    std::optional<std::string> error;
};

} // namespace

// --- Construction ---------------------------------------------------------------------------

std::shared_ptr<ChatController> WorkspaceHub::erase_session(std::string_view workspace_id,
                                                            const std::shared_ptr<ChatController>& session)
{
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->first != workspace_id) continue;
        if (session && it->second != session) return nullptr;
        auto removed = std::move(it->second);
        sessions_.erase(it);
        detach_session_emitter(removed);
        return removed;
    }
    return nullptr;
}

asio::awaitable<void> WorkspaceHub::discard_session(std::string workspace_id, std::shared_ptr<ChatController> session)
{
    erase_session(workspace_id, session);
    detach_session_emitter(session);
    try {
        co_await session->stop_background();
    } catch (...) {
        if (common::is_cancellation(std::current_exception())) throw;
    }
}

void WorkspaceHub::drop_broken(std::string_view workspace_id)
{
    std::erase_if(broken_sessions_, [&](const auto& entry) { return entry.first == workspace_id; });
}

asio::awaitable<void> WorkspaceHub::list_failed_start(std::string workspace_id, std::exception_ptr failure)
{
    drop_broken(workspace_id);
    broken_sessions_.emplace_back(workspace_id, common::error_text(failure));
    co_await emit_workspaces();
}

bool WorkspaceHub::session_fits(std::string_view workspace_id, const ChatController& session) const
{
    if (session.is_local_mode() != (shared_ == nullptr)) return false;
    const MetaStorePtr store = session.built_store();
    const bool on_host = dynamic_cast<const RemoteMetaStore*>(store.get()) != nullptr;
    const auto row = row_or_none(common::strip_view(workspace_id));
    return on_host == (row && row->is_ssh());
}

asio::awaitable<std::shared_ptr<ChatController>> WorkspaceHub::ensure_session(std::string workspace_id, fs::path root)
{
    auto self = shared_from_this();
    const std::string id(common::strip_view(workspace_id));

    // One construction per workspace at a time: a second call waits here and
    // then finds the first one's session.
    auto& slot = constructions_[id];
    if (!slot) slot = std::make_shared<Construction>();
    auto construction = slot;
    ++construction->users;
    struct Leave {
        WorkspaceHub& hub;
        std::string id;
        std::shared_ptr<Construction> construction;
        ~Leave()
        {
            if (--construction->users > 0) return;
            auto it = hub.constructions_.find(id);
            if (it != hub.constructions_.end() && it->second == construction) hub.constructions_.erase(it);
        }
    } leave{*this, id, construction};
    auto guard = co_await construction->mutex.lock();

    for (const auto& [key, stored] : sessions_) {
        if (key != id) continue;
        if (session_fits(id, *stored)) co_return stored;
        // Built for the other mode (signed in or out since), or on an SSH
        // workspace's stub: replace it. It is stopped before the stub's
        // files move to the host, so it writes none of them behind the move.
        auto old = stored;
        co_await discard_session(id, old);
        break;
    }

    const fs::path resolved = fs::weakly_canonical(fs::absolute(root));
    const auto row = row_or_none(id);
    MetaStorePtr store;
    if (row && row->is_ssh()) {
        auto host = mcp_os::SshHost::from_registry(to_json(*row));
        mcp_os::SshConnection connection(std::move(host));
        auto remote = std::make_shared<RemoteMetaStore>(std::move(connection), text_of(row->remote_path));
        auto migrate = [resolved, remote] { migrate_stub_chats_to_remote(resolved, *remote); };
        co_await common::run_on_pool(*workers_, std::move(migrate));
        store = std::move(remote);
    }

    // A local session keeps its state inside the workspace folder; one whose
    // folder is gone is not started, since starting it would make the folder
    // again, holding nothing but the control directory.
    if (!store) {
        std::error_code missing;
        if (!fs::is_directory(resolved, missing))
            throw std::runtime_error("workspace folder not found: " + resolved.string());
    }

    ChatControllerOptions options;
    options.router_url = router_url_;
    options.shared = shared_;
    options.root = resolved;
    options.workspace_registry_id = id;
    options.meta_store = std::move(store);
    options.executor = executor_;
    options.pool = workers_;
    options.clock = clock_;
    try {
        options.scan_record_dir = paths::cache_dir() / "transcript-scans";
    } catch (const paths::HomeDirError&) {
        // No cache folder: every first paint of a giant chat reads it whole.
    }
    auto session = ChatController::create(std::move(options));
    // Stored before the start, so lookups during the start find it.
    erase_session(id);
    sessions_.emplace_back(id, session);

    std::exception_ptr failure;
    try {
        co_await session->ensure_started();
        bool still_ours = false;
        for (const auto& [key, stored] : sessions_) still_ours = still_ours || (key == id && stored == session);
        if (!still_ours) throw std::runtime_error("workspace session removed during its start: " + id);

        const auto current = row_or_none(id);
        if (current && current->is_ssh()) {
            sync_stub_marker(expand_user(fs::path(current->path)), id);
        } else {
            session->start_fs_watcher();
            // What document saves killed in an earlier run left here.
            co_await common::run_on_pool(*workers_, [resolved] { mcp_os::remove_unfinished_saves(resolved); });
        }
        if (const auto& state = session->state()) {
            mcp_os::register_task_workspace(state->task_id, resolved);
            for (const auto& task_id : session->known_task_ids()) mcp_os::register_task_workspace(task_id, resolved);
        }
        reattach_session_emitters();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A session must not run unowned: whatever failed after it was built,
        // its entry goes and its background work stops (not on cancellation,
        // which leaves at once).
        if (common::is_cancellation(failure)) {
            erase_session(id, session);
            common::spawn(executor_, session->stop_background(), "stop cancelled workspace start");
            std::rethrow_exception(failure);
        }
        co_await discard_session(id, session);
        std::rethrow_exception(failure);
    }
    co_return session;
}

// --- Focus and the workspace list -----------------------------------------------------------------

asio::awaitable<void> WorkspaceHub::focus(std::string workspace_id, bool persist)
{
    auto self = shared_from_this();
    const std::string id(common::strip_view(workspace_id));
    std::shared_ptr<ChatController> session;
    for (const auto& [key, stored] : sessions_)
        if (key == id) session = stored;
    if (!session) throw std::invalid_argument("unknown workspace: " + id);
    if (id != focused_id()) ++ui_generation_;
    set_focused_id(id);
    if (!session->root()) throw std::logic_error("workspace session without a root: " + id);
    focus_workspace(*session->root());
    if (const auto& state = session->state()) {
        // A failure here leaves the focus and generation moved, the emitters
        // as they were and the registry unwritten.
        co_await session->bind_active_task_on_pool(state->task_id);
    }
    reattach_session_emitters();
    if (persist) {
        try {
            set_focused(id);
        } catch (const RegistryError& e) {
            if (!std::string_view(e.what()).starts_with("workspace not found or disabled: ")) throw;
        }
    }
    co_return;
}

json::object WorkspaceHub::workspaces_message() const
{
    json::object msg = public_snapshot();
    json::array statuses;
    for (const auto& [id, session] : sessions_) {
        const auto& state = session->state();
        statuses.push_back(json::object{{"id", id},
                                        {"busy", session->busy()},
                                        {"task_id", state ? state->task_id : std::string()},
                                        {"ready", session->ready()}});
    }
    for (const auto& [id, error] : broken_sessions_) {
        statuses.push_back(json::object{
            {"id", id}, {"busy", false}, {"task_id", ""}, {"ready", false}, {"broken", true}, {"error", error}});
    }
    msg["statuses"] = std::move(statuses);
    msg["ui_generation"] = ui_generation_;
    return tag(msg);
}

asio::awaitable<void> WorkspaceHub::emit_workspaces()
{
    auto msg = workspaces_message();
    co_await broadcast(std::move(msg));
}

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
    std::optional<std::string> failure;
    try {
        co_await load_enabled_sessions();
        {
            auto guard = co_await lock_.lock();
            started_ = true;
            logger()->info("Plimo multi-workspace ready — sessions={} focused={}", sessions_.size(), focused_id());
        }
        ensure_legacy_migration_task();
        // Every signed-in tab gets its workspace painted without a reload,
        // one after the other; one tab's failure does not stop the others.
        const auto tabs = clients_;
        for (const auto& tab : tabs) {
            if (!tab->authenticated) continue;
            std::optional<std::string> refresh_failure;
            try {
                co_await refresh_client_ui(tab, "full");
            } catch (...) {
                auto error = std::current_exception();
                if (common::is_cancellation(error)) throw;
                refresh_failure = common::error_text(error);
            }
            if (refresh_failure) logger()->debug("post-bootstrap refresh failed: {}", *refresh_failure);
        }
        co_await emit_workspaces();
    } catch (...) {
        auto error = std::current_exception();
        if (common::is_cancellation(error)) throw;
        failure = common::error_text(error);
    }
    if (!failure) co_return;
    logger()->error("background bootstrap failed: {}", *failure);
    error_ = *failure;
    try {
        co_await broadcast(json::object{{"type", "error"}, {"message", *failure}, {"recoverable", true}});
    } catch (...) {
        if (common::is_cancellation(std::current_exception())) throw;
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
        logger()->error("workspace {} failed to start, isolating: {}", start.id, *start.outcome->error);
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
        logger()->info("Plimo multi-workspace ready — sessions={} focused={}", sessions_.size(), focused_id());
    } catch (...) {
        error = std::current_exception();
        if (common::is_cancellation(error)) throw;
    }
    if (!error) co_return;
    logger()->error("workspace hub bootstrap failed: {}", common::error_text(error));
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
                logger()->warn("shared tunnel close on retry failed: {}", common::error_text(error));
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
                logger()->warn("legacy migration failed for {}: {}", root.string(), *root_failure);
                continue;
            }
            migrated_roots_.insert(root.string());
            if (report->migrated != 0)
                logger()->info("legacy transcript migration: {} migrated={} already_v2={} skipped={} errors={}",
                               root.string(), report->migrated, report->already_v2, report->skipped,
                               report->errors);
        }
    } catch (...) {
        auto error = std::current_exception();
        if (common::is_cancellation(error)) throw;
        failure = common::error_text(error);
    }
    if (failure) {
        logger()->error("background legacy migration failed: {}", *failure);
        error_ = *failure;
    }
}

// --- Sync of the tab's list --------------------------------------------------------------------------

asio::awaitable<void> WorkspaceHub::workspace_sync(json::array rows)
{
    auto self = shared_from_this();
    (void)sync_workspaces(rows);
    std::set<std::string> kept;
    for (const auto& row : load_registry().workspaces) kept.insert(row.id);

    const SessionList sessions = sessions_;
    for (const auto& [id, session] : sessions) {
        if (kept.contains(id)) continue;
        try {
            co_await session->stop_background();
            if (const auto& state = session->state()) {
                mcp_os::unregister_task_workspace(state->task_id);
                if (shared_) shared_->untrack_task(state->task_id);
            }
        } catch (...) {
            if (common::is_cancellation(std::current_exception())) throw;
        }
        erase_session(id);
        drop_broken(id);
    }
    if (!kept.contains(focused_id())) set_focused_id("");

    // A boot is due for an enabled local row without a session or a failure
    // record, and for any enabled row whose session no longer fits.
    const auto needs_boot = [this] {
        bool any_local = false;
        bool unstarted = false;
        for (const auto& row : load_registry().workspaces) {
            if (!row.enabled) continue;
            const bool local = is_local_row(row);
            any_local = any_local || local;
            bool known = false;
            for (const auto& [key, s] : sessions_) {
                if (key != row.id) continue;
                known = true;
                unstarted = unstarted || !session_fits(key, *s);
            }
            if (!local) continue;
            for (const auto& [key, e] : broken_sessions_) known = known || key == row.id;
            unstarted = unstarted || !known;
        }
        return std::pair{any_local, unstarted};
    };
    if (needs_boot().second) ensure_bootstrap_task();
    if (needs_boot().first) ensure_legacy_migration_task();
    co_await emit_workspaces();
}

asio::awaitable<void> WorkspaceHub::workspace_set_collapsed(bool collapsed)
{
    (void)set_collapsed(collapsed);
    co_await emit_workspaces();
}

} // namespace quorv_ai_agent_vyn::control
