// Listings, stat and batched reads: one remote command each, whatever the
// number of files, parsed from line-oriented replies.
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "quorv_ai_agent_vyn/common/ids.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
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

/// The names of read_head_many travel one per reply line, ended by "|".
void check_head_name(std::string_view name)
{
    const bool breaks_line = !name.empty() && common::splitlines(name) != std::vector<std::string>{std::string(name)};
    if (breaks_line || name.find_first_of(std::string_view("|\0", 2)) != std::string_view::npos)
        throw InvalidRemotePathError("read_head_many " + common::py_repr(name)
                                     + ": a name must not hold '|', NUL bytes or line breaks");
}

} // namespace

RemoteStat SshConnection::stat(std::string_view remote_path) const
{
    const std::string path = checked_path("stat", remote_path);
    const std::string q = shlex_quote(path);
    RemoteResult result = run("stat -c '%s %Y %F %a' " + q);
    if (result.returncode != 0) {
        result = run("stat -f '%z %m %HT %Lp' " + q);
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
    RemoteResult result = run("ls -A1 " + shlex_quote(path));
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
    RemoteResult result = run("cd " + shlex_quote(path) + std::string(LISTDIR_FULL_LOOP));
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
    std::set<std::string, std::less<>> requested;
    std::string command;
    for (const auto& [name, path] : named_paths) {
        check_head_name(name);
        ssh_detail::refuse_uncarriable("read_head_many", path);
        requested.insert(name);
        command += "printf '%s|' " + shlex_quote(name) + "; head -c " + std::to_string(max_bytes) + " "
                   + shlex_quote(path) + " 2>/dev/null | base64; echo; \n";
    }
    std::map<std::string, std::string> heads;
    if (named_paths.empty())
        return heads;
    RemoteResult result = run(command);
    if (result.returncode != 0)
        throw SshError("read_head_many failed");

    // A record starts at a line holding "|"; the encoder may wrap its text
    // over the following lines, which never hold "|".
    std::optional<std::string> name;
    std::string text;
    const auto finish = [&] {
        if (name && requested.contains(*name))
            if (auto bytes = decode_head(text))
                heads[*name] = std::move(*bytes);
        name.reset();
        text.clear();
    };
    for (const auto& line : common::splitlines(common::decode_utf8_replace(result.out))) {
        if (line.empty())
            continue;
        std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            if (name)
                text += line;
            continue;
        }
        finish();
        name = line.substr(0, bar);
        text = line.substr(bar + 1);
    }
    finish();
    return heads;
}

std::map<std::string, RemoteFileTimes> SshConnection::stat_many(std::string_view remote_path) const
{
    const std::string path = checked_path("stat_many", remote_path);
    RemoteResult result = run("cd " + shlex_quote(path) + std::string(STAT_MANY_LOOP));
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
