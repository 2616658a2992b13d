// Subagent views: the read-only side view of one child run, kept current
// while the child streams, and the debounced stored copy of every child
// run's latest bubble beside the chat's transcript.

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include <exception>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

boost::asio::awaitable<void> LiveRun::open_subagent_view(std::string child_run_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(child_run_id);
    if (rid.empty())
        co_return;
    // The prompt of the run the view leaves is never shown or stored for another.
    if (rid != view_child_run_id_)
        view_prompt_.clear();
    view_child_run_id_ = rid;
    const std::string chat = session_.state() ? session_.state()->task_id : std::string();
    RunLookup found = co_await lookup_run_bubble(rid);
    json::object& view = found.view;
    view_prompt_ = common::member_text(view, "prompt");
    const json::value* shown = view.if_contains("bubble");
    const bool has_bubble = shown != nullptr && shown->is_object() && !shown->get_object().empty();
    if (has_bubble && !chat.empty() && found.found) {
        json::object item{{"run_id", rid}, {"prompt", view_prompt_}, {"bubble", *shown}};
        auto write = [this, &item, &chat] { upsert_subagent_record(item, chat, MetaRoot(session_.store())); };
        co_await common::run_on_pool(session_.pool(), std::move(write));
    }
    view["live"] = !common::member_flag(view, "is_done");
    co_await session_.emit(view, chat);
}

boost::asio::awaitable<void> LiveRun::close_subagent_view()
{
    co_await close_subagent_view(std::string());
}

boost::asio::awaitable<void> LiveRun::close_subagent_view(std::string child_run_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(child_run_id);
    if (!rid.empty() && !view_child_run_id_.empty() && view_child_run_id_ != rid)
        co_return;
    const std::string closed = !view_child_run_id_.empty() ? view_child_run_id_ : rid;
    view_child_run_id_.clear();
    view_prompt_.clear();
    json::object msg{{"type", "subagent_view_closed"}, {"run_id", closed}};
    co_await session_.emit(msg);
}

void LiveRun::schedule_subagent_disk(json::object item, bool final, std::string_view task_id)
{
    std::string chat =
        live_bubble::first_chat({task_id, watch_.watch_task_id(),
                                 session_.state() ? std::string_view(session_.state()->task_id) : ""});
    if (final) {
        // A final item is written at once and for sure: a later item taking
        // the slot must not replace it before the write starts.
        SubagentWrite given{.item = item, .task_id = chat};
        pending_subagent_disk_ = std::move(item);
        pending_subagent_tid_ = std::move(chat);
        if (common::is_running(subagent_disk_task_))
            subagent_disk_task_->cancel();
        subagent_disk_task_ = session_.start_task(flush_subagent_disk(0.0, std::move(given)), "subagent record");
        return;
    }
    pending_subagent_disk_ = std::move(item);
    pending_subagent_tid_ = std::move(chat);
    if (common::is_running(subagent_disk_task_))
        return;
    subagent_disk_task_ = session_.start_task(flush_subagent_disk(BUBBLE_DISK_MS, std::nullopt), "subagent record");
}

boost::asio::awaitable<void> LiveRun::flush_subagent_disk(double delay, std::optional<SubagentWrite> given)
{
    try {
        if (delay != 0.0)
            co_await session_.clock().sleep_for(chat_controller_detail::seconds(delay));
        std::optional<SubagentWrite> write_now = std::move(given);
        if (!write_now && pending_subagent_disk_)
            write_now = SubagentWrite{.item = *pending_subagent_disk_, .task_id = pending_subagent_tid_};
        if (!write_now || write_now->item.empty())
            co_return;
        if (write_now->task_id.empty() && session_.state())
            write_now->task_id = session_.state()->task_id;
        if (write_now->task_id.empty())
            co_return;
        auto write = [this, &write_now] {
            upsert_subagent_record(write_now->item, write_now->task_id, MetaRoot(session_.store()));
        };
        co_await common::run_on_pool(session_.pool(), std::move(write));
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("subagent disk flush failed: {}", e.what());
    }
}

} // namespace quorv_ai_agent_vyn::control
