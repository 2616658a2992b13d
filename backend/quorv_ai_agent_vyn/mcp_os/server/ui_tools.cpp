/*
 * Turns one ui tool call into one or two request messages for the sender tab, and the tab's answer
 * into a tool result. call_ui_tool checks the ids and arguments first and sends nothing until they
 * pass, so a refusal leaves the tab untouched. The exchange itself is await_client: it opens the
 * pending entry, sends, waits within a limit and reports trouble as an object with `ok` false, the
 * same shape a tab uses to refuse. The branches therefore test one kind of acknowledgement,
 * whether it came from the tab or from here. State is limited to the host pointer; the pending
 * entries belong to the host.
 */
#include "quorv_ai_agent_vyn/mcp_os/server/ui_tools.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// ui_state walks this list rather than the caller's object, so it fixes both which members are
// forwarded and the order they are sent in.
constexpr std::array<std::string_view, 6> STATE_KEYS = {"part", "section", "offset", "limit", "index", "href"};
// Actions whose `path` goes through ui_sandbox_path. For an action outside this list a given path
// is dropped: refresh_tree with a path sends empty args.
constexpr std::array<std::string_view, 7> PATH_ACTIONS = {"download",      "open_preview",  "close_preview",
                                                           "focus_tree",    "expand_tree",   "collapse_tree",
                                                           "add_to_chat"};
constexpr std::array<std::string_view, 3> MODES = {"agent", "ask", "plan"};
constexpr std::array<std::string_view, 6> PANELS = {"projects", "workspaces", "files", "tree", "preview", "chat"};
// Compared with trimmed, lower-cased text, so entries must be lower case. Any other answer, "yes"
// included, is a denial.
constexpr std::array<std::string_view, 3> APPROVALS = {"approve", "approved", "allow"};
// Also matched after trimming and lower-casing. A value that is not listed, such as "n", leaves
// ui_eval on.
constexpr std::array<std::string_view, 4> EVAL_OFF = {"0", "false", "no", "off"};

// Exact comparison: callers that want to accept blanks or capitals normalise the value first.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Kept apart from among because UI_CALL_ACTIONS is a built-in array, from which the std::array
// parameter cannot be deduced.
bool is_action(std::string_view value)
{
    return std::find(std::begin(UI_CALL_ACTIONS), std::end(UI_CALL_ACTIONS), value) != std::end(UI_CALL_ACTIONS);
}

// Tools report their failures by returning this value rather than by throwing, so the caller still
// gets a well-formed result.
json::object failure(std::string_view text)
{
    return ui_tool_result(text, true);
}

// The failure text of an acknowledgement whose `ok` is false.
std::string ack_error(const json::object& ack, std::string fallback)
{
    // An empty error text counts as none: an acknowledgement of {"ok": 0, "error": ""} to a toast
    // reads "ui_call toast failed".
    std::string error = common::member_text(ack, "error");
    return error.empty() ? std::move(fallback) : error;
}

// Carries `ok` and `error` as a tab's own refusal does, so the branches of call_ui_tool need no
// separate path for a lost or late answer.
json::object ack_failure(std::string error)
{
    return json::object{{"ok", false}, {"error", std::move(error)}};
}

// Built from the array that is_action searches, so the refusal cannot list other actions than
// those accepted.
std::string action_list_text()
{
    std::string out = "[";
    bool first = true;
    for (std::string_view name : UI_CALL_ACTIONS) {
        if (!first) out += ", ";
        first = false;
        out += '\'';
        out += name;
        out += '\'';
    }
    out += ']';
    return out;
}

// The fresh id ties an answer to this one message; the two messages of ui_eval must not share one.
// The caller adds `args` or `preview` afterwards.
json::object request_message(std::string_view type, std::string_view action)
{
    json::object msg;
    msg["type"] = type;
    msg["request_id"] = common::uuid4();
    msg["action"] = action;
    return msg;
}

// Parses a decimal number the way a float conversion of text does: blanks
// around it, an optional sign, digits with a point and an exponent, or
// inf/infinity/nan in any case. Hexadecimal and anything else: nullopt.
std::optional<double> parse_decimal(std::string_view text)
{
    const std::string trimmed = common::strip(text);
    if (trimmed.empty()) return std::nullopt;
    // Filters before strtod, which by itself would also take hexadecimal and the nan(...) form.
    // "0x10" fails here at its x; the letters let through besides e are those of inf, infinity and
    // nan.
    for (char c : trimmed) {
        const bool allowed = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E' ||
                             std::string_view("infatyINFATY").find(c) != std::string_view::npos;
        if (!allowed) return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    // The filter passes characters, not syntax. For "1-2" strtod stops after the 1, so the end
    // pointer falls short and the text is refused instead of being read as 1.
    if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
    return value;
}

std::chrono::steady_clock::duration seconds_duration(double seconds)
{
    // Written as a negated comparison so that NaN, like zero and negative values, gives no wait at
    // all instead of reaching the integer cast.
    if (!(seconds > 0.0)) return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

json::object ui_tool_result(std::string_view text, bool is_error)
{
    return tool_result(text, is_error);
}

json::object ui_json_tool_result(const json::object& payload, bool is_error)
{
    common::DumpOptions options;
    options.ensure_ascii = false;
    std::string text;
    common::dump_to(text, payload, options);
    return tool_result(text, is_error);
}

bool ui_eval_enabled()
{
    // An unset and an empty variable both read as "1". A value of blanks alone strips to an empty
    // text, which is not in EVAL_OFF, so it leaves ui_eval on too.
    const char* raw = std::getenv("VYN_UI_EVAL");
    const std::string value = common::lower(common::strip(raw != nullptr && *raw != '\0' ? raw : "1"));
    return !among(EVAL_OFF, value);
}

double ui_eval_timeout_s(const json::value* timeout_ms)
{
    if (timeout_ms == nullptr || timeout_ms->is_null()) return UI_ACK_TIMEOUT_S;
    std::optional<double> value;
    if (timeout_ms->is_bool())
        value = timeout_ms->get_bool() ? 1.0 : 0.0;
    else if (timeout_ms->is_number())
        value = timeout_ms->to_number<double>();
    else if (timeout_ms->is_string())
        value = parse_decimal(timeout_ms->get_string());
    // A list, an object or an unreadable text left the value unset. Such input gets the default of
    // 30 seconds, while a readable but tiny number gets the floor of 1.
    if (!value) return UI_ACK_TIMEOUT_S;
    // Comparisons arranged so that NaN ends at the floor, as a clamp through
    // min and max leaves it.
    const double v = *value / 1000.0;
    // 120000 gives 120 and is capped to 60; 500 gives 0.5 and is raised to 1. With NaN both
    // comparisons are false, so it passes the cap and ends as 1; infinity ends as 60.
    const double capped = 60.0 < v ? 60.0 : v;
    return capped > 1.0 ? capped : 1.0;
}

std::optional<std::string> ui_sandbox_path(std::string_view path)
{
    std::string trimmed = common::strip(path);
    // An empty path is reported by nullopt and a forbidden one by exception, which lets the caller
    // word the two refusals differently.
    if (trimmed.empty()) return std::nullopt;
    // Only the check matters: the tab resolves the path itself, against the
    // workspace it shows.
    (void)resolve_workspace_path(trimmed);
    return trimmed;
}

asio::awaitable<json::object> UiTools::await_client(std::string client_id, json::object msg, double timeout_s)
{
    std::string request_id = common::strip(common::member_text(msg, "request_id"));
    // A generated id has to go into the message as well as name the pending entry, since the tab's
    // answer is matched to the entry by it.
    if (request_id.empty()) {
        request_id = common::uuid4();
        msg["request_id"] = request_id;
    }
    if (!host_) co_return ack_failure("sender tab offline or unknown client_id");

    // Opened before the send, so that an answer arriving right after delivery already finds its
    // entry.
    UiToolHost::Pending pending = host_->create_ui_pending(request_id, client_id);
    std::optional<json::value> answer;
    bool delivered = false;
    bool timed_out = false;
    // A catch handler may not contain co_await, and the cancellation state below is read with one.
    // The handlers therefore just record what happened, and the outcome is dealt with after the
    // block.
    std::exception_ptr failure;
    try {
        delivered = co_await host_->emit_to_client_id(client_id, std::move(msg));
        if (delivered) {
            // The wait alone ends at the limit: the entry stays the hub's,
            // which the pops below settle.
            auto wait = common::with_timeout(pending->wait(), seconds_duration(timeout_s), "UI ack");
            answer = co_await std::move(wait);
        }
    } catch (const common::TimeoutError&) {
        timed_out = true;
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        host_->pop_ui_pending(request_id);
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        // An entry cancelled by someone else (a request id reused while this
        // one waited) is no answer; the call itself goes on.
        if (state.cancelled() == asio::cancellation_type::none && pending->cancelled() &&
            common::is_cancellation(failure))
            co_return ack_failure("invalid UI ack");
        std::rethrow_exception(failure);
    }
    // Nobody will answer a message that reached no tab, so the entry is removed at once instead of
    // waiting out the limit.
    if (!delivered) {
        host_->pop_ui_pending(request_id);
        co_return ack_failure("sender tab offline or unknown client_id");
    }
    if (timed_out) {
        host_->pop_ui_pending(request_id);
        // Whole seconds, cut and not rounded: a limit of 1.5 reads "1s". Going through an integer
        // also keeps to_string from printing decimals.
        const double whole = std::trunc(timeout_s);
        co_return ack_failure("UI ack timeout after " + std::to_string(static_cast<long long>(whole)) + "s");
    }
    // No pop on this path: it relies on the host having dropped the entry when it completed it. An
    // answer that is a list or a text falls through to the error below.
    if (answer && answer->is_object()) co_return std::move(answer->as_object());
    co_return ack_failure("invalid UI ack");
}

asio::awaitable<json::object> UiTools::call_ui_tool(std::string name, json::value arguments, std::string task_id,
                                                    std::string run_id)
{
    task_id = common::strip(task_id);
    run_id = common::strip(run_id);
    if (task_id.empty()) co_return failure("task_id required for ui tools");
    // A null host yields the same empty id as a host that knows no tab, so both end in the refusal
    // below, before the tool name or the arguments are looked at.
    const std::string client_id = host_ ? host_->sender_client_id(task_id, run_id) : std::string();
    if (client_id.empty())
        co_return failure("no originating sender tab for this run/task — user must send a message from an open VYN UI");

    const std::string tool = common::strip(name);
    json::object a;
    // Values that count as empty, an empty list among them, leave `a` without members. A non-empty
    // list throws here, even when the tool name is unknown.
    if (common::py_truthy(arguments)) {
        if (!arguments.is_object()) throw std::invalid_argument("ui tool arguments must be a JSON object");
        a = std::move(arguments.as_object());
    }

    if (tool == "ui_state") {
        json::object state_args;
        for (std::string_view key : STATE_KEYS) {
            const json::value* v = a.if_contains(key);
            // Null and empty text mean "not given", but 0 and false are forwarded, because offset
            // 0 is a real position.
            if (v == nullptr || v->is_null() || (v->is_string() && v->get_string().empty())) continue;
            state_args[key] = *v;
        }
        json::object msg = request_message("client_action", "state");
        msg["args"] = std::move(state_args);
        json::object ack = co_await await_client(client_id, std::move(msg), UI_ACK_TIMEOUT_S);
        // `ok` is judged by truthiness: 0 or a missing member fails, whereas the text "false"
        // passes.
        if (!common::member_flag(ack, "ok")) co_return failure(ack_error(ack, "ui_state failed"));
        json::object payload;
        // An object result becomes the payload itself; anything else is wrapped, so [1, 2] turns
        // into {"raw": [1, 2]} and the client id still has an object to go into.
        if (json::value* result = ack.if_contains("result"); result != nullptr && result->is_object())
            payload = std::move(result->as_object());
        else
            payload["raw"] = common::member_or_null(ack, "result");
        // Replaces a member of that name where it stands, else comes last.
        payload["client_id"] = client_id;
        co_return ui_json_tool_result(payload);
    }

    if (tool == "ui_call") {
        const std::string action = common::strip(common::member_text(a, "action"));
        if (!is_action(action)) co_return failure("action must be one of " + action_list_text());
        json::object call_args;
        if (among(PATH_ACTIONS, action)) {
            const std::string raw_path = common::member_text(a, "path");
            // close_preview may come without a path, and a blank one is then left out of the args.
            // A path that is given gets the same check as for the other actions.
            if (action != "close_preview" || !common::strip(raw_path).empty()) {
                std::optional<std::string> path;
                // Just the sandbox's refusal becomes an error result with its own text; an
                // exception of another kind leaves the call.
                try {
                    path = ui_sandbox_path(raw_path);
                } catch (const std::invalid_argument& refused) {
                    co_return failure(refused.what());
                }
                if (!path) co_return failure("path required");
                call_args["path"] = std::move(*path);
            }
        }
        if (action == "add_to_chat") {
            // An empty type is left out. start and end keep whatever JSON type they came with, and
            // null alone is dropped, so a start of 0 survives.
            if (common::member_flag(a, "type")) call_args["type"] = common::member_text(a, "type");
            for (std::string_view key : {std::string_view("start"), std::string_view("end")}) {
                const json::value* v = a.if_contains(key);
                if (v != nullptr && !v->is_null()) call_args[key] = *v;
            }
        } else if (action == "toast") {
            call_args["message"] = common::member_text(a, "message");
        } else if (action == "copy") {
            call_args["text"] = common::member_text(a, "text");
        } else if (action == "set_mode") {
            // The normalised text is what gets sent: "PLAN " reaches the tab as "plan".
            std::string mode = common::lower(common::strip(common::member_text(a, "mode")));
            if (!among(MODES, mode)) co_return failure("mode must be agent|ask|plan");
            call_args["mode"] = std::move(mode);
        } else if (action == "set_panel") {
            std::string panel = common::lower(common::strip(common::member_text(a, "panel")));
            if (!among(PANELS, panel)) co_return failure("panel must be projects|files|preview|chat");
            call_args["panel"] = std::move(panel);
        } else if (action == "terminal" || action == "browser_panel") {
            // The member must be present, but its value is taken by truthiness: null closes, and
            // the text "false" opens.
            if (!a.contains("open")) co_return failure("open bool required");
            call_args["open"] = common::member_flag(a, "open");
        } else if (action == "focus_workspace") {
            std::string id = common::member_text(a, "workspace_id");
            // The fallback looks at the untrimmed text, so a workspace_id of blanks does not fall
            // back to `id` and is refused.
            if (id.empty()) id = common::member_text(a, "id");
            id = common::strip(id);
            if (id.empty()) co_return failure("workspace_id required");
            call_args["workspace_id"] = std::move(id);
        } else if (action == "set_composer") {
            call_args["text"] = common::member_text(a, "text");
            call_args["append"] = common::member_flag(a, "append");
        }
        // Actions with no branch above, such as open_git and scroll_chat, get here with empty
        // args.
        json::object msg = request_message("client_action", action);
        msg["args"] = std::move(call_args);
        json::object ack = co_await await_client(client_id, std::move(msg), UI_ACK_TIMEOUT_S);
        if (!common::member_flag(ack, "ok")) co_return failure(ack_error(ack, "ui_call " + action + " failed"));
        json::object payload;
        payload["ok"] = true;
        payload["action"] = action;
        payload["result"] = common::member_or_null(ack, "result");
        co_return ui_json_tool_result(payload);
    }

    if (tool == "ui_eval") {
        if (!ui_eval_enabled()) co_return failure("ui_eval disabled (VYN_UI_EVAL=0)");
        std::string script = common::member_text(a, "js");
        // Trimming serves this test alone; the script is shown and run with its blanks as given.
        if (common::strip(script).empty()) co_return failure("js required");
        // One limit applies to each of the two waits separately, so with 60 seconds the call can
        // take up to about 120.
        const double timeout = ui_eval_timeout_s(a.if_contains("timeout_ms"));

        // The user approves the very script that will run: the confirmation
        // carries all of it, however long, never a shortened preview.
        json::object ask = request_message("client_permission", "eval");
        ask["preview"] = script;
        json::object permission = co_await await_client(client_id, std::move(ask), timeout);
        const std::string answered_by = common::member_text(permission, "client_id");
        if (!answered_by.empty() && answered_by != client_id)
            co_return failure("ui_eval permission resolved by wrong tab");
        // The decision alone counts, not `ok`. A timeout or an unreachable tab yields an object
        // without a decision, which ends as a denial reading "no decision".
        const std::string decision = common::lower(common::strip(common::member_text(permission, "decision")));
        if (!among(APPROVALS, decision))
            co_return failure("ui_eval denied by user (" + (decision.empty() ? std::string("no decision") : decision) +
                              ")");

        // Built once the approval has passed, under a request id of its own, so an answer to the
        // question cannot pass for the result of the run.
        json::object run = request_message("client_action", "eval");
        run["args"] = json::object{{"js", std::move(script)}};
        json::object ack = co_await await_client(client_id, std::move(run), timeout);
        if (!common::member_flag(ack, "ok")) co_return failure(ack_error(ack, "ui_eval failed"));
        json::object payload;
        payload["ok"] = true;
        payload["result"] = common::member_or_null(ack, "result");
        co_return ui_json_tool_result(payload);
    }

    co_return failure("unknown ui tool: " + tool);
}

} // namespace quorv_ai_agent_vyn::mcp_os
