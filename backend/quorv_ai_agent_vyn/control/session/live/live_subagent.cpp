// Subagent views: the read-only side view of one child run, kept current
// while the child streams, and the debounced stored copy of every child
// run's latest bubble beside the chat's transcript.

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include <exception>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/subagent_view.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

// The run and chat are fixed before the first wait, the record is stored next, and the message
// goes out last, so a view with nothing found is still sent but stores nothing.
boost::asio::awaitable<void> SubagentView::open_subagent_view(std::string child_run_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(child_run_id);
    if (rid.empty())
        co_return;
    // The prompt of the run the view leaves is never shown or stored for another.
    if (rid != viewed_run_)
        viewed_prompt_.clear();
    // Set before the lookup suspends: code that reads this shared string meanwhile already sees
    // the new run.
    viewed_run_ = rid;
    // Copied before the waits, so the record and the message both go to the chat that was current
    // when the view opened.
    const std::string chat = session_.state() ? session_.state()->task_id : std::string();
    RunLookup found = co_await lookup_run_bubble(rid);
    json::object& view = found.view;
    viewed_prompt_ = common::member_text(view, "prompt");
    const json::value* shown = view.if_contains("bubble");
    // An empty bubble object counts as none, which keeps it from overwriting a stored record.
    const bool has_bubble = shown != nullptr && shown->is_object() && !shown->get_object().empty();
    if (has_bubble && !chat.empty() && found.found) {
        json::object item{{"run_id", rid}, {"prompt", viewed_prompt_}, {"bubble", *shown}};
        auto write = [this, &item, &chat] { upsert_subagent_record(item, chat, MetaRoot(session_.store())); };
        co_await common::run_on_pool(session_.pool(), std::move(write));
    }
    // Adding a key can move the object's members, so this must come after the last use of `shown`,
    // which points into `view`.
    view["live"] = !common::member_flag(view, "is_done");
    co_await session_.emit(view, chat);
}

boost::asio::awaitable<void> SubagentView::close_subagent_view()
{
    co_await close_subagent_view(std::string());
}

boost::asio::awaitable<void> SubagentView::close_subagent_view(std::string child_run_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(child_run_id);
    // With run "a" viewed, closing "b" stops here, while a blank id closes "a". With nothing
    // viewed, closing "b" goes on and reports "b".
    if (!rid.empty() && !viewed_run_.empty() && viewed_run_ != rid)
        co_return;
    // Copied before the clear below, since the message still needs the id.
    const std::string closed = !viewed_run_.empty() ? viewed_run_ : rid;
    viewed_run_.clear();
    viewed_prompt_.clear();
    json::object msg{{"type", "subagent_view_closed"}, {"run_id", closed}};
    co_await session_.emit(msg);
}

void LiveRun::schedule_subagent_disk(json::object item, bool final, std::string_view task_id)
{
    // If this comes out blank, the flush asks the session's state again when it writes.
    std::string chat =
        live_bubble::first_chat({task_id, cursor_.watch_task_id(),
                                 session_.state() ? std::string_view(session_.state()->task_id) : ""});
    subagent_records_.schedule(std::move(item), final, std::move(chat));
}

void SubagentRecords::schedule(json::object item, bool final, std::string chat)
{
    if (final) {
        // A final item is written at once and for sure: a later item taking
        // the slot must not replace it before the write starts.
        Write given{.item = item, .task_id = chat};
        pending_ = std::move(item);
        pending_tid_ = std::move(chat);
        if (common::is_running(task_))
            task_->cancel();
        task_ = session_.start_task(flush(0.0, std::move(given)), "subagent record");
        return;
    }
    pending_ = std::move(item);
    pending_tid_ = std::move(chat);
    // A flush still in its delay reads the slot only on waking, so it picks up this newer item.
    // Later items do not extend the delay, which runs from the one that started it.
    if (common::is_running(task_))
        return;
    task_ = session_.start_task(flush(BUBBLE_DISK_MS, std::nullopt), "subagent record");
}

boost::asio::awaitable<void> SubagentRecords::flush(double delay, std::optional<Write> given)
{
    try {
        // A final item passes 0.0 and skips the sleep.
        if (delay != 0.0)
            co_await session_.clock().sleep_for(chat_controller_detail::seconds(delay));
        std::optional<Write> write_now = std::move(given);
        // Read after the sleep, to get the latest item along with the chat set with it.
        if (!write_now && pending_)
            write_now = Write{.item = *pending_, .task_id = pending_tid_};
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
        // Cancellation must go on to the task that runs this; other standard exceptions end here
        // with a debug line, so a failed write does not fail the task.
        if (common::is_cancellation(e))
            throw;
        log().debug("subagent disk flush failed: {}", e.what());
    }
}

} // namespace quorv_ai_agent_vyn::control
