// The bubble of one run, looked up cheapest first: the live cache, the
// chat's stored subagent records, the router. Answers as the body of the
// "subagent_view" message and never fails towards its caller.

#include "quorv_ai_agent_vyn/control/session/live/subagent_view.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

// Drops the lookup's found flag, so a caller of this form gets the same kind of body for a run no
// source knows as for a finished run with an empty bubble.
boost::asio::awaitable<json::object> SubagentView::peek_run_bubble(std::string run_id)
{
    RunLookup found = co_await lookup_run_bubble(std::move(run_id));
    co_return std::move(found.view);
}

// Each source is asked only while the ones before it gave no bubble object. Failures end in the
// default view; a cancellation is the exception and is passed on to the caller.
boost::asio::awaitable<SubagentView::RunLookup> SubagentView::lookup_run_bubble(std::string run_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(run_id);
    RunLookup out;
    // Every early return below hands out this body: an empty bubble already marked done.
    out.view = json::object{{"type", "subagent_view"},
                            {"run_id", rid},
                            {"prompt", ""},
                            {"bubble", live_bubble::empty_bubble(true)},
                            {"is_done", true}};
    if (!session_.state() || rid.empty() || session_.is_local_mode())
        co_return out;
    // Copied before the first wait, so the record and the router are asked about the same chat
    // even if the session moves to another one meanwhile.
    const std::string chat = session_.state()->task_id;
    BubblePtr bubble = live_.live_bubble(rid);
    std::string prompt;
    if (!bubble) {
        std::optional<json::object> record;
        try {
            // The store is resolved inside the job, on the worker, because its first use may build
            // it.
            auto load = [this, &rid, &chat] { return load_subagent_record(rid, chat, MetaRoot(session_.store())); };
            record = co_await common::run_on_pool(session_.pool(), std::move(load));
        } catch (const std::exception& e) {
            // Swallowed here, a cancelled lookup would go on to call the router.
            if (common::is_cancellation(e))
                throw;
            record.reset();  // an unreadable record is no record: the router is asked next
        }
        const json::value* stored = record ? record->if_contains("bubble") : nullptr;
        if (stored != nullptr && stored->is_object()) {
            bubble = live_bubble::share(stored->get_object());
            prompt = common::member_text(*record, "prompt");
            // The next lookup of this run ends at the cache and reads no record, so its prompt can
            // then come only from the viewed run.
            live_.set_bubble(rid, bubble);
        }
    }
    if (!bubble) {
        try {
            std::shared_ptr<AgentClient> agent = session_.agent_required();
            const json::value answer = co_await agent->peek_ui_bubble(chat, rid);
            // Caught just below: a malformed answer is logged and ends as not found, while a map
            // without a bubble object gets there without a warning.
            if (!answer.is_object())
                throw std::runtime_error("the bubble answer is " + common::py_str(answer) + ", not a map");
            const json::value* peeked = answer.get_object().if_contains("bubble");
            if (peeked != nullptr && peeked->is_object()) {
                bubble = live_bubble::share(peeked->get_object());
                live_.set_bubble(rid, bubble);
            }
        } catch (const std::exception& e) {
            if (common::is_cancellation(e))
                throw;
            log().warn("peek_run_bubble peek_ui_bubble failed: {}", e.what());
            co_return out;
        }
    }
    if (!bubble)
        co_return out;
    // A cached or routed bubble brings no prompt of its own; the remembered one fits only the run
    // on view.
    if (prompt.empty() && rid == viewed_run_)
        prompt = viewed_prompt_;
    out.view = json::object{{"type", "subagent_view"},
                            {"run_id", rid},
                            {"prompt", prompt},
                            {"bubble", *bubble},
                            {"is_done", common::member_flag(*bubble, "isDone")}};
    out.found = true;
    co_return out;
}

} // namespace quorv_ai_agent_vyn::control
