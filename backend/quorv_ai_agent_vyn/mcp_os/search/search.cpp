// Grep's argument normalization and the two tool handlers.
#include "quorv_ai_agent_vyn/mcp_os/search/search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/search_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace search_detail {
namespace {

/// The command-line forms, processed in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> DASH_GREP_ALIASES = {{
    {"-i", "i"},
    {"-C", "C"},
    {"-B", "B"},
    {"-A", "A"},
    {"-n", "n"},
}};

// These key tables plus OUTPUT_MODE_KEY decide both which keys is_known_key accepts and which
// conversion normalize_grep_args applies. A key added here is accepted and converted at once, but
// KNOWN_KEYS_LISTED is separate text and has to be edited with it.
constexpr std::array<std::string_view, 9> GREP_INT_KEYS = {
    "context", "C", "before", "B", "after", "A", "head_limit", "max_matches", "offset",
};
constexpr std::array<std::string_view, 4> GREP_BOOL_KEYS = {"case_insensitive", "i", "multiline", "n"};
// Keys without a conversion: they reach the last branch of the conversion step and are copied
// whatever their JSON type, unless null.
constexpr std::array<std::string_view, 3> GREP_PASS_KEYS = {"pattern", "path", "glob"};
constexpr std::string_view OUTPUT_MODE_KEY = "output_mode";
/// Sorted, as the refusal lists them.
constexpr std::array<std::string_view, 3> OUTPUT_MODES = {"content", "count", "files_with_matches"};

/// The accepted keys as the unknown-key refusal lists them: sorted by code
/// point, without the two that are accepted but not advertised ("n",
/// "max_matches").
constexpr std::string_view KNOWN_KEYS_LISTED = "A, B, C, after, before, case_insensitive, context, glob, "
                                               "head_limit, i, multiline, offset, output_mode, path, pattern";

// The array length is a template parameter because the key tables differ in size.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_known_key(std::string_view key)
{
    return one_of(GREP_INT_KEYS, key) || one_of(GREP_BOOL_KEYS, key) || one_of(GREP_PASS_KEYS, key) ||
           key == OUTPUT_MODE_KEY;
}

bool is_dash_key(std::string_view key)
{
    return std::any_of(DASH_GREP_ALIASES.begin(), DASH_GREP_ALIASES.end(),
                       [key](const auto& alias) { return alias.first == key; });
}

/// The type name a refusal ends with.
std::string_view type_name(const json::value& v)
{
    // The names are Python's, so both integer kinds read "int" and an object reads "dict".
    switch (v.kind()) {
    case json::kind::null:
        return "NoneType";
    case json::kind::bool_:
        return "bool";
    case json::kind::int64:
    case json::kind::uint64:
        return "int";
    case json::kind::double_:
        return "float";
    case json::kind::string:
        return "str";
    case json::kind::array:
        return "list";
    case json::kind::object:
        return "dict";
    }
    // Each enumerator returns above; this line only gives the function a value on every path.
    return "object";
}

// Builds the refusal text shared by both coercions. Key "C" with value 2.5 gives "invalid Grep
// argument C=2.5: expected integer, got float".
std::string invalid(std::string_view key, const json::value& val, std::string_view ending)
{
    std::string message = "invalid Grep argument ";
    message += key;
    message += '=';
    message += literal_form(val);
    message += ": ";
    message += ending;
    return message;
}

/// An integer as a sign and a magnitude, so that every int64 and uint64
/// compares exactly.
struct Integer {
    // Zero is always stored with negative false. The defaulted member-by-member equality relies on
    // that, since a second form of zero would compare unequal to the first.
    bool negative = false;
    std::uint64_t magnitude = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
};

// Gives no value for anything that is not a boolean or an integer. Booleans count as 1 and 0 here,
// which is what makes true equal to 1 in values_equal.
std::optional<Integer> integer_of(const json::value& v)
{
    switch (v.kind()) {
    case json::kind::bool_:
        return Integer{false, v.get_bool() ? 1u : 0u};
    case json::kind::int64: {
        const std::int64_t i = v.get_int64();
        // Negating the smallest int64 directly would overflow, so one is added before the negation
        // and again after it. For -2^63, i + 1 is -(2^63 - 1), its negation fits, and the last
        // addition in unsigned arithmetic gives 2^63. For -5 the steps are -4, 4, 5.
        if (i < 0)
            return Integer{true, static_cast<std::uint64_t>(-(i + 1)) + 1};
        return Integer{false, static_cast<std::uint64_t>(i)};
    }
    case json::kind::uint64:
        return Integer{false, v.get_uint64()};
    default:
        return std::nullopt;
    }
}

/// A float against an integer, exactly: only an integral float inside the
/// 64-bit magnitude range can be equal.
bool float_equals_integer(double d, const Integer& i)
{
    // Infinities and NaN stop here, as does a fraction such as 2.5, because none of them can equal
    // an integer.
    if (!std::isfinite(d) || std::trunc(d) != d)
        return false;
    const double magnitude = std::fabs(d);
    // This bound must come before the cast below: converting a double of 2^64 or more to uint64 is
    // undefined behaviour.
    if (magnitude >= 18446744073709551616.0) // 2^64
        return false;
    // Covers 0.0 and -0.0 alike, as both compare equal to zero.
    if (d == 0.0)
        return i.magnitude == 0;
    // Sign and magnitude are compared apart: -3.0 equals the integer {true, 3} but not {false, 3}.
    return (d < 0) == i.negative && static_cast<std::uint64_t>(magnitude) == i.magnitude;
}

} // namespace

std::string literal_form(const json::value& v)
{
    if (const auto* s = v.if_string())
        return common::py_repr(*s, common::Surrogates::AsCodePoints);
    return common::py_str(v);
}

// Numeric pairs are settled first, across kinds, and only then must the kinds agree. So 1, 1.0 and
// true are all equal, while 1 and the text "1" are not. Arrays and objects recurse, so the same
// rule holds for the values nested in them.
bool values_equal(const json::value& a, const json::value& b)
{
    const std::optional<Integer> ia = integer_of(a);
    const std::optional<Integer> ib = integer_of(b);
    if (ia && ib)
        return *ia == *ib;
    if (ia && b.is_double())
        return float_equals_integer(b.get_double(), *ia);
    if (ib && a.is_double())
        return float_equals_integer(a.get_double(), *ib);
    // Every mixed pair that can still be equal has returned above, so from here a difference in
    // kind means a difference in value.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case json::kind::null:
        return true;
    case json::kind::double_:
        return a.get_double() == b.get_double();
    case json::kind::string:
        return a.get_string() == b.get_string();
    case json::kind::array: {
        const json::array& x = a.get_array();
        const json::array& y = b.get_array();
        if (x.size() != y.size())
            return false;
        for (std::size_t k = 0; k < x.size(); ++k) {
            if (!values_equal(x[k], y[k]))
                return false;
        }
        return true;
    }
    case json::kind::object: {
        const json::object& x = a.get_object();
        const json::object& y = b.get_object();
        if (x.size() != y.size())
            return false;
        // Sizes already match and keys within an object are unique, so finding each member of x in
        // y is enough; y cannot hold an extra key.
        for (const auto& member : x) {
            const json::value* other = y.if_contains(member.key());
            if (other == nullptr || !values_equal(member.value(), *other))
                return false;
        }
        return true;
    }
    // Pairs of booleans or integers have returned through integer_of, so no such pair reaches the
    // switch.
    default:
        return false;
    }
}

std::int64_t coerce_int(std::string_view key, const json::value& val)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    switch (val.kind()) {
    case json::kind::bool_:
        // A flag given for a count is refused, although values_equal treats true as 1.
        throw GrepArgsError(invalid(key, val, "expected integer, got boolean"));
    case json::kind::int64:
        return val.get_int64();
    case json::kind::uint64:
        // Beyond 64 bits a count only ever gets clamped or pages past the
        // end, so it saturates.
        return val.get_uint64() > static_cast<std::uint64_t>(max) ? max
                                                                   : static_cast<std::int64_t>(val.get_uint64());
    case json::kind::double_: {
        const double d = val.get_double();
        // An integral float such as 3.0 passes and becomes 3; 2.5 is refused.
        if (!std::isfinite(d) || std::trunc(d) != d)
            throw GrepArgsError(invalid(key, val, "expected integer, got float"));
        // The bound is 2^63 itself because the largest int64, 2^63 - 1, has no exact double. The
        // lower test is strict because -2^63 is exact and fits. Both must precede the cast, which
        // is undefined for a value out of range.
        if (d >= 9223372036854775808.0) // 2^63
            return max;
        if (d < -9223372036854775808.0)
            return min;
        return static_cast<std::int64_t>(d);
    }
    case json::kind::string: {
        // Trimming comes first so that the sign test in the overflow handler sees a leading "-"
        // even when blanks stood before it.
        const std::string_view text = common::strip_view(val.get_string());
        try {
            return common::py_int_from_str(text);
        } catch (const common::PyOverflowError&) {
            // A text too large for 64 bits saturates towards its sign, as the large numbers above
            // do.
            return text.starts_with('-') ? min : max;
        } catch (const common::PyValueError&) {
            throw GrepArgsError(invalid(key, val, "expected integer"));
        }
    }
    default:
        throw GrepArgsError(invalid(key, val, "expected integer, got " + std::string(type_name(val))));
    }
}

bool coerce_bool(std::string_view key, const json::value& val)
{
    if (val.is_bool())
        return val.get_bool();
    if (val.is_number()) {
        // Going through values_equal lets every number kind take part: 1 and 1.0 are true, 0 and
        // -0.0 are false, and 2 or 0.5 is refused.
        const json::value zero(0);
        const json::value one(1);
        if (values_equal(val, zero))
            return false;
        if (values_equal(val, one))
            return true;
        throw GrepArgsError(invalid(key, val, "expected boolean"));
    }
    if (const auto* s = val.if_string()) {
        const std::string word = common::lower(common::strip_view(*s));
        if (word == "1" || word == "true" || word == "yes" || word == "on")
            return true;
        if (word == "0" || word == "false" || word == "no" || word == "off")
            return false;
    }
    // Unrecognized texts end up here together with null, arrays and objects, so "maybe" is refused
    // with "got str".
    throw GrepArgsError(invalid(key, val, "expected boolean, got " + std::string(type_name(val))));
}

fs::path resolve_root(std::optional<std::string_view> path)
{
    // The default is applied twice: here for an absent or empty path, and after trimming for one
    // made only of blanks.
    std::string_view text = path && !path->empty() ? *path : ".";
    text = common::strip_view(text);
    if (text.empty())
        text = ".";
    return resolve_workspace_path(text, MetaRead::Allow);
}

} // namespace search_detail

// --- Normalization -------------------------------------------------------------

json::object normalize_grep_args(const json::object& args)
{
    using namespace search_detail;

    // 1. The command-line forms become their short keys. A short key the
    // caller gave keeps its place; one that was absent comes last.
    json::object copy;
    // Dashed keys are left out of the copy, so the unknown-key check further down does not see
    // them.
    for (const auto& member : args) {
        if (!is_dash_key(member.key()))
            copy.emplace(member.key(), member.value());
    }
    // Dashed values are read from args, which stays untouched, while the copy changes.
    for (const auto& [dash, short_key] : DASH_GREP_ALIASES) {
        const json::value* dash_value = args.if_contains(dash);
        if (dash_value == nullptr)
            continue;
        const json::value* short_value = copy.if_contains(short_key);
        // The values are compared before any conversion. {"i": 1, "-i": true} passes, {"C": 2,
        // "-C": 3} is refused, and so is {"C": "3", "-C": 3}, a text against a number. A null
        // short key also conflicts with a dashed value that is not null, because nulls are dropped
        // only later.
        if (short_value != nullptr && !values_equal(*short_value, *dash_value)) {
            throw GrepArgsError("conflicting Grep arguments " + std::string(dash) + "=" +
                                literal_form(*dash_value) + " and " + std::string(short_key) + "=" +
                                literal_form(*short_value));
        }
        // When both spellings are present and equal, the dashed value replaces the short one in
        // place. {"-C": 3, "pattern": "x"} becomes "pattern" then "C", as the absent key is
        // appended.
        copy[short_key] = *dash_value;
    }

    // 2. Unknown keys, all in one refusal.
    std::vector<std::string_view> unknown;
    // The collected views point into the copy's keys, so the copy must not change until the
    // message is built.
    for (const auto& member : copy) {
        if (!is_known_key(member.key()))
            unknown.push_back(member.key());
    }
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end()); // byte order of UTF-8 is code point order
        std::string message = "unknown Grep argument(s): ";
        for (std::size_t k = 0; k < unknown.size(); ++k) {
            if (k > 0)
                message += ", ";
            message += common::py_repr(unknown[k], common::Surrogates::AsCodePoints);
        }
        message += ". Known: ";
        message += KNOWN_KEYS_LISTED;
        message += " (CLI aliases -i/-C/-B/-A/-n also accepted)";
        throw GrepArgsError(message);
    }

    // 3. Conversions, in the copy's order.
    json::object result;
    // The order shows in the outcome: the first value that fails its conversion is the one
    // reported.
    for (const auto& member : copy) {
        const std::string_view key = member.key();
        const json::value& val = member.value();
        // Null counts as not given and must be skipped before the coercions, which would refuse
        // it. An unknown key holding null has already been refused in step 2.
        if (val.is_null())
            continue;
        if (one_of(GREP_INT_KEYS, key)) {
            result[key] = coerce_int(key, val);
        } else if (one_of(GREP_BOOL_KEYS, key)) {
            result[key] = coerce_bool(key, val);
        } else if (key == OUTPUT_MODE_KEY) {
            // Turning the value into text first lets a number or list fall into the refusal below
            // instead of needing a type check. " Content " becomes "content".
            const std::string mode = common::lower(common::strip_view(common::py_str(val)));
            if (!one_of(OUTPUT_MODES, mode)) {
                // The message shows the value as the caller gave it, not the trimmed and
                // lower-cased form.
                throw GrepArgsError("invalid Grep output_mode=" + literal_form(val) +
                                    ": expected one of ['content', 'count', 'files_with_matches']");
            }
            result[key] = mode;
        } else {
            result[key] = val;
        }
    }

    // 4. "i" true switches case-insensitive matching on; "i" false never
    // switches it off.
    const json::value* short_case = result.if_contains("i");
    // as_bool cannot throw here, because step 3 has stored both flags as real booleans.
    if (short_case != nullptr && short_case->as_bool()) {
        const json::value* long_case = result.if_contains("case_insensitive");
        if (long_case == nullptr || !long_case->as_bool())
            result["case_insensitive"] = true;
    }

    // 5. Short context keys fill their long forms; a long key given wins.
    for (const auto& [short_key, long_key] : {std::pair<std::string_view, std::string_view>{"C", "context"},
                                              {"B", "before"},
                                              {"A", "after"}}) {
        const json::value* short_value = result.if_contains(short_key);
        if (short_value != nullptr && !result.contains(long_key))
            result[long_key] = *short_value;
    }
    return result;
}

// --- Tools ------------------------------------------------------------------------

namespace {

using search_detail::resolve_root;

/// The local search root of a call, or the error result that refuses it.
std::pair<fs::path, std::optional<json::object>> local_root(const json::object& args)
{
    fs::path root;
    try {
        root = resolve_root(common::member_text(args, "path"));
    } catch (const PathSandboxError& e) {
        return {{}, tool_result(e.what(), true)};
    }
    // With an error_code, exists does not throw; a root whose status cannot be read is therefore
    // reported as not found too.
    std::error_code ec;
    if (!fs::exists(root, ec))
        return {{}, tool_result("not found: " + root.string(), true)};
    // An empty second member marks success; callers must test it before they use the path.
    return {std::move(root), std::nullopt};
}

} // namespace

json::object tool_fs_grep(const json::object& args)
{
    json::object normalized;
    try {
        // Arguments are checked before the workspace is looked at, so a bad one gives the same
        // refusal for local and remote calls.
        normalized = normalize_grep_args(args);
    } catch (const GrepArgsError& e) {
        return tool_result(e.what(), true);
    }
    // Trimming serves only this test. The map keeps the pattern as given, so its surrounding
    // blanks still reach the local engine.
    if (common::strip_view(common::member_text(normalized, "pattern")).empty())
        return tool_result("pattern is required", true);

    // An SSH workspace is searched on its host.
    if (std::optional<RemoteFs> remote = remote_fs()) {
        search_detail::RemoteAnswer answer = search_detail::remote_grep(remote->conn, normalized, remote->root);
        return tool_result(answer.text, answer.is_error);
    }

    // The binding is not const, so the refusal can be moved out of it.
    auto [root, refusal] = local_root(normalized);
    if (refusal)
        return std::move(*refusal);
    try {
        return tool_result(rg_grep(normalized, root, workspace_root()));
    } catch (const std::exception& e) {
        return tool_result(std::string("grep failed: ") + e.what(), true);
    }
}

json::object tool_fs_glob(const json::object& args)
{
    // The choice between the two keys comes before trimming: a pattern of
    // blanks hides a given glob.
    std::string pattern = common::member_text(args, "pattern");
    if (pattern.empty())
        pattern = common::member_text(args, "glob");
    // Given a pattern of blanks and a glob of "*.cpp", the call is refused here.
    if (common::strip_view(pattern).empty())
        return tool_result("pattern is required", true);

    if (std::optional<RemoteFs> remote = remote_fs()) {
        // Unlike remote_grep, which turns transport failures into error answers, remote_glob lets
        // them through as exceptions, so this call needs its own handler.
        try {
            // The whole argument map is passed on, and remote_glob picks and trims the pattern
            // again itself; the local variable serves only the check above.
            search_detail::RemoteAnswer answer = search_detail::remote_glob(remote->conn, args, remote->root);
            return tool_result(answer.text, answer.is_error);
        } catch (const std::exception& e) {
            return tool_result(std::string("glob failed: ") + e.what(), true);
        }
    }

    auto [root, refusal] = local_root(args);
    if (refusal)
        return std::move(*refusal);
    try {
        // The engine also receives the unmodified arguments, and what it throws becomes an error
        // result below.
        return tool_result(rg_glob(args, root, workspace_root()));
    } catch (const std::exception& e) {
        return tool_result(std::string("glob failed: ") + e.what(), true);
    }
}

} // namespace quorv_ai_agent_vyn::mcp_os
