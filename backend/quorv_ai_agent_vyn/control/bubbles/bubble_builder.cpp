// Bubble model: clock, element order, streamed text and the value helpers
// the other bubble model files share.
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

double round_half_even(double x)
{
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5)
        r = 2.0 * std::round(x / 2.0);
    return r;
}

} // namespace

// --- Clock -----------------------------------------------------------------------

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

double event_time_ms(const boost::json::object& event)
{
    std::optional<double> t;
    if (const auto* created = event.if_contains("created_at"))
        t = common::parse_ts_ms(*created);
    if (t)
        return *t;
    return common::time_seconds() * 1000.0;
}

double event_time_ms(const boost::json::value& event)
{
    if (const auto* obj = event.if_object())
        return event_time_ms(*obj);
    return common::time_seconds() * 1000.0;
}

namespace {

void stamp_thinking_block(AiThinkingBlock& block, double t, ThinkingTouch touch)
{
    if (touch == ThinkingTouch::New || !block.started_at_ms)
        block.started_at_ms = t;
    block.ended_at_ms = t;
    // Worked out from the times at every touch: a duration kept from an
    // earlier touch would stop at the block's second piece.
    block.duration_ms.reset();
    const auto d = thinking_duration_ms(block);
    block.duration_ms = d ? std::optional<double>(static_cast<double>(*d)) : std::nullopt;
}

} // namespace

void touch_thinking_block_time(AiThinkingBlock& block, const boost::json::value& event, ThinkingTouch touch)
{
    stamp_thinking_block(block, event_time_ms(event), touch);
}

void touch_thinking_block_time(AiThinkingBlock& block, const boost::json::object& event, ThinkingTouch touch)
{
    stamp_thinking_block(block, event_time_ms(event), touch);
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

/// Byte classes for the join's quick test: ASCII white space; a byte that
/// may end a white space character of more bytes (U+0085, U+00A0, U+1680,
/// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 end in
/// 0x80-0x8A, 0x9F, 0xA0, 0xA8, 0xA9 or 0xAF); and a byte that stands just
/// before such an end in one of them (0xC2, 0x80, 0x81 or 0x9A).
constexpr std::uint8_t SPACE_BYTE = 1;
constexpr std::uint8_t MAY_END_SPACE = 2;
constexpr std::uint8_t MAY_PRECEDE_END = 4;

constexpr std::array<std::uint8_t, 256> BYTE_CLASS = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t b = 0; b < 256; ++b) {
        const bool space = (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
        const bool may_end =
            (b >= 0x80 && b <= 0x8A) || b == 0x9F || b == 0xA0 || b == 0xA8 || b == 0xA9 || b == 0xAF;
        const bool may_precede = b == 0xC2 || b == 0x80 || b == 0x81 || b == 0x9A;
        table[b] = static_cast<std::uint8_t>((space ? SPACE_BYTE : 0) | (may_end ? MAY_END_SPACE : 0) |
                                             (may_precede ? MAY_PRECEDE_END : 0));
    }
    return table;
}();

/// How many bytes of `s` are left once its ASCII white space at the end is
/// passed over (0: nothing but such white space).
[[gnu::always_inline]] inline std::size_t kept_size(std::string_view s) noexcept
{
    std::size_t i = s.size();
    while (i > 0 && (BYTE_CLASS[static_cast<unsigned char>(s[i - 1])] & SPACE_BYTE) != 0)
        --i;
    return i;
}

/// The last byte that stripping keeps, found by looking past ASCII white
/// space only: a byte value, ALL_SPACE, or UNDECIDED when the byte there
/// may end a white space character of more bytes.
[[gnu::always_inline]] inline int kept_end(std::string_view s) noexcept
{
    const std::size_t kept = kept_size(s);
    if (kept == 0)
        return ALL_SPACE;
    const auto b = static_cast<unsigned char>(s[kept - 1]);
    return (BYTE_CLASS[b] & MAY_END_SPACE) != 0 ? UNDECIDED : b;
}

/// The join of a delta whose kept_end is `piece_end`, every rule in its
/// order.
[[gnu::noinline]] DeltaJoin join_rule(std::string_view existing, std::string_view delta, int piece_end)
{
    if (delta.empty())
        return DeltaJoin::Keep;
    if (existing.empty())
        return DeltaJoin::Replace;
    // For the same bytes a longer text also has more code points.
    if (delta.size() > existing.size()) {
        if (delta.starts_with(existing))
            return DeltaJoin::Replace;
    } else if (existing.back() == delta.back() && existing.ends_with(delta) && common::cp_len(delta) >= 8) {
        return DeltaJoin::Keep;
    }
    // Most pieces are told apart from the end of the text by the last bytes
    // stripping keeps: when those differ (or either keeps none) the text
    // cannot end in the stripped piece.
    const int text_end = piece_end == ALL_SPACE ? ALL_SPACE : kept_end(existing);
    if (piece_end == ALL_SPACE || text_end == ALL_SPACE ||
        (piece_end != UNDECIDED && text_end != UNDECIDED && piece_end != text_end))
        return DeltaJoin::Append;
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
                return DeltaJoin::Keep;
        }
    }
    return DeltaJoin::Append;
}

/// The last eight bytes of a text of at least eight bytes, the last byte
/// in the top of the word.
[[gnu::always_inline]] inline std::uint64_t last8_of(std::string_view s) noexcept
{
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + s.size() - sizeof word, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

/// The end of a text as the join's quick test sees it, worked out from its
/// last eight bytes alone (`last8_of`): at most two ASCII white space bytes
/// at the end are passed over, and the six bytes before them fill the top of
/// `last6` (its two low bytes zero). `usable`: stripping stops right there,
/// since the byte before the white space ends no white space character (a
/// byte that may end one counts only when the byte before it cannot belong
/// to one). A text that ends in a piece of eight bytes or more ends in the
/// same word, so both give the same end.
struct TextEnd {
    std::uint64_t last6 = 0;
    bool usable = false;
};

[[gnu::always_inline]] inline TextEnd end_of_last8(std::uint64_t word) noexcept
{
    const unsigned one = BYTE_CLASS[word >> 56] & SPACE_BYTE;
    const unsigned two = one & BYTE_CLASS[(word >> 48) & 0xFF];
    const std::uint64_t kept = word << (8 * (one + two));
    const unsigned end = BYTE_CLASS[kept >> 56];
    const unsigned before = BYTE_CLASS[(kept >> 48) & 0xFF];
    const bool usable = (end & SPACE_BYTE) == 0 && ((end & MAY_END_SPACE) == 0 || (before & MAY_PRECEDE_END) == 0);
    return {.last6 = kept & ~std::uint64_t{0xFFFF}, .usable = usable};
}

/// For a text and a piece whose ends are usable and alike: false when the
/// text cannot end in the piece, whole or stripped, so the join appends it.
/// Both rules need the text without its white space at the end to end in
/// the piece without white space at either end; true sends the piece to the
/// full join (also when the piece's first kept byte may begin a white space
/// character of more bytes).
[[gnu::noinline]] bool may_end_in_piece(std::string_view text, std::string_view piece) noexcept
{
    const auto kept = [](std::string_view s) {
        std::size_t n = s.size();
        while (n > 0 && (BYTE_CLASS[static_cast<unsigned char>(s[n - 1])] & SPACE_BYTE) != 0)
            --n;
        return s.substr(0, n);
    };
    const std::string_view tail = kept(text);
    std::string_view trimmed = kept(piece);
    std::size_t lead = 0;
    while (lead < trimmed.size() && (BYTE_CLASS[static_cast<unsigned char>(trimmed[lead])] & SPACE_BYTE) != 0)
        ++lead;
    if (lead < trimmed.size() && static_cast<unsigned char>(trimmed[lead]) >= 0x80)
        return true;
    trimmed.remove_prefix(lead);
    return tail.ends_with(trimmed);
}

/// join_rule with the common case first: for a piece of eight bytes or
/// more and a text at least as long, the join is plain concatenation when
/// both ends are usable and their six bytes differ (or the text is seen not
/// to end in the piece), which decides nearly every piece of a stream.
[[gnu::always_inline]] inline DeltaJoin join_step(std::string_view existing, std::string_view delta)
{
    if (delta.size() >= 8 && existing.size() >= delta.size()) {
        const TextEnd piece = end_of_last8(last8_of(delta));
        const TextEnd text = end_of_last8(last8_of(existing));
        if ((piece.usable & text.usable) &&
            (text.last6 != piece.last6 || !may_end_in_piece(existing, delta)))
            return DeltaJoin::Append;
    }
    return join_rule(existing, delta, kept_end(delta));
}

[[gnu::always_inline]] inline void join_delta_fast(std::string& existing, std::string_view delta)
{
    apply_delta_join(existing, join_step(existing, delta), delta);
}

} // namespace

DeltaJoin content_delta_join(std::string_view existing, std::string_view delta)
{
    return join_step(existing, delta);
}

void append_content_delta_to(std::string& existing, std::string_view delta)
{
    // Every test looks at the delta and the end of the text only, so a long
    // answer streamed in small pieces costs in proportion to its length.
    join_delta_fast(existing, delta);
}

std::string append_content_delta(std::string_view existing, std::string_view delta)
{
    std::string joined(existing);
    append_content_delta_to(joined, delta);
    return joined;
}

namespace {

/// Opens a content segment for answer text under the current anchor, with
/// the given order or the next one.
[[gnu::noinline]] void open_text_segment(AiBubbleState& state, std::int64_t order)
{
    AiContentSegment segment{.after_tool_call_id = state.content_anchor,
                             .text = {},
                             .order = order != 0 ? order : alloc_order(state)};
    state.content_segments.push_back(std::move(segment));
}

} // namespace

bool append_text_segment(AiBubbleState& state, std::string_view text, std::int64_t order)
{
    if (text.empty())
        return false;
    // The phase word compared in place: every streamed piece passes here.
    const bool text_phase = state.last_kind.size() == PHASE_TEXT.size() &&
                            std::memcmp(state.last_kind.data(), PHASE_TEXT.data(), PHASE_TEXT.size()) == 0;
    const bool opened = state.content_segments.empty() || !text_phase ||
                        state.content_segments.back().after_tool_call_id != state.content_anchor ||
                        (order != 0 && order != state.content_segments.back().order);
    if (opened)
        open_text_segment(state, order);
    auto& last = state.content_segments.back();
    // The segment and the whole answer join the same piece: its end is
    // worked out once. After a piece taken whole both texts end in it, so
    // the note of its end (checked against each text's last eight bytes)
    // spares working theirs out again.
    bool appended = false;
    if (text.size() >= 8 && last.text.size() >= text.size() && state.content.size() >= text.size()) {
        const std::uint64_t piece_word = last8_of(text);
        const TextEnd piece = end_of_last8(piece_word);
        const AiStreamTail& note = state.stream_tail;
        const TextEnd noted{.last6 = note.last6, .usable = note.usable};
        const std::uint64_t segment_word = last8_of(last.text);
        const std::uint64_t content_word = last8_of(state.content);
        const TextEnd segment_end = segment_word == note.last8 ? noted : end_of_last8(segment_word);
        const TextEnd content_end = content_word == note.last8 ? noted : end_of_last8(content_word);
        // The three usable flags are combined without branches: nearly every
        // piece then costs one well-predicted test.
        if ((piece.usable & segment_end.usable & content_end.usable) &&
            (segment_end.last6 != piece.last6 || !may_end_in_piece(last.text, text)) &&
            (content_end.last6 != piece.last6 || !may_end_in_piece(state.content, text))) {
            last.text.append(text);
            state.content.append(text);
            state.stream_tail = {.last8 = piece_word, .last6 = piece.last6, .usable = true};
            appended = true;
        }
    }
    if (!appended) {
        join_delta_fast(last.text, text);
        join_delta_fast(state.content, text);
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
