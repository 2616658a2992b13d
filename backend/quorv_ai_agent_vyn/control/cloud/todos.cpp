#include "quorv_ai_agent_vyn/control/cloud/todos.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

namespace {

constexpr const char* STATUS_FROM_ENUM[] = {"pending", "pending", "in_progress", "completed", "cancelled"};

struct Alias {
    std::string_view key;
    const char* status;
};

constexpr Alias STATUS_ALIASES[] = {
    {"todo_item_status_unspecified", "pending"},
    {"todo_item_status_pending", "pending"},
    {"todo_item_status_in_progress", "in_progress"},
    {"todo_item_status_completed", "completed"},
    {"todo_item_status_cancelled", "cancelled"},
    {"unspecified", "pending"},
    {"pending", "pending"},
    {"in_progress", "in_progress"},
    {"inprogress", "in_progress"},
    {"completed", "completed"},
    {"done", "completed"},
    {"cancelled", "cancelled"},
    {"canceled", "cancelled"},
};

// The first non-empty of the members named, else null.
const json::value& first_set(const json::object& o, std::string_view a, std::string_view b)
{
    const json::value& first = common::member_or_null(o, a);
    return common::py_truthy(first) ? first : common::member_or_null(o, b);
}

} // namespace

const char* normalize_status(const json::value& raw)
{
    if (raw.is_bool())
        return raw.get_bool() ? "completed" : "pending";
    if (raw.is_int64() || raw.is_uint64()) {
        const bool in_table = raw.is_int64() ? raw.get_int64() >= 0 && raw.get_int64() <= 4 : raw.get_uint64() <= 4;
        if (!in_table)
            return "pending";
        return STATUS_FROM_ENUM[raw.is_int64() ? raw.get_int64() : static_cast<std::int64_t>(raw.get_uint64())];
    }
    std::string key = common::lower(common::strip(common::py_truthy(raw) ? common::py_str(raw) : "pending"));
    std::replace(key.begin(), key.end(), '-', '_');
    for (const Alias& alias : STATUS_ALIASES) {
        if (alias.key == key)
            return alias.status;
    }
    return "pending";
}

json::array normalize_todo_items(const json::value& raw)
{
    json::array out;
    if (!raw.is_array())
        return out;
    const json::array& list = raw.get_array();
    for (std::size_t p = 0; p < list.size(); ++p) {
        if (!list[p].is_object())
            continue;
        const json::object& item = list[p].get_object();
        const json::value& content_raw = first_set(item, "content", "text");
        std::string content = common::py_truthy(content_raw) ? common::strip(common::py_str(content_raw)) : "";
        if (content.empty())
            continue;
        const json::value& id_raw = common::member_or_null(item, "id");
        std::string id = common::py_truthy(id_raw) ? common::py_str(id_raw) : "todo-" + std::to_string(p + 1);
        const json::value& label_raw = first_set(item, "activeForm", "active_form");
        std::string label = common::py_truthy(label_raw) ? common::strip(common::py_str(label_raw)) : "";

        json::object clean;
        clean["id"] = std::move(id);
        clean["content"] = std::move(content);
        clean["status"] = normalize_status(common::member_or_null(item, "status"));
        if (!label.empty())
            clean["activeForm"] = std::move(label);
        out.emplace_back(std::move(clean));
    }
    return out;
}

TodoCounts todo_counts(const json::array& items)
{
    TodoCounts counts;
    for (const json::value& v : items) {
        if (!v.is_object())
            throw std::invalid_argument("todo_counts: an item is not an object");
        const json::value& status_raw = common::member_or_null(v.get_object(), "status");
        std::string status = common::py_truthy(status_raw) ? common::py_str(status_raw) : "pending";
        if (status == "completed")
            ++counts.completed;
        else if (status != "cancelled")
            ++counts.remaining;
    }
    counts.total = static_cast<std::int64_t>(items.size());
    return counts;
}

json::object todos_envelope(const json::array& items)
{
    TodoCounts counts = todo_counts(items);
    return json::object{{"type", "todos"},
                        {"items", items},
                        {"completed", counts.completed},
                        {"remaining", counts.remaining},
                        {"total", counts.total}};
}

} // namespace quorv_ai_agent_vyn::control
