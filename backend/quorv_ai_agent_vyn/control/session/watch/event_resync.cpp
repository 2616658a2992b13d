// The gap resync (event_resync.hpp), and the watch's import of a chat's
// transcript from the router, which it hands to its resync.

#include "quorv_ai_agent_vyn/control/session/watch/event_resync.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/live_bubble.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// How much of the transcript's end the resync's merge reads: the rows it
// brings come after the cursor, so they merge with and land among the last
// rows; rows reaching further back take the whole-file rewrite.
constexpr std::int64_t RESYNC_TAIL_BYTES = 2 * 1024 * 1024;

} // namespace

boost::asio::awaitable<Rows> EventWatch::import_from_cloud(std::string task_id, std::int64_t after_seq)
{
    std::int64_t newest = 0;
    auto importing = resync_.import_from_cloud(std::move(task_id), after_seq, newest);
    co_return co_await std::move(importing);
}

std::string GapResync::watched_chat() const
{
    if (!watch_.watch_task_id().empty())
        return watch_.watch_task_id();
    return session_.state() ? session_.state()->task_id : std::string();
}

boost::asio::awaitable<Rows> GapResync::import_from_cloud(std::string task_id, std::int64_t after_seq,
                                                          std::int64_t& newest)
{
    auto self = session_.keep_alive();
    if (!session_.state())
        co_return Rows{};
    const std::string tid = common::strip(!task_id.empty() ? task_id : session_.state()->task_id);
    if (tid.empty())
        co_return Rows{};
    std::shared_ptr<AgentClient> agent = session_.agent_required();
    const json::value answer = co_await agent->get_ui_transcript(tid, true, after_seq);
    const json::object* doc = answer.if_object();
    // A malformed answer fails here, before any cursor or version moves.
    const std::int64_t max_seq = doc ? common::member_int(*doc, "max_seq") : 0;
    newest = max_seq;
    const int schema =
        doc ? static_cast<int>(common::member_int(*doc, "ui_schema_version", {.fallback = UI_SCHEMA_VERSION}))
            : UI_SCHEMA_VERSION;

    // The worker's notice of earlier actions is harness noise: a row that
    // is only the notice goes, a notice glued after the user's words is cut.
    Rows items;
    const json::value* listed = doc ? doc->if_contains("items") : nullptr;
    if (listed && listed->is_array()) {
        for (const json::value& item : listed->as_array()) {
            if (!item.is_object())
                continue;
            const json::object& row = item.as_object();
            if (row_kind(row) != "user") {
                items.push_back(make_row(row));
                continue;
            }
            const std::string text = common::member_text(row, "text");
            if (is_prior_actions_noise(text))
                continue;
            std::string cut = strip_prior_actions_tail(text);
            if (cut != text) {
                Row copy = row;
                copy["text"] = std::move(cut);
                items.push_back(make_row(std::move(copy)));
            } else {
                items.push_back(make_row(row));
            }
        }
    }

    // The full tool bodies of each run's finished cards, one run after
    // another; a run whose fetch fails keeps its bubble as it came.
    for (RowPtr& row : items) {
        if (row_kind(*row) != "bubble")
            continue;
        const std::string rid = common::member_text(*row, "run_id");
        const json::value* bubble = row->if_contains("bubble");
        if (rid.empty() || !bubble || !bubble->is_object())
            continue;
        BubblePtr given = live_bubble::share(bubble->as_object());
        BubblePtr filled = given;
        try {
            auto filling = live_.enrich_tool_bodies(given, rid, tid);
            filled = co_await std::move(filling);
        } catch (...) {
            if (common::is_cancellation(std::current_exception()))
                throw;
            log().debug("import tool bodies failed run={}: {}", rid, chat_controller_detail::error_text(std::current_exception()));
        }
        if (filled && filled != given) {
            Row copy = *row;
            copy["bubble"] = *filled;
            row = make_row(std::move(copy));
        }
    }

    if (max_seq != 0) {
        // The cursor never moves back: events seen after the transcript was
        // cut stay seen.
        const std::int64_t next = std::max(cursor_.of(tid), max_seq);
        cursor_.set(tid, next);
        if (watched_chat() == tid)
            watched_.raise_watched_seq(max_seq);
        auto save = [this, next, &tid] { save_events_seq(next, tid, MetaRoot(session_.store())); };
        co_await common::run_on_pool(session_.pool(), std::move(save));
    }
    // The session-wide version describes the chat on screen; an import for
    // another chat (a repair that ends after a chat switch) leaves it alone.
    if (common::strip(session_.state() ? session_.state()->task_id : std::string()) == tid)
        history_.set_local_ui_schema_version(schema);
    co_return items;
}

boost::asio::awaitable<void> GapResync::resync_after_gap(std::string task_id, std::int64_t fallback_seq)
{
    auto self = session_.keep_alive();
    const std::string tid = common::strip(!task_id.empty() ? task_id : (session_.state() ? session_.state()->task_id : std::string()));
    if (tid.empty() || is_draft_task_id(tid))
        co_return;
    const std::int64_t start = cursor_.of(tid);
    const std::int64_t fallback = std::max(start, fallback_seq);

    std::int64_t newest = 0;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        auto importing = import_from_cloud(tid, start, newest);
        Rows items = co_await std::move(importing);
        // The router's numbers are behind the cursor: nothing after it can
        // come, and the cursor starts again instead (below).
        if (newest > 0 && newest < start)
            co_return;
        if (!items.empty()) {
            {
                // The file's own lock keeps a row appended meanwhile; the
                // history lock keeps painting off the file while it changes.
                auto guard = co_await history_.hydrate_lock().lock();
                auto rewrite = [this, &items, &tid] {
                    const MetaRoot root(session_.store());
                    (void)resync_transcript_in_tail(items, RESYNC_TAIL_BYTES, tid, root, &session_.pool());
                    const json::object fields{{"ui_schema_version", UI_SCHEMA_VERSION}};
                    (void)save_task_state(fields, tid, root);
                };
                co_await common::run_on_pool(session_.pool(), std::move(rewrite));
            }
            history_.set_local_ui_schema_version(UI_SCHEMA_VERSION);
            history_.set_chat_schema_version(tid, UI_SCHEMA_VERSION);
            for (const RowPtr& item : items) {
                json::object msg;
                msg["type"] = "history_item";
                msg["item"] = *item;
                msg["task_id"] = tid;
                co_await session_.emit(msg, tid);
            }
        }
    }());
    if (failure)
        log().warn("watch resync failed task={}: {}", tid, chat_controller_detail::error_text(failure));
    if (!failure && newest > 0 && newest < start) {
        auto resetting = resync_behind_router(tid, newest);
        co_await std::move(resetting);
        co_return;
    }
    // Otherwise the cursor never moves back and ends past the gap either way.
    const std::int64_t target = std::max(cursor_.of(tid), fallback);
    if (tid == watch_.watch_task_id())
        watched_.raise_watched_seq(target);
    cursor_.set(tid, target);
    co_await cursor_.save_now(tid);
}

boost::asio::awaitable<void> GapResync::resync_behind_router(std::string task_id, std::int64_t router_last_seq)
{
    auto self = session_.keep_alive();
    const std::string tid = common::strip(!task_id.empty() ? task_id : (session_.state() ? session_.state()->task_id : std::string()));
    if (tid.empty() || is_draft_task_id(tid) || router_last_seq <= 0 || router_last_seq >= cursor_.of(tid))
        co_return;
    // Every event the router has now came after what the cursor counted
    // (its numbers began again), so none of them is seen yet: a cursor kept
    // would hide them all, and never moving back is the wrong rule here.
    log().warn("router's event numbers are behind the cursor task={} cursor={} router={}; starting from 0", tid,
               cursor_.of(tid), router_last_seq);
    if (tid == watched_chat())
        watched_.restart_watched_seq();
    co_await cursor_.restart(tid);
}

} // namespace quorv_ai_agent_vyn::control
