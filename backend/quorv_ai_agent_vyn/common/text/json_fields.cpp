#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::common {

std::string member_text(const boost::json::object& o, std::string_view key, TextRead how)
{
    const boost::json::value* v = o.if_contains(key);
    std::string text;
    // A false value leaves the text empty, so the number 0 gives the fallback and not "0", while
    // the string "0" is kept.
    if (v != nullptr && py_truthy(*v))
        text = how.form == TextForm::json && !v->is_string() ? dumps(*v) : py_str(*v);
    // Trimming comes before the test for empty, so that "   " can still take the fallback.
    if (how.blank == Blank::strip)
        text = strip(text);
    if (text.empty())
        return std::string(how.fallback);
    return text;
}

namespace {

// The integer value of `v` held to `bounds`; beyond the 64-bit range, the
// bound on the number's side. Throws what common::py_int throws otherwise.
std::int64_t bounded_int(const boost::json::value& v, const IntBounds& bounds)
{
    try {
        // std::clamp requires lo <= hi; nothing here checks the bounds a caller passes.
        return std::clamp(py_int(v), bounds.lo, bounds.hi);
    } catch (const PyOverflowError&) {
        // An infinity is rethrown, so the caller's choice in `unreadable` decides what happens to
        // it.
        if (v.is_double() && !std::isfinite(v.get_double()))
            throw;
        // The sign is read from the double or from the trimmed text: " -99999999999999999999"
        // gives lo. An unsigned integer above the signed range is neither, and gives hi.
        const bool negative =
            (v.is_double() && v.get_double() < 0) || (v.is_string() && strip_view(v.get_string()).starts_with('-'));
        return negative ? bounds.lo : bounds.hi;
    }
}

} // namespace

std::int64_t member_int(const boost::json::object& o, std::string_view key, IntRead how)
{
    // With bounds 1 to 10, a fallback of 50 becomes 10.
    const std::int64_t fallback =
        how.bounds ? std::clamp(how.fallback, how.bounds->lo, how.bounds->hi) : how.fallback;
    const boost::json::value* v = o.if_contains(key);
    if (v == nullptr || !py_truthy(*v))
        return fallback;
    // Wrapped in a lambda so that the same read can run outside the try block, where errors reach
    // the caller, or inside it.
    const auto read = [&] { return how.bounds ? bounded_int(*v, *how.bounds) : py_int(*v); };
    if (how.unreadable == Unreadable::raise)
        return read();
    try {
        return read();
    } catch (const PyValueError&) {
    } catch (const PyTypeError&) {
    } catch (const PyOverflowError&) {
    }
    return fallback;
}

bool member_flag(const boost::json::object& o, std::string_view key, Absent absent) noexcept
{
    const boost::json::value* v = o.if_contains(key);
    // Only a missing key looks at `absent`; a null member goes on to py_truthy.
    if (v == nullptr)
        return absent == Absent::is_true;
    return py_truthy(*v);
}

std::string member_string(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

const boost::json::value* member_filled(const boost::json::object& o, std::string_view key) noexcept
{
    const boost::json::value* v = o.if_contains(key);
    return v != nullptr && py_truthy(*v) ? v : nullptr;
}

const boost::json::value& member_or_null(const boost::json::object& o, std::string_view key) noexcept
{
    // Static, so the returned reference stays valid after the call; all missing members share this
    // one null.
    static const boost::json::value null_value;
    const boost::json::value* v = o.if_contains(key);
    return v != nullptr ? *v : null_value;
}

std::optional<double> member_number(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_number())
        return std::nullopt;
    return v->to_number<double>();
}

const boost::json::object* member_object(const boost::json::object& o, std::string_view key) noexcept
{
    const boost::json::value* v = o.if_contains(key);
    return v != nullptr ? v->if_object() : nullptr;
}

const boost::json::object& member_object_or_empty(const boost::json::object& o, std::string_view key) noexcept
{
    static const boost::json::object empty;
    const boost::json::object* found = member_object(o, key);
    return found != nullptr ? *found : empty;
}

const boost::json::array* member_list(const boost::json::object& o, std::string_view key) noexcept
{
    const boost::json::value* v = o.if_contains(key);
    return v != nullptr ? v->if_array() : nullptr;
}

const boost::json::array& member_list_or_empty(const boost::json::object& o, std::string_view key) noexcept
{
    static const boost::json::array empty;
    const boost::json::array* found = member_list(o, key);
    return found != nullptr ? *found : empty;
}

} // namespace quorv_ai_agent_vyn::common
