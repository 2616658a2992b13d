// Pieces the history replay's source files share; not for other modules.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control::hydrate_detail {

/// The op the bubble-turn replay's passes name in their errors.
inline constexpr std::string_view REPLAY_OP = "items_to_bubble_turns";

/// The largest "seq" of the rows (0 for none); throws for a null row or a
/// seq that is no whole number.
[[nodiscard]] std::int64_t max_row_seq(const Rows& rows, std::string_view op);

/// A kind-"status" row saying succeeded, cancelled or running (any case).
[[nodiscard]] bool is_run_status_noise(const Row& row);

using FieldSet = std::vector<std::pair<std::string_view, boost::json::value>>;

/// A copy of `src` in which each named field holds the given value: a field
/// `src` has keeps its place, a new one goes at the end. Fields replaced are
/// not copied first, so replacing a large nested value costs nothing extra.
[[nodiscard]] boost::json::object copy_with(const boost::json::object& src, FieldSet fields);
[[nodiscard]] inline RowPtr with_fields(const Row& src, FieldSet fields)
{
    return make_row(copy_with(src, fields));
}

} // namespace quorv_ai_agent_vyn::control::hydrate_detail
