// The terminal manager's views of a session: reads for the agent (with the
// wait for output, for a wrapped command's exit marker or for the shell's
// end), resize, status and the UI's snapshot with the scrollback.
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/refusal.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
using pty_detail::MARKER_PREFIX;
using pty_detail::optional_int;

namespace {

// Characters dropped at a time while a decoded text is too long.
constexpr std::size_t TRIM_STEP_CHARS = 200;
constexpr std::size_t STATUS_LINES = 40;
// Bytes of already searched output searched again with the new output, so a
// marker cut in two by a chunk boundary is still found whole. A marker with
// its line ends is about 40 bytes.
constexpr std::uint64_t MARKER_OVERLAP = 256;

// One found exit marker: where it lies in the searched text and the status
// it carries (none when its digits make no integer).
struct MarkerMatch {
    std::size_t begin;
    std::size_t end;
    std::optional<int> code;
};

// The decimal digits (of any script) at `at`: their byte length.
std::size_t digits_at(std::string_view text, std::size_t at)
{
    std::size_t i = at;
    while (i < text.size()) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0 || utf8proc_category(cp) != UTF8PROC_CATEGORY_ND)
            break;
        i += static_cast<std::size_t>(n);
    }
    return i - at;
}

// The first "__VYN_EXIT_" + token + "__" + digits + "__" in `text`, from
// byte `from` on. The token is matched as it is, never as a pattern; the
// echo of the typed line ("%s" in place of the digits) never matches.
std::optional<MarkerMatch> find_marker(std::string_view text, std::string_view head, std::size_t from = 0)
{
    for (std::size_t at = text.find(head, from); at != std::string_view::npos; at = text.find(head, at + 1)) {
        const std::size_t digits = at + head.size();
        const std::size_t n = digits_at(text, digits);
        if (n == 0 || text.substr(digits + n, 2) != "__")
            continue;
        std::optional<int> code;
        try {
            const std::int64_t v = common::py_int_from_str(text.substr(digits, n));
            if (v >= INT32_MIN && v <= INT32_MAX)
                code = static_cast<int>(v);
        } catch (const std::exception&) {
            // Digits that make no integer: the marker still counts.
        }
        return MarkerMatch{at, digits + n + 2, code};
    }
    return std::nullopt;
}

void erase_all(std::string& text, std::string_view what)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, i)) {
        out.append(text, i, at - i);
        i = at + what.size();
    }
    out.append(text, i);
    text = std::move(out);
}

// Every full marker, then every echoed marker head, taken out of `text`;
// the line feeds around them stay.
void remove_markers(std::string& text, std::string_view head)
{
    std::string out;
    std::size_t i = 0;
    while (auto m = find_marker(text, head, i)) {
        out.append(text, i, m->begin - i);
        i = m->end;
    }
    out.append(text, i);
    erase_all(out, head);
    text = std::move(out);
}

// The pending marker of one waiting read. Each pass hands it only the
// output that arrived since the last one (plus an overlap), which it
// decodes and searches outside the session's lock.
class MarkerScan {
public:
    explicit MarkerScan(std::string head) : head_(std::move(head)) {}

    // Under the session's lock: the bytes to search this time. The first
    // pass takes the whole ring, since the marker may predate the read.
    std::string take_new(const OutputRing& ring)
    {
        const std::uint64_t from = first_ ? ring.begin_offset() : scanned_ - std::min(scanned_, MARKER_OVERLAP);
        first_ = false;
        scanned_ = ring.end_offset();
        return ring.since(from);
    }

    // Without a lock: the marker's status when `bytes` hold the marker.
    [[nodiscard]] std::optional<MarkerMatch> search(std::string_view bytes) const
    {
        if (bytes.find(MARKER_PREFIX) == std::string_view::npos && bytes.find('\x1b') == std::string_view::npos)
            return std::nullopt; // the common case: busy output without the marker
        return find_marker(strip_ansi(common::decode_utf8_replace(bytes)), head_);
    }

    [[nodiscard]] const std::string& head() const noexcept { return head_; }

private:
    std::string head_;
    std::uint64_t scanned_ = 0;
    bool first_ = true;
};

// What one pass saw of a session.
struct Snapshot {
    std::uint64_t seq = 0;
    bool running = true;
    std::optional<int> exit_code;
    std::string ring;
};

// The session's whole ring in base64, encoded under its lock straight
// from the ring into `out` (a std::string or a JSON string): a full ring is
// 350 KB of text, so no copy of it is made on the way.
template <class Text>
void encode_ring(const PtySession& s, Text& out)
{
    std::lock_guard guard(s.lock_);
    const auto [older, newer] = s.ring_.pieces();
    out.resize(common::base64_encoded_size(s.ring_.size()));
    common::base64_encode_to(older, newer, out.data());
}

void take_snapshot_locked(const PtySession& s, Snapshot& snap, bool with_ring)
{
    snap.seq = s.seq;
    snap.running = s.running;
    snap.exit_code = s.exit_code;
    if (with_ring)
        snap.ring = s.ring_.contents();
}

} // namespace

bool pty_detail::note_marker_hint_locked(PtySession& s, std::string_view chunk)
{
    const std::uint64_t before = s.ring_.end_offset();
    // A head cut in two by the chunk's start: the ring's last bytes joined
    // with the chunk's first ones.
    constexpr std::size_t EDGE = MARKER_PREFIX.size() - 1;
    std::array<char, 2 * EDGE> edge{};
    std::size_t edge_size = 0;
    const auto [older, newer] = s.ring_.pieces();
    const std::size_t from_ring = std::min<std::size_t>(EDGE, older.size() + newer.size());
    for (std::size_t i = older.size() + newer.size() - from_ring; i < older.size() + newer.size(); ++i)
        edge[edge_size++] = i < older.size() ? older[i] : newer[i - older.size()];
    for (std::size_t i = 0; i < std::min(EDGE, chunk.size()); ++i)
        edge[edge_size++] = chunk[i];
    std::uint64_t hint_end = 0;
    if (const std::size_t at = std::string_view(edge.data(), edge_size).find(MARKER_PREFIX); at != std::string_view::npos)
        hint_end = before - from_ring + at + MARKER_PREFIX.size();
    if (const std::size_t at = chunk.rfind(MARKER_PREFIX); at != std::string_view::npos)
        hint_end = std::max(hint_end, before + at + MARKER_PREFIX.size());
    if (const std::size_t at = chunk.rfind('\x1b'); at != std::string_view::npos)
        hint_end = std::max(hint_end, before + at + 1);
    if (hint_end > 0)
        s.marker_hint_end_ = std::max(s.marker_hint_end_, hint_end);
    // A read's search takes the new output with MARKER_OVERLAP bytes before
    // it, and looks further only when the head or an escape byte is there:
    // the same window decides here.
    return s.marker_hint_end_ > 0 && s.marker_hint_end_ + MARKER_OVERLAP > before;
}

// --- Ring to text ----------------------------------------------------------------

LlmText ring_to_llm_text(std::string_view ring)
{
    LlmText out;
    std::string_view kept = ring;
    if (kept.size() > READ_TEXT_MAX_BYTES) {
        kept.remove_prefix(kept.size() - READ_TEXT_MAX_BYTES);
        out.truncated = true;
    }
    // Each byte of the decoded text stands for its own input byte, except
    // that a replacement character (3 bytes) stands for 1 to 3 input bytes:
    // `short_by` lists, per replacement kept, where it is in the text and
    // how many bytes fewer it stands for than it takes.
    std::vector<common::Utf8Replacement> replacements;
    const std::string decoded = common::decode_utf8_replace(kept, replacements);
    std::string text;
    text.reserve(decoded.size());
    std::vector<std::pair<std::size_t, std::size_t>> short_by;
    auto rep = replacements.begin();
    for (const auto& run : pty_detail::plain_runs(decoded)) {
        while (rep != replacements.end() && rep->at < run.begin)
            ++rep;
        for (; rep != replacements.end() && rep->at < run.end; ++rep)
            short_by.emplace_back(text.size() + (rep->at - run.begin), 3 - rep->source_len);
        text.append(decoded, run.begin, run.end - run.begin);
    }
    std::size_t cut = 0;
    while (text.size() - cut > READ_TEXT_MAX_BYTES && cut < text.size()) {
        cut += common::cp_prefix_bytes(std::string_view(text).substr(cut), TRIM_STEP_CHARS);
        out.truncated = true;
    }
    if (!out.truncated) {
        out.text = std::move(text);
        return out;
    }
    std::size_t stands_for = text.size() - cut;
    for (const auto& [at, fewer] : short_by)
        if (at >= cut)
            stands_for -= fewer;
    out.truncated_bytes = ring.size() - stands_for;
    out.text = text.substr(cut);
    if (!out.text.empty())
        out.text = "\n[... terminal buffer truncated: " + std::to_string(out.truncated_bytes)
            + " bytes of earlier output omitted ...]\n" + out.text;
    return out;
}

// --- Reads for the agent -----------------------------------------------------------

namespace {

// How long a read may wait: its own limit within the cap of its kind; a
// waiting read never answers at once.
std::int64_t read_timeout_ms(const ReadOptions& options)
{
    const std::int64_t cap = options.wait_exit ? READ_EXIT_TIMEOUT_MAX_MS : READ_TIMEOUT_MAX_MS;
    const std::int64_t timeout_ms = std::max<std::int64_t>(0, std::min(options.timeout_ms, cap));
    return options.wait_exit && timeout_ms == 0 ? cap : timeout_ms;
}

} // namespace

json::object PtySessionManager::read_for_llm(std::string_view session_id, const ReadOptions& options)
{
    const PtySessionPtr s = get(session_id);
    if (!s)
        return refusal("unknown session_id: " + std::string(session_id));

    const std::int64_t timeout_ms = read_timeout_ms(options);
    const std::uint64_t since_seq = static_cast<std::uint64_t>(std::max<std::int64_t>(0, options.since_seq));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

    std::string token;
    if (options.wait_exit) {
        std::lock_guard guard(s->lock_);
        token = s->exit_token.value_or("");
    }
    std::optional<MarkerScan> scan;
    if (!token.empty())
        scan.emplace(std::string(MARKER_PREFIX) + token + "__");

    // A cancel wakes the wait at once: the waker raises `cancel_woken`
    // under the session's lock, which the wait's condition reads.
    bool cancel_woken = false;
    std::optional<EventFlag::Waker> waker;
    if (options.cancel)
        waker.emplace(*options.cancel, [&s, &cancel_woken] {
            {
                std::lock_guard guard(s->lock_);
                cancel_woken = true;
            }
            s->changed_.notify_all();
        });

    // Output wakes only the reads that wait for it: a plain read for any
    // output, a marker search only for output that may complete a marker.
    // The others wait for the end alone.
    enum class Wants { End, Output, Marker };
    const Wants wants = scan ? Wants::Marker : !options.wait_exit && timeout_ms > 0 ? Wants::Output : Wants::End;
    struct OutputInterest {
        PtySession& s;
        int PtySession::*waiters;
        ~OutputInterest()
        {
            if (waiters == nullptr)
                return;
            std::lock_guard guard(s.lock_);
            --(s.*waiters);
        }
    } interest{*s, wants == Wants::Marker   ? &PtySession::marker_waiters_
                   : wants == Wants::Output ? &PtySession::output_waiters_
                                            : nullptr};
    if (interest.waiters != nullptr) {
        std::lock_guard guard(s->lock_);
        ++((*s).*interest.waiters);
    }
    const auto count = [&]() -> std::uint64_t { return wants == Wants::Marker ? s->marker_changes_ : s->changes_; };

    Snapshot snap;
    bool exited = false;
    std::optional<MarkerMatch> marker;
    for (;;) {
        std::uint64_t seen = 0;
        std::string fresh;
        bool done = false;
        {
            std::lock_guard guard(s->lock_);
            take_snapshot_locked(*s, snap, false);
            seen = count();
            exited = !snap.running;
            // A waiting read ends here with the shell; the marker is
            // searched below, outside the lock.
            if (options.wait_exit)
                done = exited;
            else
                done = snap.seq > since_seq || timeout_ms == 0;
            if (done)
                snap.ring = s->ring_.contents();
            else if (scan)
                fresh = scan->take_new(s->ring_);
        }
        if (!done && scan && !fresh.empty()) {
            marker = scan->search(fresh);
            if (marker) {
                // The text comes from right after the marker was seen, so it
                // holds it (and whatever followed meanwhile).
                exited = done = true;
                std::lock_guard guard(s->lock_);
                take_snapshot_locked(*s, snap, true);
            }
        }
        if (done)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // The end is not tested again here: a read that runs out of time
            // reports completed false, and the next read reports the end.
            std::lock_guard guard(s->lock_);
            take_snapshot_locked(*s, snap, true);
            break;
        }
        if (options.cancel && options.cancel->is_set())
            return json::object{{"ok", false}, {"cancelled", true}, {"error", "read cancelled"},
                                {"session_id", std::string(session_id)}};
        // A read that waits for the end alone sleeps through output.
        std::unique_lock guard(s->lock_);
        s->changed_.wait_until(guard, deadline, [&] {
            if (cancel_woken)
                return true;
            switch (wants) {
            case Wants::Output:
                return s->changes_ != seen; // the end moves it too
            case Wants::Marker:
                return s->marker_changes_ != seen || !s->running;
            case Wants::End:
                break;
            }
            return !s->running;
        });
        cancel_woken = false;
    }
    waker.reset();

    const bool completed = options.wait_exit && exited;
    if (completed) {
        // Only the marker this read waited for is settled: a command wrapped
        // while it ran keeps its own.
        std::lock_guard guard(s->lock_);
        if (s->exit_token.value_or("") == token) {
            s->exit_token.reset();
            s->exit_waiting = false;
        }
    }

    LlmText text;
    if (since_seq < snap.seq)
        text = ring_to_llm_text(snap.ring);
    if (scan)
        remove_markers(text.text, scan->head());
    const std::optional<int> exit_code = marker ? marker->code : snap.exit_code;
    return json::object{
        {"ok", true},
        {"session_id", std::string(session_id)},
        {"seq", snap.seq},
        {"text", std::move(text.text)},
        {"running", snap.running},
        {"exit_code", optional_int(exit_code)},
        {"truncated", text.truncated},
        {"truncated_bytes", text.truncated_bytes},
        {"completed", completed},
    };
}

// --- Resize ----------------------------------------------------------------------------

json::object PtySessionManager::resize(std::string_view session_id, std::int64_t cols, std::int64_t rows)
{
    const PtySessionPtr s = get(session_id);
    if (!s)
        return refusal("unknown session_id: " + std::string(session_id));
    const int c = static_cast<int>(std::clamp<std::int64_t>(cols, 20, 500));
    const int r = static_cast<int>(std::clamp<std::int64_t>(rows, 5, 200));
    {
        // The size goes to the terminal under the lock: while `master_fd_`
        // is set under it, the descriptor is open and still the session's.
        std::lock_guard guard(s->lock_);
        s->cols = c;
        s->rows = r;
        if (s->master_fd_ >= 0) {
            try {
                set_winsize(s->master_fd_, r, c);
            } catch (const std::system_error& e) {
                return refusal(e.code().message());
            }
        }
    }
    notify(std::string(session_id), "resized");
    return json::object{{"ok", true}, {"cols", c}, {"rows", r}};
}

// --- Status, scrollback, UI snapshot ------------------------------------------------------

json::object PtySessionManager::status(std::string_view session_id)
{
    const PtySessionPtr s = get(session_id);
    if (!s)
        return refusal("unknown session_id: " + std::string(session_id));
    json::object answer{{"ok", true}};
    std::string ring;
    {
        std::lock_guard guard(s->lock_);
        ring = s->ring_.contents();
        answer["session_id"] = s->session_id;
        answer["title"] = s->title;
        answer["running"] = s->running;
        answer["seq"] = s->seq;
        answer["pid"] = optional_int(s->pid);
        answer["exit_code"] = optional_int(s->exit_code);
        answer["cols"] = s->cols;
        answer["rows"] = s->rows;
    }
    const std::vector<std::string> lines = common::splitlines(ring_to_llm_text(ring).text);
    std::string last;
    const std::size_t first = lines.size() > STATUS_LINES ? lines.size() - STATUS_LINES : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first)
            last += '\n';
        last += lines[i];
    }
    answer["last_lines"] = std::move(last);
    return answer;
}

std::optional<std::string> PtySessionManager::scrollback_b64(std::string_view session_id) const
{
    const PtySessionPtr s = get(session_id);
    if (!s)
        return std::nullopt;
    std::string text;
    encode_ring(*s, text);
    return text;
}

json::object PtySessionManager::snapshot_for_ui(std::string_view workspace_id, std::string_view workspace_root)
{
    json::array sessions = list_sessions(workspace_id, workspace_root);
    json::object scrollback;
    for (const auto& d : sessions) {
        const json::string& id = d.as_object().at("session_id").as_string();
        // As scrollback_b64, written straight into the answer.
        if (const PtySessionPtr s = get(id)) {
            json::string text;
            encode_ring(*s, text);
            scrollback[id] = std::move(text);
        }
    }
    // Moved in, not copied: the rings' text is large.
    json::object snapshot;
    snapshot.emplace("sessions", std::move(sessions));
    snapshot.emplace("scrollback_b64", std::move(scrollback));
    return snapshot;
}

} // namespace quorv_ai_agent_vyn::mcp_os
