// The background repair: a chat whose transcript is torn, was never stamped
// with the schema this backend writes, or holds stale bubble shells gets the
// router's copy instead, and the page gets that history again.
//
// The repair takes no session lock and may run beside a live run or a send
// of the same chat. So the router's copy is written only while the
// transcript is still as it was before the import: a row written meanwhile
// (a user's message, a bubble) would otherwise be lost; such a repair writes
// nothing and the next paint judges the chat again.

#include "quorv_ai_agent_vyn/control/session/history/history.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// Status rows of a run's end or progress that the page shows otherwise.
bool is_run_status_row(const Row& row)
{
    if (row_kind(row) != "status")
        return false;
    const std::string text = common::lower(field_text(row, "text"));
    return text == "succeeded" || text == "cancelled" || text == "running";
}

} // namespace

boost::asio::awaitable<void> History::repair_and_reemit_history()
{
    auto self = session_.keep_alive();
    if (!session_.state())
        co_return;
    const std::string tid = common::strip(session_.state()->task_id);
    if (tid.empty() || is_draft_task_id(tid) || repair_inflight_)
        co_return;
    if (session_.shared_tunnel() && session_.shared_tunnel()->tunnel) {
        // Ready already: no wait. Not ready or stopped: no repair now. Any
        // other trouble looking at the tunnel does not hold the repair up.
        bool ready = true;
        try {
            auto looking = session_.shared_tunnel()->tunnel->wait_ready(0.0);
            co_await std::move(looking);
        } catch (const tunnel::TunnelReadyTimeout&) {
            ready = false;
        } catch (const tunnel::TunnelStoppedError&) {
            ready = false;
        } catch (...) {
            if (common::is_cancellation(std::current_exception()))
                throw;
        }
        if (!ready)
            co_return;
    }
    // Tested again with no wait before it is set: one repair per session.
    if (repair_inflight_)
        co_return;
    repair_inflight_ = true;
    std::exception_ptr failure;
    try {
        auto judging = transcript_needs_repair_bounded(tid);
        const bool needed = co_await std::move(judging);
        if (needed) {
            auto stating = transcript_stat(tid);
            const std::optional<StatPair> before = co_await std::move(stating);
            auto importing = watch_.import_from_cloud(tid, 0);
            Rows imported = co_await std::move(importing);
            if (!imported.empty()) {
                Rows polished;
                for (const RowPtr& row : imported) {
                    if (bubble_is_empty_shell(*row) || is_run_status_row(*row))
                        continue;
                    polished.push_back(row);
                }
                if (polished.empty())
                    polished = imported;
                auto writing = replace_transcript_if_unchanged(polished, tid, before);
                const bool written = co_await std::move(writing);
                if (!written) {
                    log().debug("repair_and_reemit_history skipped {}: the transcript changed during the import", tid);
                } else {
                    auto stamp = [this, &tid] {
                        (void)save_task_state(json::object{{"ui_schema_version", UI_SCHEMA_VERSION}}, tid,
                                              MetaRoot(session_.store()));
                    };
                    co_await common::run_on_pool(session_.pool(), std::move(stamp));
                    // Only the repaired chat is marked: after a chat switch
                    // the session-wide version belongs to the chat on screen.
                    schema_version_by_tid_[tid] = UI_SCHEMA_VERSION;
                    if (session_.state() && common::strip(session_.state()->task_id) == tid)
                        local_ui_schema_version_ = UI_SCHEMA_VERSION;
                    auto sending = emit_repaired_history(std::move(polished), tid);
                    co_await std::move(sending);
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    repair_inflight_ = false;
    if (failure) {
        if (common::is_cancellation(failure))
            std::rethrow_exception(failure);
        log().debug("repair_and_reemit_history failed: {}", chat_controller_detail::error_text(failure));
    }
}

boost::asio::awaitable<void> History::emit_repaired_history(Rows items, std::string tid)
{
    auto self = session_.keep_alive();
    // The older rows feed Load-Older of the chat on screen only: a repair
    // that ends after a chat switch leaves the shown chat's pager alone.
    const bool shown = session_.state() && common::strip(session_.state()->task_id) == tid;
    json::object msg = history_envelope(items, tid, INITIAL_HISTORY_WINDOW, shown);
    co_await session_.emit(msg, tid);
}

} // namespace quorv_ai_agent_vyn::control
