// The per-tab UI refresh, the model list warm-up and the UI acknowledgement
// requests of the workspace hub.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/clock_seconds.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

/// How long one model-list fetch may take.
constexpr std::chrono::seconds MODELS_FETCH_TIMEOUT{30};

// Awaits `op` and drops what it throws, but for a cancellation; `keep` holds
// the object `op` runs on until it ends.
asio::awaitable<void> quietly(std::shared_ptr<const void> keep, asio::awaitable<void> op)
{
    (void)keep;
    (void)co_await common::failure_of(std::move(op));
}

asio::awaitable<void> quietly(asio::awaitable<bool> op)
{
    try {
        (void)co_await std::move(op);
    } catch (...) {
        if (common::is_cancellation(std::current_exception())) throw;
    }
}

std::string bound_task_id(const ChatController& session)
{
    const auto& state = session.state();
    return state ? state->task_id : std::string();
}

// Stores the fetched list in `out`: a void operation that can race a timer.
asio::awaitable<void> fetch_models(std::shared_ptr<ChatController> session, std::optional<json::array>& out)
{
    out = co_await session->list_models();
}

} // namespace

// --- Per-tab refresh --------------------------------------------------------------------------

asio::awaitable<void> WorkspaceHub::refresh_client_ui(UiClientPtr client, std::string mode, int retry_depth)
{
    auto self = shared_from_this();
    auto& slot = client_refresh_locks_[client->emit];
    if (!slot) slot = std::make_shared<common::AsyncMutex>();
    // Held here: dropping the tab drops the map's entry, not this lock.
    auto lock = slot;
    auto guard = co_await lock->lock();
    co_await refresh_client_ui_inner(std::move(client), std::move(mode), retry_depth);
}

asio::awaitable<bool> WorkspaceHub::refresh_client_ui_unless_shown(UiClientPtr client)
{
    auto self = shared_from_this();
    auto& slot = client_refresh_locks_[client->emit];
    if (!slot) slot = std::make_shared<common::AsyncMutex>();
    auto lock = slot;
    auto guard = co_await lock->lock();
    const std::string wid = effective_viewing(*client);
    const auto session = wid.empty() ? nullptr : session_for(wid);
    const UiClient::Painted& painted = client->painted;
    if (session && painted.started && painted.view == wid && painted.generation == client->ui_generation &&
        painted.session.lock() == session && painted.task_id == bound_task_id(*session)) {
        hub_detail::hub_logger()->debug("tab {} already shows workspace {}: not painted again", client->client_id, wid);
        co_return false;
    }
    co_await refresh_client_ui_inner(std::move(client), "full", 0);
    co_return true;
}

asio::awaitable<void> WorkspaceHub::refresh_client_ui_inner(UiClientPtr client, std::string mode, int retry_depth)
{
    auto self = shared_from_this();
    const std::string wid = effective_viewing(*client);
    const std::int64_t gen = client->ui_generation;
    auto session = wid.empty() ? nullptr : session_for(wid);

    if (!session) {
        json::object ready{{"type", "ready"}, {"ok", true}, {"needs_workspace", true}, {"task_id", ""}};
        json::object history{
            {"type", "history"}, {"items", json::array()}, {"has_more", false}, {"hidden_count", 0}, {"task_id", ""}};
        json::object chats{{"type", "chats"}, {"chats", json::array()}, {"active_task_id", ""}};
        json::object queue{{"type", "queue_updated"}, {"items", json::array()}, {"max", SEND_QUEUE_MAX}};
        client->painted = {};
        for (auto* msg : {&ready, &history, &chats, &queue}) co_await emit_to_client(client, std::move(*msg));
        co_return;
    }

    if (client->authenticated) session->set_context_poll_enabled(true);
    const std::string task_id = bound_task_id(*session);
    const UiClient::Painted shown{.view = wid,
                                  .session = session,
                                  .task_id = task_id,
                                  .generation = gen,
                                  .started = session->ready() && !constructions_.contains(wid)};

    // The ready snapshot goes first, so the tab draws its header at once; it
    // never waits for the model list.
    json::object ready = co_await session->snapshot_ready(task_id);
    ready["needs_workspace"] = false;
    json::array models;
    if (models_cache_) {
        for (const auto& id : *models_cache_) models.emplace_back(id);
    } else {
        ensure_models_warm();
    }
    ready["models"] = std::move(models);
    co_await emit_to_client(client, std::move(ready));

    // On an SSH host the history's reads below are round trips: the chat
    // list this session knows is painted first, and the build of the
    // secondary refresh replaces it with the host's answer.
    bool chats_shown = false;
    try {
        chats_shown = co_await session->emit_known_chats();
    } catch (...) {
        if (common::is_cancellation(std::current_exception())) throw;
    }
    // The host's own list is asked for at once, beside the history's reads
    // (one listing with its heads), not behind them: the secondary refresh
    // waits for this build instead of starting another. A tab that moves on
    // meanwhile cancels it with that refresh.
    common::TaskPtr host_chats;
    if (chats_shown)
        host_chats = common::BackgroundTask::start(executor_, quietly(session, session->emit_chats(true, task_id)),
                                                   "host chat list");
    struct CancelUnclaimed {
        common::TaskPtr& task;
        ~CancelUnclaimed()
        {
            if (common::is_running(task)) task->cancel();
        }
    } cancel_unclaimed{host_chats};

    Rows items = co_await session->hydrate(task_id);

    // The tab moved on while the history loaded: one fresh start for its new
    // view, then it is told to ask again.
    if (client->ui_generation != gen || effective_viewing(*client) != wid) {
        if (retry_depth < 1) {
            co_await refresh_client_ui_inner(std::move(client), std::move(mode), retry_depth + 1);
            co_return;
        }
        json::object failed{{"type", "error"}, {"message", "ui snapshot failed; retrying"}, {"recoverable", true}};
        co_await emit_to_client(client, std::move(failed));
        co_return;
    }

    json::object history = session->history_envelope(items, task_id);
    co_await emit_to_client(client, std::move(history));
    client->painted = shown;
    json::object queue = session->queue_envelope();
    co_await emit_to_client(client, std::move(queue));

    co_await quietly(session, session->emit_cached_panels(chats_shown));
    co_await quietly(session->reemit_live_run());

    json::object nudge{{"type", "fs_changed"}, {"path", ""}, {"paths", json::array()}};
    co_await emit_to_client(client, std::move(nudge));

    auto& previous = focus_refresh_tasks_[client->emit];
    if (common::is_running(previous)) previous->cancel();
    previous = common::BackgroundTask::start(
        executor_, refresh_client_ui_secondary(client, session, wid, gen, std::move(mode), std::move(host_chats)),
        "client secondary refresh");
    // A tab dropped during the refresh keeps no entry: its task runs out alone.
    bool registered = false;
    for (const auto& c : clients_) registered = registered || c == client;
    if (!registered) focus_refresh_tasks_.erase(client->emit);
}

asio::awaitable<void> WorkspaceHub::refresh_client_ui_secondary(UiClientPtr client,
                                                                std::shared_ptr<ChatController> session,
                                                                std::string workspace_id, std::int64_t generation,
                                                                std::string mode, common::TaskPtr chats_build)
{
    auto self = shared_from_this();
    const auto stale = [&] {
        return client->ui_generation != generation || effective_viewing(*client) != workspace_id;
    };
    struct CancelOnExit {
        common::TaskPtr& task;
        ~CancelOnExit()
        {
            if (common::is_running(task)) task->cancel();
        }
    } cancel_build{chats_build};
    std::optional<std::string> failure;
    try {
        if (stale()) co_return;
        co_await session->start_watch();
        if (stale()) co_return;

        const bool busy_before = session->busy();
        const std::string run_before = session->active_run_id();
        if (mode == "full" || (busy_before && run_before.empty())) {
            auto adopt = session->adopt_active_run("", true);
            co_await quietly(session, std::move(adopt));
        }
        if (session->busy() && !session->active_run_id().empty() &&
            (session->busy() != busy_before || session->active_run_id() != run_before))
            co_await quietly(session->reemit_live_run());
        if (stale()) co_return;

        // The three router refreshes side by side; one's failure stops neither
        // of the others.
        const std::string task_id = bound_task_id(*session);
        std::vector<common::TaskPtr> trio;
        struct CancelLeftOnExit {
            std::vector<common::TaskPtr>& tasks;
            ~CancelLeftOnExit()
            {
                for (auto& task : tasks)
                    if (common::is_running(task)) task->cancel();
            }
        } cancel_left{trio};
        trio.push_back(common::BackgroundTask::start(executor_, quietly(session, session->refresh_todos(task_id)),
                                                     "todos refresh"));
        trio.push_back(common::BackgroundTask::start(executor_, quietly(session, session->refresh_plan(task_id)),
                                                     "plan refresh"));
        if (chats_build)
            trio.push_back(std::move(chats_build));
        else
            trio.push_back(common::BackgroundTask::start(
                executor_, quietly(session, session->emit_chats(true, task_id)), "chat list refresh"));
        for (const auto& task : trio) co_await task->wait();
        if (stale()) co_return;

        if (mode == "full" || mode == "focus") co_await quietly(session, session->refresh_context(true));
    } catch (...) {
        auto error = std::current_exception();
        if (common::is_cancellation(error)) throw;
        failure = common::error_text(error);
    }
    if (failure) hub_detail::hub_logger()->debug("client secondary refresh failed: {}", *failure);
}

asio::awaitable<void> WorkspaceHub::refresh_focused_ui(std::string mode)
{
    auto self = shared_from_this();
    const std::string wid = focused_id();
    std::vector<UiClientPtr> tabs;
    for (const auto& client : clients_)
        if (effective_viewing(*client) == wid) tabs.push_back(client);
    for (const auto& tab : tabs) {
        if (tab->viewing_id.empty()) tab->viewing_id = wid;
        tab->ui_generation = std::max(tab->ui_generation, ui_generation_);
        co_await refresh_client_ui(tab, mode, 0);
    }
}

// --- Model list warm-up -------------------------------------------------------------------------

void WorkspaceHub::ensure_models_warm()
{
    if (common::is_running(models_task_)) return;
    const std::uint64_t run = ++models_runs_;
    models_task_ = common::BackgroundTask::start(executor_, warm_models_loop(run), "model list warm-up");
}

asio::awaitable<void> WorkspaceHub::warm_models_loop(std::uint64_t run)
{
    auto self = shared_from_this();
    // A reset may have cancelled this loop and a refresh started the next.
    const ClearOwnHandle clear{models_task_, models_runs_, run};
    const auto pause = seconds(MODELS_REFRESH_S);
    std::optional<std::string> failure;
    try {
        for (;;) {
            auto session = focused_session();
            if (!session) {
                co_await clock_->sleep_for(pause);
                continue;
            }
            // A fetch that fails or outlasts its limit changes nothing.
            std::optional<json::array> fetched;
            std::size_t first = 1;
            try {
                auto sleep = clock_->sleep_for(MODELS_FETCH_TIMEOUT);
                first = co_await common::race(fetch_models(session, fetched), std::move(sleep));
            } catch (...) {
                if (common::is_cancellation(std::current_exception())) throw;
            }
            if (first != 0 || !fetched) {
                co_await clock_->sleep_for(pause);
                continue;
            }
            std::vector<std::string> ids;
            for (const auto& id : *fetched)
                if (id.is_string()) ids.emplace_back(id.get_string());
            const auto before = std::move(models_cache_);
            models_cache_ = ids;
            if (!ids.empty() && (!before || *before != ids)) {
                json::array listed;
                for (const auto& id : ids) listed.emplace_back(id);
                json::object patch{{"type", "ready_patch"}, {"models", std::move(listed)}};
                co_await emit(std::move(patch));
            }
            co_await clock_->sleep_for(pause);
        }
    } catch (...) {
        auto error = std::current_exception();
        if (common::is_cancellation(error)) throw;
        failure = common::error_text(error);
    }
    if (failure) hub_detail::hub_logger()->debug("background model warm failed: {}", *failure);
}

// --- The ui tools' sender tab ---------------------------------------------------------------

std::string WorkspaceHub::sender_client_id(std::string_view task_id, std::string_view run_id) const
{
    if (common::strip_view(task_id).empty()) return {};
    auto session = session_for_task(task_id);
    return session ? session->resolve_ui_client_id(run_id) : std::string();
}

} // namespace quorv_ai_agent_vyn::control
