// Reading the members of a JSON object the way requests, tool arguments,
// router frames and stored rows are read everywhere in the backend: leniently.
// A member that is missing counts the same as one that is empty (null, false,
// 0, 0.0, "", [] or {}), and a member of another kind than the one asked for
// reads as absent rather than failing the whole message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::common {

/// Whether the white space around a member's text is kept or trimmed
/// (common::strip).
enum class Blank { keep, strip };

/// How a member that is no string is written as text.
enum class TextForm {
    /// common::py_str, the form the page and the stored rows show: an integer
    /// its digits, true "True", a list or an object as {'k': 'v'}.
    text,
    /// JSON text (common::dumps): true "true", a list or an object as
    /// {"k": "v"}; for values read back from the files and answers they
    /// came in as JSON.
    json,
};

/// How member_text reads a member.
struct TextRead {
    Blank blank = Blank::keep;
    /// The text of a missing or empty member, also of one whose text is empty
    /// once trimmed.
    std::string_view fallback = {};
    TextForm form = TextForm::text;
};

/// The member's text: the fallback ("" unless given) when it is missing or
/// empty, else a string as it is and any other value in the form asked.
[[nodiscard]] std::string member_text(const boost::json::object& o, std::string_view key, TextRead how = {});

/// What an integer member that has no integer value (letters, a list, NaN,
/// a number outside the 64-bit range) gives.
enum class Unreadable {
    /// The error of common::py_int (PyValueError, PyTypeError or
    /// PyOverflowError) is thrown, failing the request that carries it.
    raise,
    /// The fallback, as for a missing member.
    fallback,
};

/// The range an integer member is held to.
struct IntBounds {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
};

/// How member_int reads a member.
struct IntRead {
    /// The value of a missing or empty member; 0 among them, so a member
    /// given as 0 also reads as the fallback.
    std::int64_t fallback = 0;
    Unreadable unreadable = Unreadable::raise;
    /// When given, the value, the fallback too, is clamped into the bounds,
    /// and a number beyond the 64-bit range takes the bound on its side
    /// instead of being unreadable (an infinity stays unreadable).
    std::optional<IntBounds> bounds = std::nullopt;
};

/// The member's integer value (common::py_int: booleans as 0 or 1, a
/// fraction truncated toward zero, a decimal text by its value), the
/// fallback when it is missing or empty.
[[nodiscard]] std::int64_t member_int(const boost::json::object& o, std::string_view key, IntRead how = {});

/// What member_flag gives for a member that is not there at all. A member
/// that is there is read by its truth whatever this says (null is false).
enum class Absent { is_false, is_true };

/// The member's truth (common::py_truthy).
[[nodiscard]] bool member_flag(const boost::json::object& o, std::string_view key,
                               Absent absent = Absent::is_false) noexcept;

/// The member when it is a string, else "": no other kind is written as
/// text. For protocol replies, whose members have one kind each.
[[nodiscard]] std::string member_string(const boost::json::object& o, std::string_view key);

/// The member when it is there and not empty (see above), else nullptr.
[[nodiscard]] const boost::json::value* member_filled(const boost::json::object& o, std::string_view key) noexcept;

/// The member whatever its kind, a null value when it is missing: for values
/// passed on as they came (a tool's result, a call's arguments).
[[nodiscard]] const boost::json::value& member_or_null(const boost::json::object& o, std::string_view key) noexcept;

/// The member's value as a double when it is a number (an integer too), else
/// nothing: a boolean or a decimal text is no number here.
[[nodiscard]] std::optional<double> member_number(const boost::json::object& o, std::string_view key);

/// The member when it is an object, else nullptr.
[[nodiscard]] const boost::json::object* member_object(const boost::json::object& o, std::string_view key) noexcept;

/// The member when it is an object, else an empty object.
[[nodiscard]] const boost::json::object& member_object_or_empty(const boost::json::object& o,
                                                                std::string_view key) noexcept;

/// The member when it is a list, else nullptr.
[[nodiscard]] const boost::json::array* member_list(const boost::json::object& o, std::string_view key) noexcept;

/// The member when it is a list, else an empty list.
[[nodiscard]] const boost::json::array& member_list_or_empty(const boost::json::object& o,
                                                             std::string_view key) noexcept;

} // namespace quorv_ai_agent_vyn::common
