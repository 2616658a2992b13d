// History hydration: the one supplier of a chat's history for every paint
// (start, workspace switch, chat switch, a tab's refresh). The rows come from
// the chat's local transcript; the router is asked only when that is empty
// (import) or its last row was torn by an interrupted write (repair). Around
// the read, what the session holds in memory about a running run is put on
// disk first, and afterwards a run still going is never painted as finished.

#include "quorv_ai_agent_vyn/control/session/history/history.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// How long a paint waits for the host to take the run ends kept for it
// before it paints with them merged in.
constexpr double KEPT_LANDING_WAIT_S = 2.0;

// A state file's "ui_schema_version" as a whole number; missing, empty and
// values that are no number all read as 0 (the chat then gets repaired).
int stored_schema_version(const json::object& state)
{
    return static_cast<int>(
        common::member_int(state, "ui_schema_version", {.unreadable = common::Unreadable::fallback}));
}

} // namespace

boost::asio::awaitable<Rows> History::hydrate()
{
    return hydrate(std::string());
}

boost::asio::awaitable<Rows> History::hydrate(std::string task_id)
{
    auto self = session_.keep_alive();
    const std::string tid =
        common::strip(!task_id.empty() ? task_id : (session_.state() ? session_.state()->task_id : std::string()));

    co_await load_finalized_markers(tid);
    co_await live_.await_pending_bubble_flush();
    // Run ends an SSH host has not taken yet land first; what still waits
    // is merged into the paint below, never shown older than written.
    co_await live_.land_kept_run_ends(KEPT_LANDING_WAIT_S);
    co_await live_.persist_live_bubble_to_owner(tid, false);
    co_await live_.restore_live_run_snapshot(tid);

    // The format migration is tried once per chat and session, whatever its
    // outcome; the id goes in first so overlapping paints start one. Its
    // probe shares the fast tail's pass over the file: a giant chat's bytes
    // are read once for both, beside the tail window.
    const bool probe_format = !tid.empty() && !migrated_chat_ids_.contains(tid);
    if (probe_format)
        migrated_chat_ids_.insert(tid);

    // A giant chat paints from its tail, without the lock and the full read.
    std::optional<Rows> tail = co_await fast_tail_local_history(tid, probe_format);
    if (tail)
        co_return live_.merge_live_bubble_into_items(live_.merge_kept_run_rows(*tail, tid), tid);

    // Without a chat id there is nothing of this session's to read: the
    // process-wide active chat, which a blank id would fall back to, belongs
    // to whichever session bound it last.
    Rows local;
    if (!tid.empty())
        local = co_await peek_local_history_async(tid);

    if (!session_.shared_tunnel() || !session_.state())
        co_return live_.merge_kept_run_rows(local, tid);

    Rows items;
    {
        auto guard = co_await hydrate_lock_.lock();
        items = co_await hydrate_unlocked(std::move(local), tid);
    }
    try {
        (void)session_.start_task(repair_and_reemit_history(), "history repair");
    } catch (const std::exception&) {
        // The paint never waits on or fails for the background repair.
    }
    maybe_warm_chats();
    items = mark_live_run_pending(items);
    co_return live_.merge_live_bubble_into_items(live_.merge_kept_run_rows(items, tid), tid);
}

boost::asio::awaitable<Rows> History::hydrate_unlocked(Rows local, std::string tid_arg)
{
    auto self = session_.keep_alive();
    const std::string tid =
        common::strip(!tid_arg.empty() ? tid_arg : (session_.state() ? session_.state()->task_id : std::string()));

    if (!local.empty()) {
        int version = 0;
        if (auto known = schema_version_by_tid_.find(tid); known != schema_version_by_tid_.end()) {
            version = known->second;
        } else {
            json::object state;
            if (!tid.empty()) {
                try {
                    auto read = [this, tid] { return load_task_state(tid, MetaRoot(session_.store())); };
                    state = co_await common::run_on_pool(session_.pool(), std::move(read));
                } catch (const std::exception& e) {
                    // An unreachable store reads as a state without a version.
                    if (common::is_cancellation(e) || !is_backend_missing(e))
                        throw;
                }
            }
            version = stored_schema_version(state);
            schema_version_by_tid_[tid] = version;
        }
        local_ui_schema_version_ = version;

        if (!tid.empty() && !is_draft_task_id(tid)) {
            const bool torn = co_await tail_is_torn(tid);
            if (torn && transcript_needs_repair(local, UI_SCHEMA_VERSION, true)) {
                std::optional<Rows> repaired;
                std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
                    // The router's copy replaces the file only while it is
                    // still as it was before the import: a row written
                    // meanwhile (a send, a live bubble) is never lost.
                    const std::optional<StatPair> before = co_await transcript_stat(tid);
                    Rows imported = co_await watch_.import_from_cloud(tid, 0);
                    if (!imported.empty()) {
                        const bool written = co_await replace_transcript_if_unchanged(imported, tid, before);
                        if (written) {
                            local_ui_schema_version_ = UI_SCHEMA_VERSION;
                            repaired = std::move(imported);
                        }
                    }
                }());
                if (failure)
                    log().warn("hydrate cloud repair failed: {}", chat_controller_detail::error_text(failure));
                if (repaired)
                    co_return std::move(*repaired);
            }
        }
        co_return local;
    }

    // A draft has no router task to import from.
    if (is_draft_task_id(tid))
        co_return local;
    std::optional<Rows> router_rows;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        std::optional<StatPair> before;
        if (!tid.empty())
            before = co_await transcript_stat(tid);
        Rows imported = co_await watch_.import_from_cloud(tid, 0);
        if (!imported.empty()) {
            const bool written = co_await replace_transcript_if_unchanged(imported, tid, before);
            // A file that gained rows during the import keeps them: the
            // router's rows are painted, and stamped only once written.
            if (written) {
                if (!tid.empty()) {
                    auto stamp = [this, tid] {
                        const json::object fields{{"ui_schema_version", UI_SCHEMA_VERSION}};
                        (void)save_task_state(fields, tid, MetaRoot(session_.store()));
                    };
                    co_await common::run_on_pool(session_.pool(), std::move(stamp));
                }
                local_ui_schema_version_ = UI_SCHEMA_VERSION;
            }
        }
        router_rows = std::move(imported);
    }());
    if (!failure)
        co_return std::move(*router_rows);
    log().warn("hydrate import failed: {}", chat_controller_detail::error_text(failure));
    json::object msg{{"type", "error"}, {"message", "history import failed; keeping local history"}, {"recoverable", true}};
    co_await session_.emit(msg);
    co_return local;
}

} // namespace quorv_ai_agent_vyn::control
