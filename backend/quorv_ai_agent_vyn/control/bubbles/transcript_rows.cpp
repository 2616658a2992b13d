/*
 * Builds and reads transcript rows for the history steps. Field readers look a key up in the row
 * and pass the pointer, null when the key is absent, through one emptiness test, so a missing
 * field and an empty one give the same result. Readers that can fail take the step's name and put
 * it at the front of the error.
 */
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::control {

RowPtr make_row(Row row)
{
    return std::make_shared<const Row>(std::move(row));
}

bool is_empty_value(const boost::json::value* v) noexcept
{
    return v == nullptr || !common::py_truthy(*v);
}

std::string text_form(const boost::json::value* v)
{
    if (is_empty_value(v))
        return {};
    // Empty values have already returned, so the boolean case can only be true and a list or map
    // reaching the default holds something.
    switch (v->kind()) {
    case boost::json::kind::string: return std::string(v->get_string());
    case boost::json::kind::int64: return std::to_string(v->get_int64());
    case boost::json::kind::uint64: return std::to_string(v->get_uint64());
    case boost::json::kind::bool_: return "True";
    case boost::json::kind::double_: return common::py_float_repr(v->get_double());
    default: return common::dumps(*v, {.ensure_ascii = false});
    }
}

std::string field_text(const Row& row, std::string_view key)
{
    return text_form(row.if_contains(key));
}

std::string_view row_kind(const Row& row) noexcept
{
    const auto* k = row.if_contains("kind");
    if (k == nullptr || !k->is_string())
        return {};
    // The view points into the row's own string, so it must not outlive the row.
    return k->get_string();
}

std::int64_t field_whole(const Row& row, std::string_view key, std::string_view op)
{
    const auto* v = row.if_contains(key);
    // Tested before the conversion, so an absent field or "" counts as 0 and doesn't reach the
    // catch below.
    if (is_empty_value(v))
        return 0;
    try {
        return common::py_int(*v);
    } catch (const std::exception& e) {
        std::string what(op);
        what += ": \"";
        what += key;
        what += "\" of row ";
        std::string id = field_text(row, "id");
        what += id.empty() ? std::string("without id") : common::py_repr(id);
        what += ": ";
        what += e.what();
        throw TranscriptRowError(what);
    }
}

const Row& row_at(const Rows& rows, std::size_t index, std::string_view op)
{
    // The index is not range-checked here; callers must pass one below rows.size().
    const RowPtr& row = rows[index];
    if (!row)
        throw TranscriptRowError(std::string(op) + ": row " + std::to_string(index) + " is not an object");
    return *row;
}

bool transcript_has_user_messages(const Rows& rows)
{
    for (const RowPtr& row : rows) {
        if (!row || row_kind(*row) != "user")
            continue;
        if (!common::strip_view(field_text(*row, "text")).empty())
            return true;
        // Reached when the text is blank, so a row with text "  " and one attachment still counts.
        const auto* attachments = row->if_contains("attachments");
        if (attachments != nullptr && attachments->is_array() && !attachments->get_array().empty())
            return true;
    }
    return false;
}

} // namespace quorv_ai_agent_vyn::control
