// Execution of the chat's approved plan: a new run with every tool allowed,
// under the same claim of the run as a sent message.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::error_message;
using chat_controller_detail::error_text;
using chat_controller_detail::log;
using chat_controller_detail::seconds;

namespace {

constexpr double PLAN_FETCH_TIMEOUT_S = 45.0;
constexpr double PLAN_TUNNEL_TIMEOUT_S = 45.0;
constexpr double PLAN_START_TIMEOUT_S = 60.0;

// The message text the router gives for running its plan; "" when none.
std::string plan_text(const json::value& plan)
{
    return plan.is_object()
               ? common::member_text(plan.get_object(), "execute_user_message", {.blank = common::Blank::strip})
               : std::string();
}

// The plan's message text as its fetch gave it; "" (the failure logged)
// when the fetch failed or timed out.
std::string fetched_plan_text(const std::optional<json::value>& plan, const std::exception_ptr& failure)
{
    if (failure)
        log().warn("execute_plan get_plan failed: {}", error_text(failure));
    else if (!plan)
        log().warn("execute_plan get_plan timed out");
    return plan ? plan_text(*plan) : std::string();
}

// The start of the approved plan's run: no text of its own, every tool
// allowed.
UserMessage plan_start_message(std::string mcp_os_url, std::string model_id)
{
    UserMessage start;
    start.text = "";
    start.permission_mode = PERMISSION_MODE_ALLOW_ALL;
    start.mcp_os_url = std::move(mcp_os_url);
    start.model_id = std::move(model_id);
    start.execute_approved_plan = true;
    return start;
}

} // namespace

boost::asio::awaitable<void> ChatController::release_plan_claim(bool start_failed)
{
    auto self = shared_from_this();
    live_.end_run(start_failed ? RunEndReason::PlanStartFailed : RunEndReason::ClaimGivenBack);
    if (!state_)
        co_return;
    json::object fields;
    fields["busy"] = false;
    fields["active_run_id"] = "";
    const std::string task_id = state_->task_id;
    auto save = [this, &fields, &task_id] { save_task_state(fields, task_id, MetaRoot(store())); };
    co_await common::run_on_pool(pool_, std::move(save));
}

boost::asio::awaitable<void> ChatController::show_plan_run(std::string run_id, Row row)
{
    const std::string tid = state_ ? state_->task_id : std::string();
    if (!run_id.empty()) {
        row["run_id"] = run_id;
        bind_run_client(run_id);
        auto bind = [this, &row, &tid] { (void)upsert_transcript_item(row, tid, MetaRoot(store()), &pool()); };
        auto bound = common::run_on_pool(pool_, std::move(bind));
        std::optional<std::string> failed = co_await common::failure_of(std::move(bound));
        if (failed)
            log().debug("persist user run bind failed: {}", *failed);
    }
    json::object item;
    item["type"] = "history_item";
    item["item"] = row;
    item["task_id"] = tid;
    co_await emit(item);
    // An echo of this row under its own id is not shown twice either.
    watch_.note_sent_user_item(common::member_text(row, "id"));
    if (!run_id.empty() && run_.active_run().empty()) {
        run_.attach(run_id);
        bind_run_client(run_id);
        watch_.sync_run_started_at(run_id, tid);
    }
    if (run_.busy() && !run_id.empty()) {
        json::object msg = chat_controller_detail::status_message(
            {.text = "running",
             .run_id = run_id,
             .busy = true,
             .task_id = tid,
             .run_started_at = watch_.run_started_at(run_id)});
        co_await emit(msg);
    }
}

boost::asio::awaitable<void> ChatController::execute_plan(std::string originating_client_id)
{
    auto self = shared_from_this();
    auto task_id = [this] { return state_ ? state_->task_id : std::string(); };
    if (!state_)
        co_return;
    if (is_local_mode()) {
        json::object msg = error_message("авторизация нужна для запуска плана");
        msg["recoverable"] = true;
        co_await emit(msg);
        co_return;
    }
    {
        auto guard = co_await lock_.lock();
        if (run_.busy() || !run_.active_run().empty()) {
            json::object msg = error_message("agent_busy");
            co_await emit(msg);
            co_return;
        }
        run_.claim(task_id());
        note_originating_client(originating_client_id);
    }
    const std::uint64_t generation = run_.generation();
    // A claim must never outlive its execution: every way out before the
    // router started the run gives it back, unless a stop or a newer claim
    // has taken the run state over meanwhile.
    bool started = false;
    bool attached = false;
    auto owned = [this, generation] { return run_.generation() == generation; };

    std::exception_ptr failure;
    try {
        // Plan.
        std::optional<json::value> plan;
        std::exception_ptr fetch_failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
            std::shared_ptr<AgentClient> agent = agent_required();
            auto fetch = agent->get_plan(task_id());
            plan = co_await chat_controller_detail::within(clock_, std::move(fetch), seconds(PLAN_FETCH_TIMEOUT_S));
        }());
        const std::string text = fetched_plan_text(plan, fetch_failure);
        if (text.empty()) {
            if (owned())
                co_await release_plan_claim(false);
            json::object msg = error_message("no_plan_to_execute");
            co_await emit(msg);
            co_return;
        }

        // Mode and connection.
        co_await store_agent_mode("agent");
        co_await start_watch();
        std::shared_ptr<tunnel::TunnelClient> tunnel = tunnel_required();
        // No limit of the tunnel's own: the session's clock bounds the wait.
        auto ready = tunnel->wait_ready(-1.0);
        const bool tunnel_ready =
            co_await chat_controller_detail::within(clock_, std::move(ready), seconds(PLAN_TUNNEL_TIMEOUT_S));
        if (!tunnel_ready) {
            if (owned())
                co_await release_plan_claim(false);
            json::object msg = error_message("tunnel not ready — reconnect and try again");
            co_await emit(msg);
            co_return;
        }

        // User row.
        run_.hide_bubble();
        const std::string row_task = task_id();
        Row fresh;
        fresh["id"] = common::uuid4();
        fresh["kind"] = "user";
        fresh["text"] = text;
        auto append = [this, &fresh, &row_task] { return append_transcript_item(fresh, row_task, MetaRoot(store())); };
        Row row = co_await common::run_on_pool(pool_, std::move(append));
        // The router sends this message back under an id of its own, naming
        // the run it starts: that copy is not shown or stored again.
        const std::string row_id = common::member_text(row, "id");
        watch_.note_posted_user_row(row_task, text, row_id);
        EventWatch::PostedRowAnswer posted(watch_, row_id);
        invalidate_chats_cache();
        co_await emit_chats(true, std::string());
        json::object fields;
        fields["busy"] = true;
        fields["active_run_id"] = "";
        auto save = [this, &fields, &row_task] { save_task_state(fields, row_task, MetaRoot(store())); };
        co_await common::run_on_pool(pool_, std::move(save));

        // Start.
        started = true;
        std::optional<json::value> answer;
        std::exception_ptr start_failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
            std::shared_ptr<AgentClient> agent = agent_required();
            UserMessage start = plan_start_message(tunnel_required()->worker_mcp_os_url(),
                                                   state_ ? state_->model_id : std::string());
            auto request = agent->append_user_message(task_id(), std::move(start));
            answer = co_await chat_controller_detail::within(clock_, std::move(request), seconds(PLAN_START_TIMEOUT_S));
        }());
        if (start_failure || !answer) {
            if (owned()) {
                co_await release_plan_claim(true);
                run_.stop_awaiting();
            }
            if (start_failure)
                std::rethrow_exception(start_failure);
            json::object msg = error_message("tunnel timeout");
            co_await emit(msg);
            sends_.schedule_drain_queue();
            co_return;
        }
        if (owned())
            run_.stop_awaiting();
        attached = true;

        // Attach.
        const std::string run_id =
            answer->is_object() ? common::member_text(answer->get_object(), "run_id") : std::string();
        posted.answered(run_id);
        co_await show_plan_run(run_id, std::move(row));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Failures the steps above do not report themselves: the claim goes back
    // before the error reaches the caller. A cancelled execution has no turn
    // of the loop left for the stored state, so only the flags change. Once
    // the router started the run, the run owns the claim.
    if (attached)
        std::rethrow_exception(failure);
    if (common::is_cancellation(failure)) {
        if (owned())
            live_.end_run(started ? RunEndReason::PlanAbandoned : RunEndReason::ClaimGivenBack);
        std::rethrow_exception(failure);
    }
    if (owned() && run_.busy()) {
        auto release = release_plan_claim(started);
        std::optional<std::string> failed = co_await common::failure_of(std::move(release));
        if (failed)
            log().warn("execute_plan release failed: {}", *failed);
        run_.stop_awaiting();
    }
    std::rethrow_exception(failure);
}

} // namespace quorv_ai_agent_vyn::control
