/*
 * Plays a scripted agent run as a coroutine and streams it as JSON events through the router.
 * run_started builds a shared Run, puts it in live_ and spawns play, which grows the thinking, the
 * card and the answer and sends snapshots of them; ask_permission and call_tool are its long
 * waits. Calls from outside find the Run in live_, change it and set one of its events to wake the
 * play. finish ends a run once, and emit drops whatever comes after it. There are no locks here,
 * so after construction the calls belong on the loop that plays the runs.
 */
#include "stand_ins/router/demo_agent.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "stand_ins/json_fields.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// The logger is looked up on the first call, not during static initialisation, and the static
// keeps it for later calls.
std::shared_ptr<spdlog::logger> demo_log()
{
    static auto logger = common::get_logger("plimo.stand_ins.demo");
    return logger;
}

// The tool card status words of the bubble.
constexpr std::string_view CARD_RUNNING = "Выполняется";
// cancel reads this word and CARD_FAILED back from the card: a card with either has its outcome
// and keeps it, while a running or waiting one is turned into a failed one. The words are
// therefore compared as well as displayed.
constexpr std::string_view CARD_DONE = "Завершено";
constexpr std::string_view CARD_FAILED = "Ошибка";
constexpr std::string_view CARD_WAITING = "WAITING_PERMISSION";

constexpr std::string_view TOOL_NAME = "LS";
// emit_plan hands this to the router with the plan; play later takes it from plan_answer as the
// user row's text when the executing message has none.
constexpr std::string_view EXECUTE_PLAN_MESSAGE = "Execute the approved plan.";

// Arguments that carry an edit's diff; the router leaves them out of cards.
constexpr std::string_view DIFF_ARGS[] = {"old_string", "new_string", "edits"};

// The chunks are joined with no separator, so the trailing spaces of the first two belong to the
// text.
const std::vector<std::string> THINKING = {"The user wants to know ", "what is in the workspace. ",
                                           "Listing its root answers that."};

// The text of a tools/call result: its text content parts, one per line.
std::string result_text(const json::object& result)
{
    // Parts of other types are skipped, and a result without a content array gives an empty
    // string. Text parts "a" and "b" with an image between them give two lines, a and b.
    std::string text;
    if (const auto* content = result.if_contains("content"); content && content->is_array()) {
        for (const auto& part : content->as_array()) {
            if (!part.is_object() || text_of(part.as_object(), "type") != "text") continue;
            if (!text.empty()) text += "\n";
            text += text_of(part.as_object(), "text");
        }
    }
    return text;
}

} // namespace

json::object slim_card_args(const json::object& args)
{
    json::object out;
    for (const auto& [key, value] : args) {
        if (std::find(std::begin(DIFF_ARGS), std::end(DIFF_ARGS), key) != std::end(DIFF_ARGS)) continue;
        // Strings alone are cut; numbers, arrays and objects pass whole. A string of exactly 500
        // characters stays as it is, one of 600 becomes its first 500 plus the ellipsis.
        if (value.is_string() && common::cp_len(value.as_string()) > CARD_TEXT_LIMIT) {
            out[key] = common::cp_truncate(value.as_string(), CARD_TEXT_LIMIT) + "…";
        } else {
            out[key] = value;
        }
    }
    return out;
}

// One run's state, shared by live_, through which outside calls find it, and the play coroutine,
// which holds its own shared_ptr. Dropping the entry from live_ therefore doesn't free a Run that
// is still being played.
struct DemoAgent::Run {
    std::string task_id;
    std::string run_id;
    // Kept when the run has no integer mode. 2 is neither PERMISSION_MODE_ASK (4) nor
    // PERMISSION_MODE_PLAN (5), so the script goes straight to the tool call.
    std::int64_t permission_mode = 2;
    bool execute_plan = false;
    json::object message;
    std::int64_t started_ms = static_cast<std::int64_t>(common::time_seconds() * 1000);

    // The bubble as it grows.
    std::string thinking;
    bool thinking_closed = false;
    std::string intro;
    std::string answer;
    // Made before there is a card, since the answer segment, the permission request, the card and
    // the router's record all refer to the call by this one id.
    std::string tool_call_id = "call-" + common::uuid4();
    json::object card_args{{"path", "."}};
    std::optional<json::object> card;
    json::array pending_permissions;
    json::value plan = nullptr;
    std::chrono::steady_clock::time_point last_bubble{};

    // The permission request, while one is open.
    std::string permission_id;
    // Empty until somebody answers; after a timeout ask_permission reads that as not approved.
    std::optional<std::int64_t> decision;
    common::AsyncEvent resolved;

    // Once true, emit and finish do nothing for this run, and pause and the steps built on it
    // return false.
    bool finished = false;
    // Set when the run ends from outside (cancel, stop): every wait returns.
    common::AsyncEvent stop;

    // Builds a full snapshot from the current fields, not a difference. The order values place the
    // parts: thinking 0, intro 1, tool card 2, answer 3. With done set, the thinking and the
    // answer are marked closed even if the run ended halfway through them.
    json::object bubble(bool done) const
    {
        json::array segments;
        if (!intro.empty())
            segments.push_back(
                json::object{{"text", intro}, {"afterToolCallId", nullptr}, {"order", 1}, {"closed", true}});
        if (!answer.empty())
            segments.push_back(
                json::object{{"text", answer}, {"afterToolCallId", tool_call_id}, {"order", 3}, {"closed", done}});
        json::value blocks = nullptr;
        if (!thinking.empty())
            blocks = json::array{json::object{
                {"content", thinking}, {"afterToolCallId", nullptr}, {"order", 0}, {"closed", thinking_closed || done}}};
        json::array cards;
        if (card) cards.push_back(*card);
        // The text of the segments in one string: intro and answer with a blank line between them,
        // or the answer alone when there is no intro.
        std::string content = intro;
        if (!answer.empty()) content += (content.empty() ? "" : "\n\n") + answer;
        return json::object{{"type", "ai"},
                            {"content", content},
                            {"contentSegments", std::move(segments)},
                            {"thinking", std::move(blocks)},
                            {"toolCalls", std::move(cards)},
                            {"plan", plan},
                            {"isDone", done},
                            {"pendingPermissions", pending_permissions},
                            {"subagents", json::array{}},
                            {"tsMs", started_ms}};
    }

    // Replaces the whole card, so nothing lingers from an earlier status. ok stays out of the JSON
    // until an outcome is passed in.
    void set_card(std::string_view status, std::optional<bool> ok = {}, json::value result = nullptr)
    {
        json::object c{{"toolCallId", tool_call_id},
                       {"tool", TOOL_NAME},
                       {"toolName", TOOL_NAME},
                       {"title", "LS ."},
                       {"status", status},
                       {"description", nullptr},
                       {"args", slim_card_args(card_args)},
                       {"result", std::move(result)},
                       {"order", 2}};
        if (ok) c["ok"] = *ok;
        card = std::move(c);
    }
};

DemoAgent::DemoAgent(RouterStandIn& router, TunnelHub& tunnel, DemoOptions options)
    : router_(router), tunnel_(tunnel), options_(options)
{
}

DemoAgent::~DemoAgent() = default;

void DemoAgent::stop()
{
    // Runs are marked before the scope is cancelled, so a play that still reaches a step emits
    // nothing. finish is bypassed: no final bubble or status goes out, and finish_run isn't
    // called.
    for (auto& [id, run] : live_) {
        run->finished = true;
        run->stop.set();
    }
    live_.clear();
    plays_.cancel();
}

void DemoAgent::forget_runs()
{
    // The scope is left alone here because later runs are spawned in it too. Each play wakes from
    // its wait, sees finished and returns.
    for (auto& [id, run] : live_) {
        run->finished = true;
        run->stop.set();
    }
    live_.clear();
}

void DemoAgent::run_started(const json::object& run, const json::object& message)
{
    if (!loop_) {
        demo_log()->warn("demo agent has no loop; run {} is not played", text_of(run, "run_id"));
        return;
    }
    auto r = std::make_shared<Run>();
    r->task_id = text_of(run, "task_id");
    r->run_id = text_of(run, "run_id");
    if (const auto* mode = run.if_contains("permission_mode"); mode && mode->is_int64())
        r->permission_mode = mode->as_int64();
    r->execute_plan = is_set(run, "execute_approved_plan");
    r->message = message;
    // Registered before the play is spawned, so that cancel and permission_resolved can find the
    // run from its start.
    live_[r->run_id] = r;
    plays_.spawn(loop_, play(r), "demo run");
}

bool DemoAgent::cancel(const std::string& run_id)
{
    auto it = live_.find(run_id);
    if (it == live_.end()) return false;
    // finish erases the map entry, which invalidates the iterator; this copy keeps the Run usable
    // afterwards.
    std::shared_ptr<Run> run = it->second;
    // The card and the pending requests are settled before finish, because finish puts them into
    // the final bubble. Cancelling while the answer is being written leaves a completed card as it
    // was.
    if (run->card && text_of(*run->card, "status") != CARD_DONE && text_of(*run->card, "status") != CARD_FAILED)
        run->set_card(CARD_FAILED, false, json::object{{"preview", "cancelled"}});
    run->pending_permissions.clear();
    finish(*run, "cancelled");
    // Wakes a play that is sleeping or waiting for the tunnel. finished is already set by finish,
    // so the play returns without another event.
    run->stop.set();
    return true;
}

void DemoAgent::permission_resolved(const std::string& task_id, const std::string& permission_request_id,
                                    const std::string& tool_call_id, std::int64_t decision)
{
    for (auto& [id, run] : live_) {
        if (run->task_id != task_id || run->permission_id.empty()) continue;
        // An answer may name the request or the tool call, and the call's id is also accepted in
        // the place of the request id.
        if (run->permission_id != permission_request_id && run->tool_call_id != tool_call_id &&
            run->tool_call_id != permission_request_id)
            continue;
        run->decision = decision;
        run->resolved.set();
        return;
    }
    demo_log()->info("permission answer for no open request task={} id={}", task_id, permission_request_id);
}

// Wraps an event for the router: kind and run_id first, then the caller's fields, moved out of the
// event, then version and time, which would overwrite fields of the same name. The event must have
// a kind, as at() throws without one.
void DemoAgent::emit(Run& run, json::object event)
{
    if (run.finished) return;
    json::object full{{"kind", event.at("kind")}, {"run_id", run.run_id}};
    for (auto& [key, value] : event) {
        if (key != "kind") full[key] = std::move(value);
    }
    full["ui_schema_version"] = 1;
    full["created_at"] = common::now_iso();
    router_.push_event(run.task_id, std::move(full));
}

void DemoAgent::emit_plan(Run& run, json::object plan)
{
    const std::string execute = std::string(EXECUTE_PLAN_MESSAGE);
    // The router gets the plan before the event goes out, so a reader who reacts to the event can
    // already fetch it. run.plan makes later bubbles carry it as well.
    router_.set_plan(run.task_id, plan, execute);
    run.plan = plan;
    emit(run, json::object{{"kind", "plan"}, {"plan_updated", true}, {"payload", json::object{{"plan", plan}}}});
}

void DemoAgent::finish(Run& run, const std::string& status)
{
    if (run.finished) return;
    // Both closing events must precede the line that sets finished, as emit drops events after it.
    emit(run, json::object{{"kind", "bubble"}, {"done", true}, {"bubble", run.bubble(true)}});
    emit(run, json::object{{"kind", "status"}, {"text", status}, {"busy", false}});
    run.finished = true;
    // The caller still holds a shared_ptr, so run stays valid after this erase; the next line
    // needs its run_id.
    live_.erase(run.run_id);
    router_.finish_run(run.run_id, status);
}

// False when the run was ended from outside meanwhile.
asio::awaitable<bool> DemoAgent::pause(Run& run, std::chrono::steady_clock::duration duration)
{
    // The || of Asio's awaitable operators completes with whichever side is first and cancels the
    // other, so a cancelled run doesn't sleep out its time. A zero duration skips the wait
    // altogether.
    if (duration.count() > 0) co_await (common::sleep_for(duration) || run.stop.wait());
    co_return !run.finished;
}

// One bubble event of the run's current state, at most 30 a second.
asio::awaitable<bool> DemoAgent::bubble_patch(Run& run)
{
    auto since = std::chrono::steady_clock::now() - run.last_bubble;
    std::chrono::steady_clock::duration wait = options_.step;
    // Normally one step, lengthened when that would come too close to the last bubble. With a 2 ms
    // step and a bubble sent 10 ms ago, 12 is below 34, so the wait becomes 24 ms. The default 40
    // ms step already exceeds the gap.
    if (since + wait < MIN_BUBBLE_GAP) wait = MIN_BUBBLE_GAP - since;
    if (!co_await pause(run, wait)) co_return false;
    run.last_bubble = std::chrono::steady_clock::now();
    emit(run, json::object{{"kind", "bubble"}, {"bubble", run.bubble(false)}});
    co_return !run.finished;
}

// Raises the permission request and waits for its answer; true when it was
// approved and the run goes on.
asio::awaitable<bool> DemoAgent::ask_permission(Run& run)
{
    // From here until the id is cleared, permission_resolved can match this run.
    run.permission_id = "perm-" + common::uuid4();
    run.set_card(CARD_WAITING);
    run.pending_permissions.push_back(json::object{{"permissionRequestId", run.permission_id},
                                                   {"toolCallId", run.tool_call_id},
                                                   {"toolName", TOOL_NAME},
                                                   {"title", "List the workspace root"},
                                                   {"description", "LS wants to list the files in ."},
                                                   {"arguments", slim_card_args(run.card_args)},
                                                   {"destructiveHint", false},
                                                   {"readOnly", true},
                                                   {"serverId", "os"}});
    if (!co_await pause(run, MIN_BUBBLE_GAP)) co_return false;
    run.last_bubble = std::chrono::steady_clock::now();
    emit(run, json::object{{"kind", "permission"}, {"bubble", run.bubble(false)}});
    // Ends on an answer, on the run's end from outside or on the timeout. The lines below tell
    // these apart by state, not by which side completed: finished first, then decision, which is
    // still empty after a timeout and so compares unequal to the approval.
    co_await (run.resolved.wait() || run.stop.wait() || common::sleep_for(options_.permission_timeout));
    if (run.finished) co_return false;
    run.pending_permissions.clear();
    const bool approved = run.decision == PERMISSION_DECISION_APPROVE;
    run.permission_id.clear();
    // A refusal is an ordinary ending: the card fails, yet the run's status is succeeded. Card and
    // answer are set before finish so that the final bubble has them.
    if (!approved) {
        run.set_card(CARD_FAILED, false, json::object{{"preview", "denied by the user"}});
        run.answer = "The listing was not allowed, so I left the workspace alone.";
        emit(run, json::object{{"kind", "delta"}, {"text", run.answer}});
        finish(run, "succeeded");
    }
    co_return approved;
}

// Sends the LS call over the tunnel and shows how it went; true when it was
// answered and the run goes on.
asio::awaitable<bool> DemoAgent::call_tool(Run& run)
{
    run.set_card(CARD_RUNNING);
    if (!co_await bubble_patch(run)) co_return false;
    // Copies for the tunnel call to take by move; the run's own fields are needed again for the
    // record and the card.
    std::string task_id = run.task_id;
    std::string run_id = run.run_id;
    std::string server_id = "os";
    std::string name(TOOL_NAME);
    json::object arguments = run.card_args;
    auto outcome = co_await (tunnel_.call_tool(std::move(task_id), std::move(run_id), std::move(server_id),
                                               std::move(name), std::move(arguments), options_.tool_call_timeout) ||
                             run.stop.wait());
    // Index 0 is the tool call's outcome, index 1 the stop event. finished is checked too, for a
    // run that was ended although the outcome came first.
    if (run.finished || outcome.index() != 0) co_return false;
    const ToolCallOutcome& called = std::get<0>(outcome);
    auto fail = [&](const std::string& why) {
        run.set_card(CARD_FAILED, false, json::object{{"preview", why}});
        finish(run, "failed");
    };
    switch (called.status) {
    case ToolCallOutcome::Status::Unbound: {
        const std::string why = "no tunnel connection is bound to task " + run.task_id;
        // Sent before fail, since emit is silent once the run is finished.
        emit(run, json::object{{"kind", "error"}, {"message", why}});
        fail(why);
        co_return false;
    }
    case ToolCallOutcome::Status::TimedOut:
        // The division gives whole seconds: the default 60000 ms reads as 60 s.
        fail("tool call unanswered after " + std::to_string(options_.tool_call_timeout.count() / 1000) + " s");
        co_return false;
    case ToolCallOutcome::Status::Disconnected:
        fail("tunnel disconnected");
        co_return false;
    case ToolCallOutcome::Status::Answered:
        break;
    }
    // An answer without a result object counts as an error, with the error object's message or a
    // fixed text. An error answer doesn't end the run: it shows in the card and is quoted in the
    // answer.
    std::string text;
    bool is_error = false;
    if (const auto* result = called.response.if_contains("result"); result && result->is_object()) {
        text = result_text(result->as_object());
        is_error = is_set(result->as_object(), "isError");
    } else {
        is_error = true;
        const auto* error = called.response.if_contains("error");
        text = error && error->is_object() ? text_of(error->as_object(), "message") : std::string("tool call failed");
    }
    // The router's record gets the full text and arguments, while the card below gets a cut
    // preview.
    router_.record_tool_call(run.task_id,
                             json::object{{"tool_call_id", run.tool_call_id},
                                          {"run_id", run.run_id},
                                          {"tool_name", TOOL_NAME},
                                          {"args", run.card_args},
                                          {"result", json::object{{"text", text}, {"isError", is_error}}}});
    run.set_card(is_error ? CARD_FAILED : CARD_DONE, !is_error,
                 json::object{{"preview", common::cp_truncate(text, CARD_TEXT_LIMIT)}});
    if (!co_await bubble_patch(run)) co_return false;
    // Without a newline, find gives npos and substr takes the whole text; an empty text gives an
    // empty quote.
    std::string first_line = text.substr(0, text.find('\n'));
    const std::string pieces[] = {is_error ? "The listing failed: " : "The listing starts with: ", "«" + first_line + "»"};
    for (const auto& piece : pieces) {
        if (!co_await pause(run, options_.step)) co_return false;
        run.answer += piece;
        emit(run, json::object{{"kind", "delta"}, {"text", piece}});
    }
    co_return true;
}

asio::awaitable<void> DemoAgent::play(std::shared_ptr<Run> run_ptr)
{
    // The shared_ptr parameter lives in the coroutine frame, so this reference stays valid across
    // suspensions, even after live_ has dropped the run.
    Run& run = *run_ptr;
    json::object item{{"id", run.message.contains("message_id") ? run.message.at("message_id") : json::value("")},
                      {"kind", "user"},
                      {"text", run.message.contains("text") ? run.message.at("text") : json::value("")},
                      {"ts", run.message.contains("created_at") ? run.message.at("created_at") : json::value("")},
                      {"run_id", run.run_id}};
    std::optional<json::object> plan;
    if (run.execute_plan) {
        // Read before the user event is sent, since a message without text borrows the plan's
        // execute message for its row.
        json::object answer = router_.plan_answer(run.task_id);
        if (const auto* p = answer.if_contains("plan"); p && p->is_object()) plan = p->as_object();
        if (text_of(item, "text").empty()) item["text"] = answer.at("execute_user_message");
    }
    if (const auto* att = run.message.if_contains("attachments"); att && att->is_array() && !att->as_array().empty())
        item["attachments"] = *att;
    emit(run, json::object{{"kind", "user"}, {"item", std::move(item)}});
    emit(run, json::object{{"kind", "status"}, {"text", "running"}, {"busy", true}});
    if (run.execute_plan) {
        if (!plan) {
            emit(run, json::object{{"kind", "error"}, {"message", "no approved plan to execute"}});
            finish(run, "failed");
            co_return;
        }
        (*plan)["status"] = "executing";
        (*plan)["approved_at"] = common::now_iso();
        (*plan)["executed_run_id"] = run.run_id;
        emit_plan(run, *plan);
    }

    for (const auto& chunk : THINKING) {
        if (!co_await pause(run, options_.step)) co_return;
        run.thinking += chunk;
        emit(run, json::object{{"kind", "thinking"}, {"text", chunk}});
    }
    if (!co_await bubble_patch(run)) co_return;
    run.thinking_closed = true;
    run.intro = run.permission_mode == PERMISSION_MODE_PLAN && !run.execute_plan
                    ? "Here is a plan: list the workspace root, then report what is there."
                    : "Let me list the workspace root.";
    if (!co_await bubble_patch(run)) co_return;

    // Plan mode stops here with a draft and no tool call. A run that executes an approved plan
    // passes on to the tool call, even when its mode is plan.
    if (run.permission_mode == PERMISSION_MODE_PLAN && !run.execute_plan) {
        emit_plan(run, json::object{{"plan_id", "plan-" + common::uuid4()},
                                    {"status", "draft"},
                                    {"body", "# Plan\n\n1. List the workspace root.\n2. Report what is there.\n"},
                                    {"goal", json::object{{"goal", text_of(run.message, "text")},
                                                          {"acceptance", json::array{"The workspace root is listed"}},
                                                          {"status", "active"}}},
                                    {"updated_at", common::now_iso()},
                                    {"approved_at", ""},
                                    {"executed_run_id", ""}});
        finish(run, "succeeded");
        co_return;
    }

    // When either step returns false the run has already been finished, inside the step or from
    // outside, so returning is enough.
    if (run.permission_mode == PERMISSION_MODE_ASK && !co_await ask_permission(run)) co_return;
    if (!co_await call_tool(run)) co_return;

    if (!co_await pause(run, options_.step)) co_return;
    emit(run, json::object{{"kind", "todo"},
                           {"todo_updated", true},
                           {"payload", json::object{{"items", json::array{json::object{
                                                                  {"id", "todo-1"},
                                                                  {"content", "List the workspace root"},
                                                                  {"status", "completed"},
                                                                  {"activeForm", "Listing the workspace root"}}}}}}});
    if (plan) {
        (*plan)["status"] = "completed";
        emit_plan(run, *plan);
    }
    // Keeps the final bubble at least 34 ms after the last patch.
    if (!co_await pause(run, MIN_BUBBLE_GAP)) co_return;
    finish(run, "succeeded");
}

} // namespace plimo::stand_ins
