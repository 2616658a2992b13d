// Listings, stat and batched reads: one remote command each, whatever the
// number of files, parsed from line-oriented or length-framed replies.
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

using common::shlex_quote;
using ssh_detail::checked_path;

// The loops match hidden names (".[!.]*" and "..?*", which also catches
// names that begin with two dots) and the others ("*"); a pattern that
// matches nothing stays unexpanded and fails the existence test. "--" keeps
// a name that begins with "-" from reading as an option, and printf (unlike
// some shells' echo) prints backslashes as they are.
constexpr std::string_view LISTDIR_FULL_LOOP =
    " 2>/dev/null || exit 1; for f in .[!.]* ..?* *; do"
    " [ -e \"$f\" ] || [ -L \"$f\" ] || continue;"
    " if [ -d \"$f\" ] && [ ! -L \"$f\" ]; then printf 'd|%s|0\\n' \"$f\";"
    " else s=$(stat -c %s -- \"$f\" 2>/dev/null || stat -f %z -- \"$f\" 2>/dev/null || echo 0);"
    " printf 'f|%s|%s\\n' \"$f\" \"$s\"; fi; done";

constexpr std::string_view STAT_MANY_LOOP =
    " 2>/dev/null || exit 1; for f in .[!.]* ..?* *; do"
    " [ -f \"$f\" ] || continue;"
    " s=$(stat -c '%s %Y' -- \"$f\" 2>/dev/null || stat -f '%z %m' -- \"$f\" 2>/dev/null) || continue;"
    " printf '%s|%s\\n' \"$f\" \"$s\"; done";

std::vector<std::string_view> split_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    for (;;) {
        text = common::lstrip_view(text);
        if (text.empty())
            return fields;
        std::size_t end = 0;
        while (end < text.size() && common::lstrip_view(text.substr(end)).size() == text.size() - end)
            ++end;
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
}

bool all_ascii_digits(std::string_view text) noexcept
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> whole_number(std::string_view text) noexcept
{
    try {
        return common::py_int_from_str(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> real_number(std::string_view text)
{
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

/// Base64 text with everything outside the alphabet dropped; nullopt when
/// what is left does not decode.
std::optional<std::string> decode_head(std::string_view text)
{
    std::string kept;
    for (char c : common::strip_view(text))
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
            || c == '=')
            kept += c;
    try {
        return common::base64_decode(kept);
    } catch (const common::Base64Error&) {
        return std::nullopt;
    }
}

// The heads of a batch of files in a fixed number of host processes
// (two stat and one head), whatever the number of files. The paths arrive
// on standard input as shell words, so neither their number nor their
// bytes are bounded by the command line, and no name can change the
// script. The reply, in order:
//   the 1-based positions of the paths that name readable regular files,
//     each followed by a blank, then "\n";
//   the length of A, "\n", A, "\n": A is "inode size" per kept file;
//   the kept files' heads back to back (head -q prints no headers);
//   C, "\n", the length of C, "\n": C as A, taken after the heads.
// The kept files are gathered as references to the positional parameters
// and set in one step (growing "$@" file by file costs the shell time in
// the square of the count). No tool of a plain host delimits raw bytes of
// several files, so the
// heads are framed by the sizes in A; C tells whether a file changed while
// it was read (an append, a replace), which would move every later frame.
constexpr std::string_view HEADS_SCRIPT_BEGIN =
    "eval \"set -- $(cat)\"\n"
    "i=0; k=\n"
    "for f in \"$@\"; do i=$((i+1)); if [ -f \"$f\" ] && [ -r \"$f\" ]; then printf '%s ' \"$i\"; "
    "k=\"$k \\\"\\${$i}\\\"\"; fi; done\n"
    "echo; eval \"set -- $k\"\n"
    "[ \"$#\" -gt 0 ] || exit 0\n"
    "a=$(stat -L -c '%i %s' -- \"$@\" 2>/dev/null)\n"
    "printf '%s\\n%s\\n' \"${#a}\" \"$a\"\n"
    "head -q -c ";
constexpr std::string_view HEADS_SCRIPT_END =
    " -- \"$@\" 2>/dev/null\n"
    "c=$(stat -L -c '%i %s' -- \"$@\" 2>/dev/null)\n"
    "printf '%s\\n%s\\n' \"$c\" \"${#c}\"";

// One file at a time, for what the batch could not frame (a host without
// GNU stat or head, files that kept changing): "<position>|" and the
// file's head in base64, whose lines never hold "|".
constexpr std::string_view HEADS_ONE_BY_ONE_BEGIN =
    "eval \"set -- $(cat)\"\n"
    "i=0; for f in \"$@\"; do i=$((i+1)); printf '%s|' \"$i\"; head -c ";
constexpr std::string_view HEADS_ONE_BY_ONE_END = " -- \"$f\" 2>/dev/null | base64; echo; done";

/// Rounds of the batch before what is left is read one file at a time.
constexpr int HEADS_ROUNDS = 3;
/// Files per batch: the kept paths become the arguments of head and stat,
/// which the host's exec limit bounds.
constexpr std::size_t HEADS_BATCH_FILES = 512;
constexpr std::size_t HEADS_BATCH_BYTES = 256 * 1024;

/// Standard input of the scripts: the paths as shell words.
std::string quoted_words(const std::vector<const std::string*>& paths)
{
    std::string words;
    for (const std::string* path : paths) {
        words += shlex_quote(*path);
        words += ' ';
    }
    return words;
}

struct FileMark {
    std::int64_t inode = 0;
    std::int64_t size = 0;
    friend bool operator==(const FileMark&, const FileMark&) = default;
};

/// "inode size" lines; nullopt when a line is not that.
std::optional<std::vector<FileMark>> file_marks(std::string_view text)
{
    std::vector<FileMark> marks;
    if (text.empty())
        return marks;
    for (const auto& line : common::splitlines(text)) {
        const auto fields = split_fields(line);
        if (fields.size() != 2 || !all_ascii_digits(fields[0]) || !all_ascii_digits(fields[1]))
            return std::nullopt;
        auto inode = whole_number(fields[0]);
        auto size = whole_number(fields[1]);
        if (!inode || !size)
            return std::nullopt;
        marks.push_back({*inode, *size});
    }
    return marks;
}

struct HeadsReply {
    std::vector<std::size_t> kept; ///< 0-based positions in the batch
    std::vector<FileMark> before;
    std::vector<FileMark> after;
    std::string_view heads;
};

/// The reply of the batch script; nullopt when it is not in that shape.
std::optional<HeadsReply> parse_heads_reply(std::string_view out, std::size_t batch_size)
{
    HeadsReply reply;
    const std::size_t first = out.find('\n');
    if (first == std::string_view::npos)
        return std::nullopt;
    for (std::string_view field : split_fields(out.substr(0, first))) {
        auto position = all_ascii_digits(field) ? whole_number(field) : std::nullopt;
        if (!position || *position < 1 || static_cast<std::size_t>(*position) > batch_size ||
            (!reply.kept.empty() && static_cast<std::size_t>(*position) <= reply.kept.back() + 1))
            return std::nullopt;
        reply.kept.push_back(static_cast<std::size_t>(*position) - 1);
    }
    if (reply.kept.empty())
        return reply;
    const std::size_t second = out.find('\n', first + 1);
    const std::string_view before_len = second == std::string_view::npos
                                            ? std::string_view()
                                            : out.substr(first + 1, second - first - 1);
    const auto a_len = all_ascii_digits(before_len) ? whole_number(before_len) : std::nullopt;
    if (!a_len || second + 1 + static_cast<std::size_t>(*a_len) >= out.size() ||
        out[second + 1 + static_cast<std::size_t>(*a_len)] != '\n')
        return std::nullopt;
    const std::string_view a = out.substr(second + 1, static_cast<std::size_t>(*a_len));
    const std::size_t heads_start = second + 1 + a.size() + 1;
    if (out.size() < heads_start + 3 || out.back() != '\n')
        return std::nullopt;
    const std::size_t last = out.rfind('\n', out.size() - 2);
    const std::string_view after_len = out.substr(last + 1, out.size() - 2 - last);
    const auto c_len = all_ascii_digits(after_len) ? whole_number(after_len) : std::nullopt;
    if (!c_len || last < heads_start + static_cast<std::size_t>(*c_len))
        return std::nullopt;
    const std::size_t c_start = last - static_cast<std::size_t>(*c_len);
    auto before = file_marks(a);
    auto after = file_marks(out.substr(c_start, static_cast<std::size_t>(*c_len)));
    if (!before || !after)
        return std::nullopt;
    reply.before = std::move(*before);
    reply.after = std::move(*after);
    reply.heads = out.substr(heads_start, c_start - heads_start);
    return reply;
}

} // namespace

std::string SshConnection::heads_script(std::size_t max_bytes)
{
    // All of "$@" is kept: the positions line names each of them.
    return "i=0; for f in \"$@\"; do i=$((i+1)); printf '%s ' \"$i\"; done\necho\n"
           "a=$(stat -L -c '%i %s' -- \"$@\" 2>/dev/null)\n"
           "printf '%s\\n%s\\n' \"${#a}\" \"$a\"\n"
           "head -q -c "
           + std::to_string(max_bytes) + std::string(HEADS_SCRIPT_END);
}

std::optional<std::vector<std::string>> SshConnection::parse_heads_script(std::string_view reply,
                                                                          std::size_t count,
                                                                          std::size_t max_bytes)
{
    const std::optional<HeadsReply> parsed = parse_heads_reply(reply, count);
    if (!parsed || parsed->kept.size() != count || parsed->before.size() != count || parsed->before != parsed->after)
        return std::nullopt;
    std::vector<std::string> heads;
    heads.reserve(count);
    std::size_t at = 0;
    for (const FileMark& mark : parsed->before) {
        const auto length =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(max_bytes), mark.size));
        if (at + length > parsed->heads.size())
            return std::nullopt;
        heads.emplace_back(parsed->heads.substr(at, length));
        at += length;
    }
    if (at != parsed->heads.size())
        return std::nullopt;
    return heads;
}

RemoteStat SshConnection::stat(std::string_view remote_path) const
{
    const std::string path = checked_path("stat", remote_path);
    const std::string q = shlex_quote(path);
    RemoteResult result = run("stat -c '%s %Y %F %a' " + q, {.road = RemoteRoad::Channel});
    if (result.returncode != 0) {
        result = run("stat -f '%z %m %HT %Lp' " + q, {.road = RemoteRoad::Channel});
        if (result.returncode != 0)
            throw RemoteNotFoundError(path);
    }
    const std::string text = common::decode_utf8_replace(result.out);
    const auto fields = split_fields(text);
    if (fields.empty())
        throw RemoteNotFoundError(path);
    auto size = whole_number(fields[0]);
    auto mtime = fields.size() > 1 ? real_number(fields[1]) : std::nullopt;
    if (!size || !mtime)
        throw SshError("stat " + path + ": unexpected reply " + common::py_repr(common::strip(text)));
    RemoteStat st{.size = *size, .mtime = *mtime};
    st.is_dir = fields.size() >= 3 && common::lower(fields[2]).find("dir") != std::string::npos;
    if (fields.size() >= 4)
        st.mode = std::string(fields.back());
    return st;
}

std::vector<std::string> SshConnection::listdir(std::string_view remote_path) const
{
    const std::string path = checked_path("listdir", remote_path);
    RemoteResult result = run("ls -A1 " + shlex_quote(path), {.road = RemoteRoad::Channel});
    if (result.returncode != 0)
        throw RemoteNotFoundError(path);
    std::vector<std::string> names;
    for (auto& line : common::splitlines(common::decode_utf8_replace(result.out)))
        if (!common::strip_view(line).empty())
            names.push_back(std::move(line));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<RemoteEntry> SshConnection::listdir_full(std::string_view remote_path) const
{
    const std::string path = checked_path("listdir_full", remote_path);
    RemoteResult result = run("cd " + shlex_quote(path) + std::string(LISTDIR_FULL_LOOP), {.road = RemoteRoad::Channel});
    if (result.returncode != 0)
        throw RemoteNotFoundError(path);

    std::vector<RemoteEntry> entries;
    for (const auto& line : common::splitlines(common::decode_utf8_replace(result.out))) {
        std::size_t first = line.find('|');
        if (first == std::string::npos)
            continue;
        std::size_t last = line.rfind('|');
        RemoteEntry entry;
        entry.type = line.compare(0, first, "d") == 0 ? RemoteEntry::Type::Dir : RemoteEntry::Type::File;
        if (last > first) {
            entry.name = line.substr(first + 1, last - first - 1);
            std::string_view size_text = std::string_view(line).substr(last + 1);
            if (all_ascii_digits(size_text))
                entry.size = whole_number(size_text).value_or(0);
        } else {
            entry.name = line.substr(first + 1);
        }
        entries.push_back(std::move(entry));
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(common::lower(entries[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        bool a_dir = entries[a.second].type == RemoteEntry::Type::Dir;
        bool b_dir = entries[b.second].type == RemoteEntry::Type::Dir;
        if (a_dir != b_dir)
            return a_dir;
        return a.first < b.first;
    });
    std::vector<RemoteEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys)
        sorted.push_back(std::move(entries[key.second]));
    return sorted;
}

std::map<std::string, std::string> SshConnection::read_head_many(
    const std::vector<std::pair<std::string, std::string>>& named_paths, std::size_t max_bytes) const
{
    // One entry per name; a repeated name reads the path it was given last.
    std::vector<std::string> names;
    std::map<std::string, const std::string*> path_of;
    for (const auto& [name, path] : named_paths) {
        if (path.find('\0') != std::string::npos)
            throw InvalidRemotePathError("read_head_many " + common::py_repr(path)
                                         + ": a remote path must not hold NUL bytes");
        auto [it, inserted] = path_of.try_emplace(name, &path);
        if (inserted)
            names.push_back(name);
        else
            it->second = &path;
    }
    std::map<std::string, std::string> heads;
    const std::string max_text = std::to_string(max_bytes);
    const auto run_script = [&](std::string_view begin, std::string_view end,
                                const std::vector<const std::string*>& paths) {
        RemoteResult result =
            run(std::string(begin) + max_text + std::string(end),
                {.input_bytes = quoted_words(paths), .road = RemoteRoad::Channel});
        if (result.returncode != 0)
            throw SshError("read_head_many failed");
        return std::move(result.out);
    };

    // Each round reads what is pending and keeps every head whose frame it
    // can prove; a file that changed while it was read moves to the end of
    // the next round, where it cannot shift the others.
    std::vector<std::size_t> left;
    for (std::size_t from = 0; from < names.size();) {
        std::vector<std::size_t> pending;
        std::size_t bytes = 0;
        while (from < names.size() && pending.size() < HEADS_BATCH_FILES &&
               (pending.empty() || bytes + path_of[names[from]]->size() <= HEADS_BATCH_BYTES)) {
            bytes += path_of[names[from]]->size() + 3;
            pending.push_back(from++);
        }
        for (int round = 0; round < HEADS_ROUNDS && !pending.empty(); ++round) {
            std::vector<const std::string*> paths;
            for (std::size_t i : pending)
                paths.push_back(path_of[names[i]]);
            const std::string out = run_script(HEADS_SCRIPT_BEGIN, HEADS_SCRIPT_END, paths);
            const std::optional<HeadsReply> reply = parse_heads_reply(out, pending.size());
            if (!reply)
                continue;
            if (!reply->kept.empty() && reply->before.empty())
                break; // no GNU stat on the host
            if (reply->before.size() != reply->kept.size() || reply->after.size() != reply->kept.size())
                continue; // a file came or went between the steps: the next round sees it settled
            std::vector<bool> kept(pending.size(), false);
            for (std::size_t k : reply->kept)
                kept[k] = true;
            std::vector<std::size_t> lengths;
            std::vector<std::size_t> changed;
            std::size_t expected = 0;
            for (std::size_t k = 0; k < reply->kept.size(); ++k) {
                lengths.push_back(static_cast<std::size_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(max_bytes), reply->before[k].size)));
                expected += lengths.back();
                if (reply->before[k] != reply->after[k])
                    changed.push_back(k);
            }
            // One changed file takes whatever the others leave: its frame
            // is then exact too, provided it lies between its two sizes.
            bool framed = changed.empty() && reply->heads.size() == expected;
            if (changed.size() == 1) {
                const std::size_t k = changed.front();
                const std::size_t others = expected - lengths[k];
                const auto cap = [&](std::int64_t size) {
                    return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(max_bytes), size));
                };
                const std::size_t low = std::min(cap(reply->before[k].size), cap(reply->after[k].size));
                const std::size_t high = std::max(cap(reply->before[k].size), cap(reply->after[k].size));
                if (reply->heads.size() >= others + low && reply->heads.size() <= others + high) {
                    lengths[k] = reply->heads.size() - others;
                    framed = true;
                }
            }
            // Nothing changed, yet the bytes do not add up: the host's head
            // does not read as this expects, and another round would not
            // either.
            if (!framed && changed.empty())
                break;
            // Otherwise the frames up to the first changed file still hold.
            const std::size_t proven = framed ? reply->kept.size() : changed.front();
            std::size_t at = 0;
            std::vector<std::size_t> next;
            std::vector<std::size_t> moved;
            std::size_t k = 0;
            for (std::size_t j = 0; j < pending.size(); ++j) {
                const std::string& name = names[pending[j]];
                if (!kept[j]) {
                    heads[name] = std::string(); // missing or unreadable: as an empty file
                    continue;
                }
                if (k < proven && at + lengths[k] <= reply->heads.size()) {
                    heads[name] = std::string(reply->heads.substr(at, lengths[k]));
                    at += lengths[k];
                } else if (std::find(changed.begin(), changed.end(), k) != changed.end()) {
                    moved.push_back(pending[j]);
                } else {
                    next.push_back(pending[j]);
                }
                ++k;
            }
            next.insert(next.end(), moved.begin(), moved.end());
            pending = std::move(next);
        }
        left.insert(left.end(), pending.begin(), pending.end());
    }
    if (left.empty())
        return heads;

    std::vector<const std::string*> paths;
    for (std::size_t i : left)
        paths.push_back(path_of[names[i]]);
    const std::string out = run_script(HEADS_ONE_BY_ONE_BEGIN, HEADS_ONE_BY_ONE_END, paths);
    // A record starts at a line holding "|"; the encoder may wrap its text
    // over the following lines, which never hold "|".
    std::optional<std::size_t> position;
    std::string text;
    const auto finish = [&] {
        if (position && *position >= 1 && *position <= left.size())
            if (auto bytes = decode_head(text))
                heads[names[left[*position - 1]]] = std::move(*bytes);
        position.reset();
        text.clear();
    };
    for (const auto& line : common::splitlines(common::decode_utf8_replace(out))) {
        if (line.empty())
            continue;
        std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            if (position)
                text += line;
            continue;
        }
        finish();
        const std::string_view number = std::string_view(line).substr(0, bar);
        if (auto n = all_ascii_digits(number) ? whole_number(number) : std::nullopt)
            position = static_cast<std::size_t>(*n);
        text = line.substr(bar + 1);
    }
    finish();
    return heads;
}

std::map<std::string, RemoteFileTimes> SshConnection::stat_many(std::string_view remote_path) const
{
    const std::string path = checked_path("stat_many", remote_path);
    RemoteResult result = run("cd " + shlex_quote(path) + std::string(STAT_MANY_LOOP), {.road = RemoteRoad::Channel});
    if (result.returncode != 0)
        throw RemoteNotFoundError(path);
    std::map<std::string, RemoteFileTimes> files;
    for (const auto& line : common::splitlines(common::decode_utf8_replace(result.out))) {
        std::size_t bar = line.rfind('|');
        if (bar == std::string::npos || bar == 0 || bar + 1 == line.size())
            continue;
        const auto fields = split_fields(std::string_view(line).substr(bar + 1));
        if (fields.size() < 2)
            continue;
        auto size = whole_number(fields[0]);
        auto mtime = whole_number(fields[1]);
        if (!size || !mtime)
            continue;
        files[line.substr(0, bar)] = {.size = *size, .mtime = *mtime};
    }
    return files;
}

} // namespace quorv_ai_agent_vyn::mcp_os
