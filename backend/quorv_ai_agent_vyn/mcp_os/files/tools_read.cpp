/*
 * Reads a workspace file and answers with numbered lines, or hands the bytes to the binary reader
 * when they are not plain text. Control starts at tool_fs_read, which tries the remote workspace
 * first and then read_local; read_local opens, measures and loads the file, and read_loaded
 * decides between document, image, binary and text. Text ends in read_text_body, which picks a
 * window of lines, trims it to a character budget if one is given, and puts a bracketed header
 * above it when there is something to tell. Windows are vectors of string_view into the loaded
 * bytes or the decoded text, so that buffer has to outlive them until the result has been built.
 */
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_memory.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/format_limits.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_args.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace read_detail {

namespace {

// Bytes that may begin a line boundary: the ASCII ones (LF, VT, FF, CR, FS,
// GS, RS) and the lead bytes of U+0085 (C2 85) and U+2028/U+2029 (E2 80 A8/A9).
constexpr std::array<bool, 256> boundary_lead = [] {
    // The table is built at compile time, so the scan pays one lookup per byte. A true entry is
    // only a maybe: C2 and E2 also begin many ordinary characters, and boundary_length settles
    // those.
    std::array<bool, 256> t{};
    for (unsigned char c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2})
        t[c] = true;
    return t;
}();

} // namespace

// Answers how many bytes the line boundary at `i` takes, or 0 when there is none. `i` must lie
// inside `text`, since its byte is read unchecked.
std::size_t boundary_length(std::string_view text, std::size_t i) noexcept
{
    const auto c = static_cast<unsigned char>(text[i]);
    // Looking past the end gives 0, which matches no continuation byte, so a sequence cut off by
    // the end of the text is not taken for a boundary.
    const auto at = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    switch (c) {
    // CR LF is one boundary of two bytes; counted apart it would add an empty line after each line
    // of such a file.
    case 0x0D: return at(1) == 0x0A ? 2 : 1;
    case 0x0A: case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: return 1;
    case 0xC2: return at(1) == 0x85 ? 2 : 0;
    case 0xE2: return at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9) ? 3 : 0;
    default: return 0;
    }
}

std::int64_t scan_lines(std::string_view text, std::int64_t first, std::int64_t last,
                        std::vector<std::string_view>* window)
{
    std::int64_t number = 0; // lines seen so far
    std::size_t start = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (!boundary_lead[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        const std::size_t len = boundary_length(text, i);
        // A lead byte that turned out to start an ordinary character, such as C2 A9: step one byte
        // and go on within the same line.
        if (len == 0) {
            ++i;
            continue;
        }
        ++number;
        // The scan does not stop after `last`, because the callers report the total and compare
        // the window's end with it.
        if (window != nullptr && number >= first && number <= last)
            window->push_back(text.substr(start, i - start));
        i += len;
        start = i;
    }
    // Text that ends in a boundary has start == n here, so "a\n" is one line and not two.
    if (start < n) { // a last line without a boundary
        ++number;
        if (window != nullptr && number >= first && number <= last)
            window->push_back(text.substr(start));
    }
    return number;
}

// Judges by the name alone, so that read_local can choose the size cap before it has read a byte.
bool has_image_suffix(std::string_view path)
{
    for (std::string_view suffix : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"})
        if (path_has_suffix(path, suffix))
            return true;
    return false;
}

// `size` is the file's reported size when that is already over the cap; when the excess shows only
// while reading, it is the count of bytes read, which stops at cap + 1.
std::string too_large(std::int64_t size, std::int64_t cap)
{
    return "file too large: " + std::to_string(size) + " bytes (max " + std::to_string(cap) +
           "); use Download / Bash head";
}

} // namespace read_detail

namespace {

std::string window_header(std::string_view notes, std::string_view body)
{
    std::string out;
    // The 3 extra bytes are the two brackets and the line break.
    out.reserve(notes.size() + body.size() + 3);
    out += '[';
    out += notes;
    out += "]\n";
    out += body;
    return out;
}

// How much of a window fits in `max_chars` characters once numbered (the
// numbers as wide as the window's last one, a line break between lines).
struct CharFit {
    std::size_t lines = 0;  ///< whole lines kept
    bool cut_line = false;  ///< the first line alone did not fit: it is kept cut
};

// Shortens `window` in place to the lines that fit and answers what was kept. A non-empty window
// keeps at least one line, cut if need be, so the caller has something to show.
CharFit fit_window(std::vector<std::string_view>& window, std::int64_t start, std::size_t max_chars)
{
    if (window.empty())
        return {};
    const std::size_t width = std::to_string(start + static_cast<std::int64_t>(window.size()) - 1).size();
    std::size_t used = 0;
    for (std::size_t i = 0; i < window.size(); ++i) {
        // The cost of a line as format_numbered_lines writes it: a break before all but the first,
        // the padded number, the bar, then the text in characters, not bytes.
        const std::size_t line = (i > 0 ? 1 : 0) + width + 1 + common::cp_len(window[i]);
        if (used + line > max_chars) {
            if (i > 0) {
                window.resize(i);
                return {i, false};
            }
            // The number and the bar are paid for first: with max_chars 50 and width 3, 46
            // characters of the line remain. The test keeps the unsigned subtraction from wrapping
            // when the budget is smaller than the prefix.
            const std::size_t room = max_chars > width + 1 ? max_chars - width - 1 : 0;
            window[0] = window[0].substr(0, common::cp_prefix_bytes(window[0], room));
            window.resize(1);
            return {1, true};
        }
        used += line;
    }
    return {window.size(), false};
}

// The same around line `centre` of a window starting at `start`: lines
// leave from the side farther from it until the rest fits, the centre line
// last. Answers the new start.
std::int64_t fit_around(std::vector<std::string_view>& window, std::int64_t start, std::int64_t centre,
                        std::size_t max_chars, CharFit& fit)
{
    const std::size_t width = std::to_string(start + static_cast<std::int64_t>(window.size()) - 1).size();
    std::size_t used = 0;
    for (std::size_t i = 0; i < window.size(); ++i)
        used += (i > 0 ? 1 : 0) + width + 1 + common::cp_len(window[i]);
    std::size_t first = 0;
    std::size_t last = window.size(); // one past
    // `centre` has to be a line of the window, or this index falls outside it; the caller passes
    // the file's last line when the wanted one lies beyond it.
    const auto at_centre = static_cast<std::size_t>(centre - start);
    while (used > max_chars && last - first > 1) {
        const bool drop_first = at_centre - first > last - 1 - at_centre;
        const std::size_t gone = drop_first ? first++ : --last;
        // Taking a line from either end also removes one line break, hence 2 beside the width: the
        // bar and the break.
        used -= width + 2 + common::cp_len(window[gone]);
    }
    std::vector<std::string_view> kept(window.begin() + static_cast<std::ptrdiff_t>(first),
                                       window.begin() + static_cast<std::ptrdiff_t>(last));
    window = std::move(kept);
    const std::int64_t new_start = start + static_cast<std::int64_t>(first);
    // Run on what is left to cut a centre line that is too long on its own, and to fill in `fit`
    // for the caller.
    fit = fit_window(window, new_start, max_chars);
    return new_start;
}

// `rest_at`: for a cut line, the character of it the next window would
// start at.
std::string chars_cap_note(std::size_t max_chars, std::int64_t last, std::int64_t total, bool cut_line,
                           std::size_t rest_at = 0)
{
    std::string note = cut_line ? "line " + std::to_string(last) + " cut at " + std::to_string(max_chars) + " chars"
                                : "truncated at " + std::to_string(max_chars) + " chars";
    if (last < total)
        note += " \u2014 pass offset/limit for more (e.g. offset=" + std::to_string(last + 1) + ")";
    if (cut_line)
        note += "; the rest of line " + std::to_string(last) + ": offset=" + std::to_string(last) +
                " char_offset=" + std::to_string(rest_at);
    return note;
}

// Where a window's first line is entered: `char_offset` characters into it
// (0 unless given; negative when given so).
std::int64_t char_offset_of(const json::object& args)
{
    const json::value* given_offset = given(args, "char_offset");
    return given_offset == nullptr ? 0 : common::py_int(*given_offset);
}

} // namespace

// Writes each line as number, bar, text, with numbers padded on the left to the width of the last
// one: two lines from 9 give " 9|" and "10|". There is no break after the last line.
std::string format_numbered_lines(const std::vector<std::string_view>& lines, std::int64_t start)
{
    if (lines.empty())
        return {};
    const std::string last = std::to_string(start + static_cast<std::int64_t>(lines.size()) - 1);
    const std::size_t width = std::max<std::size_t>(1, last.size());
    std::size_t total = 0;
    // Width plus 2 covers the number, the bar and a break. That is one break more than gets
    // written, so the reserve is enough and the string does not grow in the loop.
    for (auto line : lines)
        total += line.size() + width + 2;
    std::string out;
    out.reserve(total);
    std::int64_t number = start;
    for (std::size_t i = 0; i < lines.size(); ++i, ++number) {
        if (i > 0)
            out += '\n';
        const std::string digits = std::to_string(number);
        if (digits.size() < width)
            out.append(width - digits.size(), ' ');
        out += digits;
        out += '|';
        out += lines[i];
    }
    return out;
}

// Two modes share this body: `line` shows a window around one line, otherwise `offset` and `limit`
// give a range. With no `max_chars` there is no trimming, and char_offset is not even looked at.
json::object read_text_body(std::string_view text, const json::object& args, std::optional<std::size_t> max_chars)
{
    using read_detail::scan_lines;
    if (text.empty())
        return tool_result("(empty file)");

    // A line longer than the window's characters is entered part of the
    // way in: the rest of a cut line is read from the character its note
    // names.
    const std::int64_t asked_char_offset = max_chars ? char_offset_of(args) : 0;
    if (asked_char_offset < 0)
        return tool_result("char_offset must be 0 or more", true);
    const auto char_offset = static_cast<std::size_t>(asked_char_offset);
    if (const json::value* line = given(args, "line")) {
        if (char_offset > 0)
            return tool_result("char_offset goes with offset (the line it enters), not with line", true);
        const std::int64_t centre = std::max<std::int64_t>(1, common::py_int(*line));
        std::int64_t half = 20;
        // Both arguments set the number of lines on each side, and `limit` wins when both are
        // given. Its ceiling is half of MAX_READ_LINES because it counts twice; the default of 20
        // shows up to 41 lines.
        if (const json::value* context = given(args, "context_lines"))
            half = std::clamp<std::int64_t>(common::py_int(*context), 0, 200);
        if (const json::value* limit = given(args, "limit"))
            half = std::clamp<std::int64_t>(common::py_int(*limit), 0, MAX_READ_LINES / 2);
        const std::int64_t start = std::max<std::int64_t>(1, centre - half);
        const std::int64_t want_last = centre > INT64_MAX - half ? INT64_MAX : centre + half;
        std::vector<std::string_view> window;
        const std::int64_t total = scan_lines(text, start, want_last, &window);
        if (total == 0)
            return tool_result("(empty file)");
        std::int64_t end = std::min(total, want_last);
        // A window that holds no line answers like offset mode's past-end case.
        if (start > end)
            return tool_result("(line " + std::to_string(centre) + " past end; file has " + std::to_string(total) +
                                   " lines)",
                               true);
        if (max_chars) {
            const std::size_t shown = window.size();
            CharFit fit;
            const std::int64_t first = fit_around(window, start, std::min(centre, end), *max_chars, fit);
            // Only a window that lost lines or was cut gets the longer note. Its first line is
            // entered at character 0 in this mode, so the length kept is also where the rest
            // begins.
            if (fit.lines < shown || fit.cut_line) {
                end = first + static_cast<std::int64_t>(fit.lines) - 1;
                const std::string notes = "lines " + std::to_string(first) + "-" + std::to_string(end) + " of " +
                                          std::to_string(total) + " (around line " + std::to_string(centre) + "); " +
                                          chars_cap_note(*max_chars, end, total, fit.cut_line,
                                                         common::cp_len(window.empty() ? std::string_view{} : window[0]));
                return tool_result(window_header(notes, format_numbered_lines(window, first)));
            }
        }
        return tool_result(window_header("lines " + std::to_string(start) + "-" + std::to_string(end) + " of " +
                                             std::to_string(total) + " (around line " + std::to_string(centre) + ")",
                                         format_numbered_lines(window, start)));
    }

    const json::value* offset_arg = given(args, "offset");
    const json::value* limit_arg = given(args, "limit");
    std::int64_t offset = offset_arg != nullptr ? common::py_int(*offset_arg) : 1;
    // The limit goes through its text form: 2.0 is refused like 2.5.
    const std::int64_t limit = limit_arg != nullptr
                                   ? std::clamp<std::int64_t>(common::py_int_from_str(common::py_str(*limit_arg)), 1,
                                                              MAX_READ_LINES)
                                   : std::min(DEFAULT_READ_LINES, MAX_READ_LINES);
    std::vector<std::string_view> window;
    std::int64_t total = 0;
    if (offset < 0) {
        // Counted from the end: the total is needed before the window is known.
        total = scan_lines(text, 1, 0, nullptr);
        // With 10 lines, -3 becomes 8 and shows 8, 9 and 10; -50 is held at 1. A second scan then
        // collects the window.
        offset = std::max<std::int64_t>(1, total + offset + 1);
        scan_lines(text, offset, offset - 1 + limit, &window);
    } else {
        if (offset == 0)
            offset = 1;
        // Guards the sum against overflow when `offset` is close to the largest integer.
        const std::int64_t want_last = offset > INT64_MAX - limit ? INT64_MAX : offset - 1 + limit;
        total = scan_lines(text, offset, want_last, &window);
    }
    if (total == 0)
        return tool_result("(empty file)");
    // The window is empty here. The total in the message lets the caller choose an offset that
    // exists.
    if (offset > total)
        return tool_result("(offset " + std::to_string(offset) + " past end; file has " + std::to_string(total) +
                               " lines)",
                           true);
    std::int64_t end = std::min(offset - 1 + limit, total);
    std::size_t entered = 0; // characters of the first line passed over
    std::size_t first_length = 0;
    if (char_offset > 0 && !window.empty()) {
        first_length = common::cp_len(window[0]);
        // An offset equal to the length is refused too, as no character would be left to show; an
        // empty line therefore refuses every positive value.
        if (char_offset >= first_length)
            return tool_result("(char_offset " + std::to_string(char_offset) + " past the end of line " +
                                   std::to_string(offset) + ": it has " + std::to_string(first_length) + " chars)",
                               true);
        // Only the view moves forward; the line keeps its number, and the budget below is spent on
        // the part that remains.
        window[0] = window[0].substr(common::cp_prefix_bytes(window[0], char_offset));
        entered = char_offset;
    }
    CharFit fit{window.size(), false};
    if (max_chars)
        fit = fit_window(window, offset, *max_chars);
    // With no budget fit.lines is the full count, so this is false and max_chars is not
    // dereferenced below. Once it is true, `end` has to follow the lines really shown, because the
    // notes quote it.
    const bool char_capped = fit.lines < static_cast<std::size_t>(end - offset + 1) || fit.cut_line;
    if (char_capped)
        end = offset + static_cast<std::int64_t>(fit.lines) - 1;
    // A file shown whole from its first character gets no note and no header. The note about the
    // default line count is left out when the caller gave a limit or when the character note
    // already tells how to go on.
    std::vector<std::string> notes;
    if (offset > 1 || end < total)
        notes.push_back("lines " + std::to_string(offset) + "-" + std::to_string(end) + " of " + std::to_string(total));
    if (entered > 0)
        notes.push_back("line " + std::to_string(offset) + " from char " + std::to_string(entered) + " of " +
                        std::to_string(first_length));
    // The place to go on is counted from the start of the line, not of the shown part: entered at
    // 1000 with 400 characters kept, the note says char_offset=1400.
    if (char_capped)
        notes.push_back(chars_cap_note(*max_chars, end, total, fit.cut_line,
                                       entered + (window.empty() ? 0 : common::cp_len(window[0]))));
    else if (end < total && limit_arg == nullptr && total > DEFAULT_READ_LINES)
        notes.push_back("truncated at " + std::to_string(DEFAULT_READ_LINES) +
                        " lines \u2014 pass offset/limit for more (e.g. offset=" + std::to_string(end + 1) + ")");
    std::string body = format_numbered_lines(window, offset);
    if (notes.empty())
        return tool_result(body);
    std::string joined = notes[0];
    for (std::size_t i = 1; i < notes.size(); ++i)
        joined += "; " + notes[i];
    return tool_result(window_header(joined, body));
}

namespace {

// A file's bytes in a buffer that is not zero-filled first: the read
// overwrites it, and clearing 64 MiB before reading it costs as much as the
// scan that follows.
class FileBytes {
public:
    // The view is good while this object lives and until read_all runs again, which replaces the
    // buffer.
    [[nodiscard]] std::string_view view() const noexcept { return {buffer_.get(), size_}; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // Reads the open file to its end, at most `cap` + 1 bytes (a file that
    // grows past its cap after the size test still cannot fill memory).
    void read_all(int fd, std::int64_t size_hint, std::int64_t cap, const std::filesystem::path& path)
    {
        // The one byte above the cap is how the caller tells a file that is too large from one
        // that fills the cap exactly.
        const auto limit = static_cast<std::size_t>(cap) + 1;
        // The spare byte leaves room for the read that reports the end: a file of 1000 bytes gets
        // 1001, and the second read returns 0 without growing the buffer. A hint of 0 starts at 1
        // byte.
        std::size_t capacity = static_cast<std::size_t>(std::clamp<std::int64_t>(size_hint, 0, cap)) + 1;
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity);
        size_ = 0;
        for (;;) {
            if (size_ == capacity) {
                if (capacity >= limit)
                    break;
                // The added 4096 gets a tiny buffer moving: from 1 byte it goes to 4098 and
                // roughly doubles from there, held at the limit.
                const std::size_t grown = std::min(limit, capacity * 2 + 4096);
                auto bigger = std::make_unique_for_overwrite<char[]>(grown);
                std::memcpy(bigger.get(), buffer_.get(), size_);
                buffer_ = std::move(bigger);
                capacity = grown;
            }
            const ssize_t n = ::read(fd, buffer_.get() + size_, capacity - size_);
            if (n < 0) {
                // A signal interrupted the read before any data came; nothing was lost, so it is
                // tried again.
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN) // a pipe with nothing in it: the worker does not wait for a writer
                    break;
                throw common::FileError(errno, "read", path);
            }
            if (n == 0)
                break;
            size_ += static_cast<std::size_t>(n);
        }
    }

private:
    std::unique_ptr<char[]> buffer_;
    // Bytes of the buffer filled so far; what lies after them is uninitialised and must not be
    // read.
    std::size_t size_ = 0;
};

} // namespace

namespace read_detail {

// Sorts loaded bytes by what they are, for local and remote files alike. The tests run from
// specific to general, and the first that matches hands the data over; what passes them all and
// decodes is shown as text.
json::object read_loaded(const std::optional<std::filesystem::path>& path, std::string_view data,
                         const json::object& args, const std::string& rel, bool remote)
{
    // A remote file has no path on this machine, so its relative name is passed in place of the
    // path.
    const auto hand_over = [&] {
        return remote ? read_binary_file(std::nullopt, data, args, rel) : read_binary_file(path, data, args);
    };
    // DocKind::Binary is the one answer that goes on to the tests below; every other kind goes
    // straight to the binary reader.
    switch (detect_doc_kind(rel, data)) {
    case DocKind::Binary: break;
    default: return hand_over();
    }
    if (is_vision_image_path(rel, data))
        return hand_over();
    // Only the first BINARY_SNIFF_BYTES are searched, so the cost does not grow with the file; a
    // NUL further in does not count here.
    if (data.substr(0, BINARY_SNIFF_BYTES).find('\0') != std::string_view::npos)
        return hand_over();
    // Declared outside the call so that decoded text placed in it is still there while
    // read_text_body cuts its views.
    std::string storage;
    const std::optional<std::string_view> decoded =
        decode_strict(data, common::member_text(args, "encoding"), storage);
    if (!decoded)
        return hand_over();
    return read_text_body(*decoded, args);
}

} // namespace read_detail

namespace {

json::object read_local(const json::object& args, const std::string& path_text)
{
    // Declared before the try block because the not-found message and the code after it need the
    // resolved path.
    std::filesystem::path resolved;
    common::UniqueFd fd;
    try {
        resolved = resolve_workspace_path(path_text, MetaRead::Allow);
        // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, and makes an empty
        // one answer EAGAIN, which read_all takes as the end.
        fd = open_workspace_path(path_text, O_RDONLY | O_NONBLOCK, 0, MetaRead::Allow);
    } catch (const PathSandboxError& e) {
        return tool_result(e.what(), true);
    } catch (const common::FileError& e) {
        // Only a missing file becomes a plain answer; other failures to open are thrown on to the
        // caller.
        if (e.code().value() == ENOENT)
            return tool_result("file not found: " + resolved.string(), true);
        throw;
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so type and size belong to the very file that
    // is read below.
    if (::fstat(fd.get(), &st) != 0)
        throw common::FileError(errno, "stat", resolved);
    if (S_ISDIR(st.st_mode))
        return tool_result("is a directory: " + resolved.string(), true);
    const std::int64_t cap = read_detail::has_image_suffix(resolved.string()) ? MAX_IMAGE_READ_BYTES : MAX_READ_BYTES;
    // Refuses by size before memory is taken. Only a regular file's size is used; other kinds are
    // measured while they are read.
    if (S_ISREG(st.st_mode) && st.st_size > cap)
        return tool_result(read_detail::too_large(st.st_size, cap), true);
    // The file's bytes count against the document memory of the process
    // until the answer is made: many large reads at once wait for each
    // other instead of holding all their files together.
    const DocMemoryHold hold = hold_doc_memory(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
    FileBytes data;
    data.read_all(fd.get(), S_ISREG(st.st_mode) ? st.st_size : 0, cap, resolved);
    // Catches what the first test could not: a file that grew in between, or a source with no
    // usable size.
    if (static_cast<std::int64_t>(data.size()) > cap)
        return tool_result(read_detail::too_large(static_cast<std::int64_t>(data.size()), cap), true);
    const std::string rel = resolved.lexically_relative(workspace_root()).generic_string();
    return read_detail::read_loaded(resolved, data.view(), args, rel, false);
}

} // namespace

// The remote reader is asked first; an empty answer from it means the path is to be read locally.
json::object tool_fs_read(json::object& args)
{
    const std::string path_text = common::member_text(args, "path");
    if (auto remote = read_detail::read_remote(args, path_text))
        return std::move(*remote);
    return read_local(args, path_text);
}

} // namespace quorv_ai_agent_vyn::mcp_os
