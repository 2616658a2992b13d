// Transcript rows as the chat store hands them out and the history steps
// read them: shared, immutable JSON objects, and the few ways a step reads a
// field of one (text form, whole number, kind).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::control {

/// One transcript row. Rows are immutable once made and shared: the parse
/// cache and every list derived from it hold the same row records, so a step
/// that changes a row makes a new one (a shallow copy) instead.
using Row = boost::json::object;
using RowPtr = std::shared_ptr<const Row>;
using Rows = std::vector<RowPtr>;

[[nodiscard]] RowPtr make_row(Row row);

/// A row a history step must read is malformed: the list holds no object at
/// some position (a null RowPtr), or a field that must be a whole number is
/// not one. The message names the step, the row and the cause.
class TranscriptRowError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Absent (null pointer), null, false, 0, 0.0, "", [] or {}.
[[nodiscard]] bool is_empty_value(const boost::json::value* v) noexcept;

/// The text form of a field value: a string as it is, an empty value as "",
/// an integer in decimal digits, true as "True", a fraction as
/// common::py_float_repr writes it ("0.5", "1e+16"), a list or map as JSON on
/// one line (", " and ": ", non-ASCII kept).
[[nodiscard]] std::string text_form(const boost::json::value* v);
[[nodiscard]] std::string field_text(const Row& row, std::string_view key);

/// The row's "kind" when it is a string, else "" (no kind).
[[nodiscard]] std::string_view row_kind(const Row& row) noexcept;

/// A field read as a whole number: an empty value gives 0, an integer as it
/// is, a fraction cut toward zero, true as 1, a string holding a decimal
/// whole number (sign and white space around it allowed) as that number.
/// Anything else throws TranscriptRowError naming `op`, the field and the
/// row's id.
[[nodiscard]] std::int64_t field_whole(const Row& row, std::string_view key, std::string_view op);
[[nodiscard]] inline std::int64_t row_seq(const Row& row, std::string_view op)
{
    return field_whole(row, "seq", op);
}

/// The row at `index`; throws TranscriptRowError ("<op>: row <index> is not
/// an object") for a null entry.
[[nodiscard]] const Row& row_at(const Rows& rows, std::size_t index, std::string_view op);

/// Whether the rows hold a message of the user: a row of kind "user" whose
/// text is not blank, or whose attachments list is not empty (a message may
/// carry attachments alone). Null entries are skipped. Stops at the first.
[[nodiscard]] bool transcript_has_user_messages(const Rows& rows);

} // namespace quorv_ai_agent_vyn::control
