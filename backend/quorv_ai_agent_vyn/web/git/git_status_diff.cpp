// The line diff of one file against HEAD, for the preview's change marks.
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/git/git_status_detail.hpp"

namespace quorv_ai_agent_vyn::web::git_status {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The code point at `i` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t cp = b;
    if (b >= 0xF0) {
        len = 4;
        cp = b & 0x07U;
    } else if (b >= 0xE0) {
        len = 3;
        cp = b & 0x0FU;
    } else if (b >= 0xC0) {
        len = 2;
        cp = b & 0x1FU;
    }
    if (i + len > s.size())
        return {U'\uFFFD', 1};
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6U) | (static_cast<unsigned char>(s[i + k]) & 0x3FU);
    return {cp, len};
}

// Skips white space from `i`; returns where it ends.
std::size_t skip_space(std::string_view s, std::size_t i)
{
    while (i < s.size()) {
        const auto [cp, len] = code_point_at(s, i);
        if (!common::is_space(cp))
            break;
        i += len;
    }
    return i;
}

// Decimal digits from `i` into `value`; returns where they end (== i when
// there are none, or when the number does not fit).
std::size_t read_number(std::string_view s, std::size_t i, std::int64_t& value)
{
    std::size_t j = i;
    value = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        const int digit = s[j] - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return i;
        value = value * 10 + digit;
        ++j;
    }
    return j;
}

// "@@", blanks, "-" old start [","count], blanks, "+" new start [","count],
// blanks, "@@", then anything. Gives the new start.
std::optional<std::int64_t> hunk_new_start(std::string_view line)
{
    if (!line.starts_with("@@"))
        return std::nullopt;
    std::size_t i = 2;
    auto blanks = [&] {
        const std::size_t after = skip_space(line, i);
        const bool any = after > i;
        i = after;
        return any;
    };
    auto range = [&](char sign, std::int64_t& start) {
        if (i >= line.size() || line[i] != sign)
            return false;
        const std::size_t after = read_number(line, i + 1, start);
        if (after == i + 1)
            return false;
        i = after;
        if (i < line.size() && line[i] == ',') {
            std::int64_t count = 0;
            const std::size_t count_end = read_number(line, i + 1, count);
            if (count_end == i + 1)
                return false;
            i = count_end;
        }
        return true;
    };
    std::int64_t old_start = 0;
    std::int64_t new_start = 0;
    if (!blanks() || !range('-', old_start) || !blanks() || !range('+', new_start) || !blanks())
        return std::nullopt;
    if (line.substr(i, 2) != "@@")
        return std::nullopt;
    return new_start;
}

json::object diff_answer(const std::string& path, std::string_view status, const LineAnnotations& lines)
{
    json::array added;
    added.reserve(lines.added.size());
    for (const std::int64_t n : lines.added)
        added.emplace_back(n);
    json::array deleted;
    deleted.reserve(lines.deleted.size());
    for (const DeletedLine& d : lines.deleted)
        deleted.emplace_back(json::object{{"after_line", d.after_line}, {"text", d.text}});
    return json::object{
        {"ok", true},
        {"path", path},
        {"status", status},
        {"has_diff", !lines.added.empty() || !lines.deleted.empty()},
        {"added", std::move(added)},
        {"deleted", std::move(deleted)},
    };
}

// The status key git gives the one path: the first record's XY.
std::string status_key_of(const std::optional<std::string>& raw)
{
    if (!raw)
        return {};
    const std::string first = common::decode_utf8_replace(std::string_view(*raw).substr(0, raw->find('\0')));
    if (common::cp_len(first) < 3)
        return {};
    const std::optional<std::string_view> key
        = classify_xy(std::string_view(first).substr(0, common::cp_prefix_bytes(first, 2)));
    return key ? std::string(*key) : std::string();
}

// Lines of the file, read through a descriptor opened beneath the workspace
// root (a link swapped in after the checks is refused); none when it cannot
// be opened as a regular file or read.
std::optional<std::int64_t> lines_of(std::string_view rel_path)
{
    common::UniqueFd fd;
    try {
        // Non-blocking, so that a pipe swapped in cannot hold the worker.
        fd = mcp_os::open_workspace_path(rel_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return count_lines(fd.get());
}

} // namespace

LineAnnotations parse_unified_diff(std::string_view diff_text)
{
    LineAnnotations out;
    std::int64_t counter = 0;
    bool in_hunks = false;
    for (const std::string& line : common::splitlines(diff_text)) {
        if (line.starts_with('\\'))
            continue; // no newline at the end of a file
        if (const std::optional<std::int64_t> start = hunk_new_start(line)) {
            counter = *start;
            in_hunks = true;
            continue;
        }
        const bool plus = line.starts_with('+');
        const bool minus = line.starts_with('-');
        if (counter == 0 && !plus && !minus && !line.starts_with(' '))
            continue;
        // The file's own "---" and "+++" lines come before its first hunk;
        // inside a hunk such a line is a removed "--…" or an added "++…".
        if (plus) {
            if (!in_hunks && line.starts_with("+++"))
                continue;
            out.added.push_back(counter++);
        } else if (minus) {
            if (!in_hunks && line.starts_with("---"))
                continue;
            out.deleted.push_back({counter, line.substr(1)});
        } else if (line.starts_with(' ') || (line.empty() && counter > 0)) {
            ++counter;
        }
    }
    return out;
}

std::optional<std::int64_t> count_lines(int fd)
{
    std::array<char, 64 * 1024> buf{};
    std::int64_t breaks = 0;
    bool after_cr = false;
    bool last_was_break = true; // an empty file ends "after a break": no line
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        for (ssize_t k = 0; k < n; ++k) {
            const char c = buf[static_cast<std::size_t>(k)];
            if (c == '\n') {
                if (!after_cr)
                    ++breaks; // "\r\n" was counted at its "\r"
                after_cr = false;
                last_was_break = true;
            } else if (c == '\r') {
                ++breaks;
                after_cr = true;
                last_was_break = true;
            } else {
                after_cr = false;
                last_was_break = false;
            }
        }
    }
    return breaks + (last_was_break ? 0 : 1);
}

json::object file_line_diff(std::string_view rel_path)
{
    fs::path resolved;
    try {
        resolved = mcp_os::resolve_workspace_path(rel_path);
    } catch (const mcp_os::PathSandboxError& e) {
        throw GitPathRefused(e.what());
    }
    const fs::path root = mcp_os::workspace_root();
    const std::optional<std::vector<std::string>> below = detail::components_below(root, resolved);
    if (!below)
        throw GitPathRefused("path outside workspace");
    std::string rel = detail::join_slash(*below);
    if (rel.empty())
        rel = ".";
    const LineAnnotations none;
    json::object answer = diff_answer(rel, "", none);

    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        answer["ok"] = false;
        answer["error"] = "not a file";
        return answer;
    }
    const std::optional<fs::path> repo = find_git_root_for(resolved);
    if (!repo)
        return answer;
    const std::optional<std::vector<std::string>> in_repo = detail::components_below(*repo, resolved);
    if (!in_repo)
        return answer;
    const std::string repo_rel = detail::join_slash(*in_repo);
    const std::chrono::duration<double> timeout(limits().git_timeout_s);
    const detail::Deadline status_deadline = detail::deadline_after(timeout);
    const std::optional<std::vector<std::string>> options = detail::read_guard_options(*repo, status_deadline);
    if (!options)
        return answer;
    // Literal pathspecs: a file named "*.c" or ":(top)x" is that file alone.
    const std::string status = status_key_of(detail::output_of(
        detail::spawn_git(*options,
                          {"--literal-pathspecs", "status", "--porcelain=v1", "-z", "--ignore-submodules=dirty", "--",
                           repo_rel},
                          *repo, status_deadline)));

    if (status == UNTRACKED || status == ADDED) {
        const std::optional<std::int64_t> count = lines_of(rel_path);
        if (!count)
            return answer;
        LineAnnotations all;
        all.added.reserve(static_cast<std::size_t>(*count));
        for (std::int64_t n = 1; n <= *count; ++n)
            all.added.push_back(n);
        return diff_answer(rel, status, all);
    }

    const std::optional<std::string> diff = detail::output_of(
        detail::spawn_git(*options,
                          {"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "--unified=0",
                           "HEAD", "--", repo_rel},
                          *repo, detail::deadline_after(timeout)));
    if (!diff)
        return answer;
    const LineAnnotations lines = parse_unified_diff(common::decode_utf8_replace(*diff));
    const bool has_diff = !lines.added.empty() || !lines.deleted.empty();
    return diff_answer(rel, status.empty() && has_diff ? MODIFIED : std::string_view(status), lines);
}

} // namespace quorv_ai_agent_vyn::web::git_status
