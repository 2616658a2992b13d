#include "quorv_ai_agent_vyn/control/cloud/plan.hpp"

#include <array>
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 3> GOAL_STATUSES = {"active", "done", "cancelled"};
constexpr std::array<std::string_view, 4> PLAN_STATUSES = {"draft", "approved", "executing", "completed"};
constexpr std::string_view PLAN_STATUS_PREFIX = "plan_status_";

// The text form of `v or fallback`.
std::string text_or(const json::value& v, std::string_view fallback)
{
    return common::py_truthy(v) ? common::py_str(v) : std::string(fallback);
}

// `raw` itself, or a non-blank text parsed as JSON; false when the text does
// not parse.
bool parse_if_text(const json::value& raw, json::value& out)
{
    if (!raw.is_string() || common::strip_view(raw.get_string()).empty()) {
        out = raw;
        return true;
    }
    try {
        out = common::loads(raw.get_string());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

template <std::size_t N>
bool one_of(const std::string& word, const std::array<std::string_view, N>& words)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

json::object default_goal()
{
    return json::object{{"goal", ""}, {"acceptance", json::array{}}, {"status", "active"}};
}

json::array acceptance_of(const json::value& raw)
{
    json::array out;
    auto keep = [&out](const json::value& item) {
        std::string text = common::strip(common::py_str(item));
        if (!text.empty())
            out.emplace_back(std::move(text));
    };
    if (raw.is_array()) {
        for (const json::value& item : raw.get_array())
            keep(item);
    } else if (raw.is_string()) {
        keep(raw);
    }
    return out;
}

} // namespace

json::object normalize_goal(const json::value& raw)
{
    json::value parsed;
    if (!parse_if_text(raw, parsed) || !parsed.is_object())
        return default_goal();
    const json::object& g = parsed.get_object();

    json::value accept_raw = common::member_or_null(g, "acceptance");
    json::array acceptance = common::py_truthy(accept_raw) ? acceptance_of(accept_raw) : json::array{};

    std::string status = common::lower(common::strip(text_or(common::member_or_null(g, "status"), "active")));
    if (!one_of(status, GOAL_STATUSES))
        status = "active";

    std::string goal = common::strip(text_or(common::member_or_null(g, "goal"), ""));
    return json::object{{"goal", std::move(goal)}, {"acceptance", std::move(acceptance)}, {"status", std::move(status)}};
}

json::object normalize_plan(const json::value& raw)
{
    json::value parsed;
    if (!parse_if_text(raw, parsed) || !parsed.is_object())
        parsed = json::object{};
    const json::object& p = parsed.get_object();

    std::string status = common::lower(common::strip(text_or(common::member_or_null(p, "status"), "draft")));
    if (status.starts_with(PLAN_STATUS_PREFIX))
        status.erase(0, PLAN_STATUS_PREFIX.size());
    if (!one_of(status, PLAN_STATUSES))
        status = "draft";

    json::object out;
    out["plan_id"] = common::strip(text_or(common::member_or_null(p, "plan_id"), ""));
    out["status"] = std::move(status);
    out["body"] = text_or(common::member_or_null(p, "body"), "");
    out["goal"] = normalize_goal(common::member_or_null(p, "goal"));
    out["updated_at"] = text_or(common::member_or_null(p, "updated_at"), "");
    out["approved_at"] = text_or(common::member_or_null(p, "approved_at"), "");
    out["executed_run_id"] = text_or(common::member_or_null(p, "executed_run_id"), "");
    return out;
}

bool plan_has_content(const json::object& plan)
{
    if (!common::strip_view(text_or(common::member_or_null(plan, "plan_id"), "")).empty())
        return true;
    return !common::strip_view(text_or(common::member_or_null(plan, "body"), "")).empty();
}

json::object plan_envelope(const json::value& plan)
{
    json::object normalized = normalize_plan(plan);
    bool has_content = plan_has_content(normalized);
    return json::object{{"type", "plan"}, {"plan", std::move(normalized)}, {"has_content", has_content}};
}

} // namespace quorv_ai_agent_vyn::control
