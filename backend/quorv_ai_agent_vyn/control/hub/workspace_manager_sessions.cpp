// The workspace hub's sessions: construction of one workspace's session, the
// focus step, the workspace list message and the sync of the tab's
// workspace list. The background boot, the start, stop and reset and the
// conversion of old transcripts are in workspace_manager_boot.cpp.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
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

using hub_detail::is_local_row;

// What an SSH session's start reads of the host, one file at a time (the
// stub's identity copy's twin, the older layout's transcript, the
// preferences, and the saved chat's cursor, transcript, state and live-run
// snapshot), fetched by one command first, so that the start's reads inside
// a read scope are answered from it. Only reads; a failure leaves each read
// to ask the host as before.
void prefetch_session_start(const fs::path& stub, RemoteMetaStore& remote)
{
    std::vector<std::string> rels{"meta/" + std::string(WORKSPACE_ID_FILE), std::string(LEGACY_TRANSCRIPT_REL),
                                  std::string(prefs_rel())};
    try {
        const std::string task = common::strip(common::member_text(load_session_state(stub), "task_id"));
        if (!task.empty() && common::is_safe_id(task)) {
            rels.push_back(events_seq_rel(task));
            rels.push_back(transcript_rel(task));
            rels.push_back(task_state_rel(task));
            rels.push_back(live_run_rel(task));
        }
        remote.prefetch(rels, static_cast<std::int64_t>(REMOTE_READ_KEEP_FILE));
    } catch (const std::exception& e) {
        // The reads that follow meet the same failure and answer it.
        spdlog::debug("session start prefetch skipped: {}", e.what());
    }
}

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
        mcp_os::SshConnection connection(host);
        auto remote = std::make_shared<RemoteMetaStore>(std::move(connection), text_of(row->remote_path));
        // A workspace made before the control directory had its ignore file
        // gets it as it opens: asked beside the start's read, since it
        // touches nothing the start reads or the stub's chats move to. Only
        // when the host had no control directory yet, which the move of the
        // stub's chats may have just made, is it asked again after them.
        auto ignore_seen = std::make_shared<bool>(true);
        auto ignore = [ignore_seen, conn = mcp_os::SshConnection(host), remote_root = text_of(row->remote_path)] {
            *ignore_seen = remote_ensure_control_ignore_seen(conn, remote_root);
        };
        common::TaskPtr ignoring = common::BackgroundTask::start(
            executor_, common::run_on_pool(*ssh_store_workers_, std::move(ignore)), "control ignore file");
        struct WaitIgnore {
            common::TaskPtr& task;
            ~WaitIgnore()
            {
                if (common::is_running(task)) task->cancel();
            }
        } stop_ignoring{ignoring};
        auto migrate = [resolved, remote] {
            prefetch_session_start(resolved, *remote);
            migrate_stub_chats_to_remote(resolved, *remote);
        };
        co_await common::run_on_pool(*ssh_store_workers_, std::move(migrate));
        co_await ignoring->wait();
        if (!*ignore_seen) {
            auto again = [conn = mcp_os::SshConnection(std::move(host)), remote_root = text_of(row->remote_path)] {
                remote_ensure_control_ignore(conn, remote_root);
            };
            co_await common::run_on_pool(*ssh_store_workers_, std::move(again));
        }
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
    // An SSH session's blocking work is its store's, every piece of it a
    // round trip or more to the host: it runs on a lane of its own.
    options.pool = row && row->is_ssh() ? ssh_store_workers_ : workers_;
    options.clock = clock_;
    try {
        options.scan_record_dir = paths::cache_dir() / "transcript-scans";
    } catch (const paths::HomeDirError&) {
        // No cache folder: every first paint of a giant chat reads it whole.
    }
    std::shared_ptr<ChatController> session = session_factory_ ? co_await session_factory_(std::move(options))
                                                               : ChatController::create(std::move(options));
    if (!session) throw std::runtime_error("no session built for workspace: " + id);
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

std::optional<std::string> ssh_folder_missing(ChatController& session)
{
    const auto* remote = dynamic_cast<const RemoteMetaStore*>(session.built_store().get());
    if (remote == nullptr || !remote->root_missing()) return std::nullopt;
    return remote->root().substr(0, std::max<std::size_t>(1, remote->root().rfind('/')));
}

json::object WorkspaceHub::workspaces_message() const
{
    json::object msg = public_snapshot();
    json::array statuses;
    for (const auto& [id, session] : sessions_) {
        const auto& state = session->state();
        json::object status{{"id", id},
                            {"busy", session->busy()},
                            {"task_id", state ? state->task_id : std::string()},
                            {"ready", session->ready()}};
        // An SSH workspace whose folder its last listing or write found
        // gone on the host: the tab marks it missing, as it marks a local
        // one whose folder it cannot browse.
        if (const std::optional<std::string> gone = ssh_folder_missing(*session)) status["missing"] = *gone;
        statuses.push_back(std::move(status));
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
