// Bubble model: clock, element order, streamed text and the value helpers
// the other bubble model files share.
#include "quorv_ai_agent_vyn/control/bubble_builder.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quorv_ai_agent_vyn/common/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/bubble_builder_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace bubble_detail {

namespace {

bool is_ascii_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

[[noreturn]] void float_syntax_error(std::string_view text)
{
    throw common::PyValueError("could not convert string to float: " + common::py_repr(text));
}

double py_float_from_str(std::string_view original)
{
    std::string_view text = common::strip_view(original);
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const std::string lowered = common::lower(body);
    if (lowered == "inf" || lowered == "infinity")
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (lowered == "nan")
        return std::nan("");
    // Digits with single underscores between digits, an optional fraction
    // and an optional exponent; at least one digit in the mantissa.
    std::string clean;
    bool mantissa_digit = false;
    bool seen_dot = false;
    bool seen_exp = false;
    bool exp_digit = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (is_ascii_digit(c)) {
            (seen_exp ? exp_digit : mantissa_digit) = true;
            clean += c;
        } else if (c == '_') {
            if (i == 0 || i + 1 >= body.size() || !is_ascii_digit(body[i - 1]) ||
                !is_ascii_digit(body[i + 1]))
                float_syntax_error(original);
        } else if (c == '.' && !seen_dot && !seen_exp) {
            seen_dot = true;
            clean += c;
        } else if ((c == 'e' || c == 'E') && !seen_exp && mantissa_digit) {
            seen_exp = true;
            clean += 'e';
            if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-'))
                clean += body[++i];
        } else {
            float_syntax_error(original);
        }
    }
    if (!mantissa_digit || (seen_exp && !exp_digit))
        float_syntax_error(original);
    // The text is validated above, so strtod reads all of it; it gives
    // infinity on overflow and zero on underflow, as Python does.
    errno = 0;
    const double value = std::strtod(clean.c_str(), nullptr);
    return negative ? -value : value;
}

} // namespace

std::string text_field(const boost::json::object& obj, std::string_view key)
{
    return text_or_empty(obj.if_contains(key));
}

double py_float(const boost::json::value& v)
{
    switch (v.kind()) {
    case boost::json::kind::bool_:
        return v.get_bool() ? 1.0 : 0.0;
    case boost::json::kind::int64:
        return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
        return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
        return v.get_double();
    case boost::json::kind::string:
        return py_float_from_str(v.get_string());
    case boost::json::kind::null:
        throw common::PyTypeError("float() argument must be a string or a real number, not 'NoneType'");
    case boost::json::kind::array:
        throw common::PyTypeError("float() argument must be a string or a real number, not 'list'");
    case boost::json::kind::object:
        break;
    }
    throw common::PyTypeError("float() argument must be a string or a real number, not 'dict'");
}

} // namespace bubble_detail

namespace {

constexpr double MS_BOUND = 1e12;

// Epoch milliseconds of a parsed ISO time. An aware time counts whole
// microseconds from the epoch; a naive one is wall time in the local zone.
double iso_epoch_ms(const common::ParsedTime& parsed)
{
    const std::int64_t us = parsed.utc.time_since_epoch().count();
    if (parsed.offset) {
        // Dividing in extended precision keeps times far from 1970, whose
        // microsecond counts exceed a double's exact range, on the nearest
        // value.
        const auto seconds = static_cast<long double>(us) / 1e6L;
        return static_cast<double>(seconds) * 1000.0;
    }
    std::int64_t secs = us / 1'000'000;
    std::int64_t frac = us % 1'000'000;
    if (frac < 0) {
        frac += 1'000'000;
        secs -= 1;
    }
    const auto wall = static_cast<std::time_t>(secs);
    std::tm fields{};
    if (::gmtime_r(&wall, &fields) == nullptr)
        return static_cast<double>(us) / 1e6 * 1000.0;
    fields.tm_isdst = -1;
    const std::time_t local = std::mktime(&fields);
    return (static_cast<double>(local) + static_cast<double>(frac) / 1e6) * 1000.0;
}

double round_half_even(double x)
{
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5)
        r = 2.0 * std::round(x / 2.0);
    return r;
}

} // namespace

// --- Clock -----------------------------------------------------------------------

std::optional<double> parse_ts_ms(const boost::json::value& raw)
{
    switch (raw.kind()) {
    case boost::json::kind::bool_:
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
        const double v = bubble_detail::py_float(raw);
        return v > MS_BOUND ? v : v * 1000.0;
    }
    case boost::json::kind::string: {
        std::string text(common::strip_view(raw.get_string()));
        if (text.empty())
            return std::nullopt;
        for (std::size_t pos = 0; (pos = text.find('Z', pos)) != std::string::npos; pos += 6)
            text.replace(pos, 1, "+00:00");
        try {
            return iso_epoch_ms(common::fromisoformat(text));
        } catch (const common::IsoTimeError&) {
            return std::nullopt;
        }
    }
    case boost::json::kind::object: {
        const auto& obj = raw.get_object();
        const auto* seconds = obj.if_contains("seconds");
        if (seconds == nullptr || seconds->is_null())
            return std::nullopt;
        const double secs = bubble_detail::py_float(*seconds);
        const auto* nanos_value = obj.if_contains("nanos");
        const std::int64_t nanos =
            nanos_value != nullptr && common::py_truthy(*nanos_value) ? common::py_int(*nanos_value) : 0;
        return secs * 1000.0 + static_cast<double>(nanos) / 1e6;
    }
    case boost::json::kind::null:
    case boost::json::kind::array:
        break;
    }
    return std::nullopt;
}

std::optional<double> bubble_ts_ms(const AiBubbleState& state)
{
    if (state.ts_ms && *state.ts_ms > 0)
        return state.ts_ms;
    for (const auto& block : state.thinking_blocks)
        if (block.started_at_ms && *block.started_at_ms > 0)
            return block.started_at_ms;
    return std::nullopt;
}

std::string bubble_ts_for_emit(const AiBubbleState& state)
{
    const auto ms = bubble_ts_ms(state);
    if (!ms || !(*ms > 0))
        return {};
    double whole = 0;
    double micros = round_half_even(std::modf(*ms / 1000.0, &whole) * 1e6);
    if (micros >= 1e6) {
        micros -= 1e6;
        whole += 1.0;
    }
    // Formatted from the calendar date directly: the system clock's
    // nanosecond time points end in the year 2262, row times may not.
    constexpr double FIRST_SECOND = -62135596800.0;   // 0001-01-01T00:00:00Z
    constexpr double LAST_SECOND = 253402300799.0;    // 9999-12-31T23:59:59Z
    if (!(whole >= FIRST_SECOND && whole <= LAST_SECOND))
        throw common::IsoTimeError("bubble time " + common::py_float_repr(*ms) + " ms: year is out of range");
    const auto secs = static_cast<std::int64_t>(whole);
    std::int64_t days = secs / 86400;
    std::int64_t second_of_day = secs % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        days -= 1;
    }
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
    const auto us = static_cast<int>(micros);
    char text[48];
    int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                          static_cast<int>(second_of_day % 60));
    if (us != 0)
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06d", us);
    return std::string(text, static_cast<std::size_t>(n)) + "+00:00";
}

std::optional<std::int64_t> thinking_duration_ms(const AiThinkingBlock& block)
{
    if (block.duration_ms && *block.duration_ms > 0)
        return common::py_int(boost::json::value(*block.duration_ms));
    if (!block.started_at_ms)
        return std::nullopt;
    const double end = block.ended_at_ms.value_or(*block.started_at_ms);
    const double d = std::max(end - *block.started_at_ms, 0.0);
    const std::int64_t whole = common::py_int(boost::json::value(d));
    if (whole > 0)
        return whole;
    return std::nullopt;
}

double event_time_ms(const boost::json::value& event)
{
    std::optional<double> t;
    if (const auto* obj = event.if_object()) {
        if (const auto* created = obj->if_contains("created_at"))
            t = parse_ts_ms(*created);
    }
    if (t)
        return *t;
    return common::time_seconds() * 1000.0;
}

void touch_thinking_block_time(AiThinkingBlock& block, const boost::json::value& event, ThinkingTouch touch)
{
    const double t = event_time_ms(event);
    if (touch == ThinkingTouch::New || !block.started_at_ms)
        block.started_at_ms = t;
    block.ended_at_ms = t;
    const auto d = thinking_duration_ms(block);
    block.duration_ms = d ? std::optional<double>(static_cast<double>(*d)) : std::nullopt;
}

// --- Element order and streamed text ---------------------------------------------

std::int64_t alloc_order(AiBubbleState& state)
{
    state.next_order += 1;
    return state.next_order;
}

void mark_phase(AiBubbleState& state, std::string_view kind, std::int64_t order)
{
    if (state.last_kind != kind)
        state.last_kind.assign(kind);
    state.last_order = order;
}

namespace {

constexpr int ALL_SPACE = -1;  ///< the text is ASCII white space alone (or empty)
constexpr int UNDECIDED = -2;  ///< the full strip must decide

constexpr int ASCII_SPACE = -3;  ///< in BYTE_END only: a byte stripping always removes

/// What each byte says as the last byte of a text: ASCII_SPACE, UNDECIDED
/// for a byte that may end a white space character of more bytes (those
/// end in 0x80-0x8A, 0x9F, 0xA0, 0xA8, 0xA9 or 0xAF; a byte that ends no
/// valid sequence is never white space), else the byte's value, which
/// stripping keeps. A table: every streamed piece is looked up here twice.
constexpr std::array<std::int16_t, 256> BYTE_END = [] {
    std::array<std::int16_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        const bool space = (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
        const bool may_end_space =
            (b >= 0x80 && b <= 0x8A) || b == 0x9F || b == 0xA0 || b == 0xA8 || b == 0xA9 || b == 0xAF;
        table[static_cast<std::size_t>(b)] =
            static_cast<std::int16_t>(space ? ASCII_SPACE : may_end_space ? UNDECIDED : b);
    }
    return table;
}();

/// How many bytes of `s` are left once its ASCII white space at the end is
/// passed over (0: nothing but such white space).
[[gnu::always_inline]] inline std::size_t kept_size(std::string_view s) noexcept
{
    std::size_t i = s.size();
    while (i > 0 && BYTE_END[static_cast<unsigned char>(s[i - 1])] == ASCII_SPACE)
        --i;
    return i;
}

/// The last byte that stripping keeps, found by looking past ASCII white
/// space only: a byte value, ALL_SPACE, or UNDECIDED when the byte there
/// may end a white space character of more bytes.
[[gnu::always_inline]] inline int kept_end(std::string_view s) noexcept
{
    const std::size_t kept = kept_size(s);
    return kept == 0 ? ALL_SPACE : BYTE_END[static_cast<unsigned char>(s[kept - 1])];
}

/// The join of append_content_delta_to for a delta whose kept_end is
/// `piece_end`, every rule in its order.
[[gnu::noinline]] void join_delta(std::string& existing, std::string_view delta, int piece_end)
{
    if (delta.empty())
        return;
    if (existing.empty()) {
        existing.assign(delta);
        return;
    }
    // For the same bytes a longer text also has more code points.
    if (delta.size() > existing.size()) {
        if (delta.starts_with(existing)) {
            existing.assign(delta);
            return;
        }
    } else if (existing.back() == delta.back() && std::string_view(existing).ends_with(delta) &&
               common::cp_len(delta) >= 8) {
        return;
    }
    // Most pieces are told apart from the end of the text by the last bytes
    // stripping keeps: when those differ (or either keeps none) the text
    // cannot end in the stripped piece.
    const int text_end = piece_end == ALL_SPACE ? ALL_SPACE : kept_end(existing);
    if (piece_end == ALL_SPACE || text_end == ALL_SPACE ||
        (piece_end != UNDECIDED && text_end != UNDECIDED && piece_end != text_end)) {
        existing.append(delta);
        return;
    }
    const std::string_view trimmed = common::strip_view(delta);
    // Six code points take at least six bytes: the byte tests first.
    if (trimmed.size() >= 6) {
        const std::string_view tail = common::rstrip_view(existing);
        // The last piece of the text split at "\n\n" equals the piece once
        // both are stripped: the text ends with the trimmed piece, which holds
        // no "\n\n" itself, and what stands before it is white space alone
        // or ends in white space holding a "\n\n".
        if (!tail.empty() && tail.back() == trimmed.back() && tail.ends_with(trimmed) &&
            common::cp_len(trimmed) >= 6 && trimmed.find("\n\n") == std::string_view::npos) {
            const std::string_view before = tail.substr(0, tail.size() - trimmed.size());
            const std::string_view kept = common::rstrip_view(before);
            if (kept.empty() || before.substr(kept.size()).find("\n\n") != std::string_view::npos)
                return;
        }
    }
    existing.append(delta);
}

/// The end of a text as the join's quick test sees it: the six bytes
/// before its ASCII white space at the end (at most one such byte is
/// passed over), in a word whose two lowest bytes are zero, and whether the
/// test applies at all: the last of the six ends no white space, and eight
/// bytes stand before the white space. Found without branches: a streamed
/// piece passes here once for itself and once for each text it joins.
struct TextEnd {
    std::uint64_t last6 = 0;
    bool usable = false;
};

[[gnu::always_inline]] inline TextEnd text_end_of(std::string_view s) noexcept
{
    if (s.size() < 9)
        return {};
    const std::size_t n = s.size();
    const int last = BYTE_END[static_cast<unsigned char>(s[n - 1])];
    const int before = BYTE_END[static_cast<unsigned char>(s[n - 2])];
    const bool one_space = last == ASCII_SPACE;
    const int end = one_space ? before : last;
    const std::size_t kept = one_space ? n - 1 : n;
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + kept - 8, sizeof word);
    return {.last6 = word & ~std::uint64_t{0xFFFF}, .usable = end >= 0};
}

/// join_delta with the common case first. When the piece and the text
/// (at least as long) both give a usable TextEnd, the text can only end in
/// the piece, whole or stripped, when both end in the same six bytes before
/// their white space: a text that ends in the piece ends in the same bytes,
/// and a stripped piece that counts holds six code points, so six bytes at
/// least. A text whose six bytes differ takes the piece as it is, which
/// decides nearly every piece of a stream with one test.
[[gnu::always_inline]] inline void join_delta_fast(std::string& existing, std::string_view delta, TextEnd piece)
{
    const TextEnd text = text_end_of(existing);
    if (piece.usable && text.usable && existing.size() >= delta.size() && text.last6 != piece.last6) {
        existing.append(delta);
        return;
    }
    join_delta(existing, delta, kept_end(delta));
}

} // namespace

void append_content_delta_to(std::string& existing, std::string_view delta)
{
    // Every test looks at the delta and the end of the text only, so a long
    // answer streamed in small pieces costs in proportion to its length.
    join_delta_fast(existing, delta, text_end_of(delta));
}

std::string append_content_delta(std::string_view existing, std::string_view delta)
{
    std::string joined(existing);
    append_content_delta_to(joined, delta);
    return joined;
}

bool append_text_segment(AiBubbleState& state, std::string_view text, std::int64_t order)
{
    if (text.empty())
        return false;
    const auto& anchor = state.content_anchor;
    // The phase word compared in place: every streamed piece passes here.
    const bool text_phase = state.last_kind.size() == PHASE_TEXT.size() &&
                            std::memcmp(state.last_kind.data(), PHASE_TEXT.data(), PHASE_TEXT.size()) == 0;
    bool opened = false;
    if (state.content_segments.empty() || !text_phase || state.content_segments.back().after_tool_call_id != anchor ||
        (order != 0 && order != state.content_segments.back().order)) {
        AiContentSegment segment{.after_tool_call_id = anchor,
                                 .text = {},
                                 .order = order != 0 ? order : alloc_order(state)};
        state.content_segments.push_back(std::move(segment));
        opened = true;
    }
    auto& last = state.content_segments.back();
    // The segment and the whole answer join the same piece: its end is
    // looked at once.
    const TextEnd piece = text_end_of(text);
    const TextEnd segment_end = text_end_of(last.text);
    const TextEnd content_end = text_end_of(state.content);
    if (piece.usable && segment_end.usable && content_end.usable && last.text.size() >= text.size() &&
        state.content.size() >= text.size() && segment_end.last6 != piece.last6 &&
        content_end.last6 != piece.last6) {
        last.text.append(text);
        state.content.append(text);
    } else {
        join_delta_fast(last.text, text, piece);
        join_delta_fast(state.content, text, piece);
    }
    state.last_order = last.order;  // the phase is text already unless the segment is new
    if (opened)
        mark_phase(state, PHASE_TEXT, last.order);
    return opened;
}

std::vector<std::int64_t> stream_orders(const AiBubbleState& state)
{
    std::vector<std::int64_t> orders;
    orders.reserve(state.thinking_blocks.size() + state.tool_calls.size() + state.content_segments.size());
    for (const auto& block : state.thinking_blocks)
        orders.push_back(block.order);
    for (const auto& call : state.tool_calls)
        orders.push_back(call.order);
    for (const auto& segment : state.content_segments)
        orders.push_back(segment.order);
    return orders;
}

bool element_closed(const AiBubbleState& state, std::int64_t order)
{
    if (state.is_done || state.root_terminal)
        return true;
    for (std::int64_t other : stream_orders(state))
        if (other > order)
            return true;
    return false;
}

// --- Run-level helpers -------------------------------------------------------------

bool is_lost_lease_or_not_found(std::string_view message)
{
    const std::string lowered = common::lower(message);
    for (std::string_view marker :
         {"task not found", "not found", "lost-lease", "lost lease", "does not own this run"})
        if (lowered.find(marker) != std::string::npos)
            return true;
    return false;
}

bool is_root_scoped(std::string_view event_run_id, std::string_view root_run_id)
{
    return root_run_id.empty() || event_run_id.empty() || event_run_id == root_run_id;
}

} // namespace quorv_ai_agent_vyn::control
