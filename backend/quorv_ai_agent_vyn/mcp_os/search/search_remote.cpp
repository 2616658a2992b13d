// Grep and Glob on an SSH workspace's host: shell commands over the
// workspace's master connection, with the host's own `rg` (or `grep`) and
// the host's shell expanding Glob patterns.
//
// Every value reaches the host's shell quoted, except a Glob pattern, which
// the shell must expand: it may only hold glob characters, and nothing that
// makes the shell build a word list of unbounded size.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/search_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os::search_detail {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds RG_PROBE_TIMEOUT = 10s;
constexpr std::chrono::milliseconds REMOTE_GREP_TIMEOUT = 60s;

bool is_glob_char(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("*?[]{}!._/,-").find(c) != std::string_view::npos;
}

/// Whether a "{" is followed, before the next "}", by "..": the shell reads
/// that as a sequence ("{1..999999999}") and builds every word of it.
bool holds_brace_sequence(std::string_view pattern)
{
    for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', open + 1)) {
        const std::size_t close = pattern.find('}', open + 1);
        if (close == std::string_view::npos)
            return false;
        if (pattern.substr(open + 1, close - open - 1).find("..") != std::string_view::npos)
            return true;
    }
    return false;
}

/// An upper bound of the words the brace lists of `pattern` expand to: each
/// word picks at most one alternative of every brace group, so the product
/// of the groups' alternative counts bounds them. Stops counting above
/// `limit`.
std::uint64_t brace_word_bound(std::string_view pattern, std::uint64_t limit)
{
    std::vector<std::uint64_t> alternatives; // one entry per open group
    std::uint64_t bound = 1;
    for (char c : pattern) {
        if (c == '{') {
            alternatives.push_back(1);
        } else if (c == ',' && !alternatives.empty()) {
            ++alternatives.back();
        } else if (c == '}' && !alternatives.empty()) {
            bound *= alternatives.back();
            alternatives.pop_back();
            if (bound > limit)
                return bound;
        }
    }
    return bound;
}

/// Whether a listed name stays out of the answer: a name outside the
/// workspace (absolute, or climbing with ".."), or one in its control
/// directory.
bool hidden_name(std::string_view name, std::string_view base, std::string_view root)
{
    if (name.starts_with('/'))
        return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos)
            slash = name.size();
        if (name.substr(start, slash - start) == "..")
            return true;
        start = slash + 1;
    }
    const std::optional<std::string> rel = remote_relpath(remote_join(base, name), root);
    return !rel || is_control_rel(*rel);
}

/// The base directory of a search: "path" (else ".") under `root`, the
/// control directory's meta subtree allowed.
RemoteResolution base_directory(const json::object& args, std::string_view root)
{
    std::string path = common::member_text(args, "path");
    if (path.empty())
        path = ".";
    return remote_resolve(root, path, MetaRead::Allow);
}

/// " <option> <n>" for an integer argument that is present.
void add_count_option(std::string& command, const json::object& args, std::string_view key, std::string_view option)
{
    const json::value* v = args.if_contains(key);
    if (v == nullptr || v->is_null())
        return;
    if (const std::optional<std::int64_t> n = common::py_int_or_none(*v)) {
        command += ' ';
        command += option;
        command += ' ';
        command += std::to_string(*n);
    }
}

} // namespace

bool remote_rg_present(const SshConnection& conn)
{
    try {
        return conn.run("command -v rg >/dev/null 2>&1", {.timeout = RG_PROBE_TIMEOUT}).returncode == 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> safe_glob_pattern(std::string_view pattern)
{
    if (pattern.empty() || !std::all_of(pattern.begin(), pattern.end(), is_glob_char) ||
        holds_brace_sequence(pattern) || brace_word_bound(pattern, MAX_GLOB_BRACE_WORDS) > MAX_GLOB_BRACE_WORDS)
        return std::string(UNSAFE_GLOB_MESSAGE);
    return std::nullopt;
}

RemoteAnswer remote_glob(const SshConnection& conn, const json::object& args, std::string_view root)
{
    std::string pattern = common::member_text(args, "pattern");
    if (pattern.empty())
        pattern = common::member_text(args, "glob");
    pattern = common::strip(pattern);
    if (pattern.empty())
        return {"pattern is required", true};
    if (std::optional<std::string> refusal = safe_glob_pattern(pattern))
        return {std::move(*refusal), true};
    RemoteResolution resolved = base_directory(args, root);
    if (!resolved.ok())
        return {std::move(resolved.error), true};
    const std::string& base = *resolved.path;

    // The pattern stays unquoted so that the host's shell expands it; "--"
    // keeps a name that begins with "-" from being read as an option.
    const std::string command =
        "cd " + common::shlex_quote(base) + " && ls -d -- " + pattern + " 2>/dev/null || true";
    const RemoteResult result = conn.run(command);
    if (result.returncode != 0) {
        std::string err = common::strip(common::decode_utf8_replace(result.err));
        return {err.empty() ? std::string("glob failed") : std::move(err), true};
    }

    std::vector<std::string> names;
    for (std::string& line : common::splitlines(common::decode_utf8_replace(result.out))) {
        if (common::strip_view(line).empty() || line.starts_with("ls:") || hidden_name(line, base, root))
            continue;
        names.push_back(std::move(line));
    }
    std::sort(names.begin(), names.end()); // byte order of UTF-8 is code point order
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty())
        return {"(no matches)", false};
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty())
            text += '\n';
        text += name;
    }
    return {std::move(text), false};
}

RemoteAnswer remote_grep(const SshConnection& conn, const json::object& args, std::string_view root)
{
    const std::string pattern = common::member_text(args, "pattern", {.blank = common::Blank::strip});
    if (pattern.empty())
        return {"pattern is required", true};
    RemoteResolution resolved = base_directory(args, root);
    if (!resolved.ok())
        return {std::move(resolved.error), true};
    const std::string& base = *resolved.path;

    std::string options;
    if (common::member_flag(args, "case_insensitive") || common::member_flag(args, "i"))
        options += " -i";
    const json::value* context = args.if_contains("context");
    if (context != nullptr && !context->is_null()) {
        add_count_option(options, args, "context", "-C");
    } else {
        add_count_option(options, args, "before", "-B");
        add_count_option(options, args, "after", "-A");
    }

    // The control directory stays out of the search, as it does locally.
    std::string command = "cd " + common::shlex_quote(base) + " && ";
    if (remote_rg_present(conn)) {
        command += "rg --no-ignore --hidden -n" + options;
        const std::string glob = common::member_text(args, "glob");
        if (!glob.empty())
            command += " -g " + common::shlex_quote(glob);
        command += " -g " + common::shlex_quote("!" + std::string(DATA_DIR_NAME) + "/**");
    } else {
        command += "grep -rIn" + options + " --exclude-dir=" + common::shlex_quote(DATA_DIR_NAME);
    }
    command += " -e " + common::shlex_quote(pattern) + " . 2>&1 | head -n " + std::to_string(REMOTE_GREP_MAX_LINES);

    RemoteResult result;
    try {
        result = conn.run(command, {.timeout = REMOTE_GREP_TIMEOUT});
    } catch (const std::exception& e) {
        return {std::string("grep failed: ") + e.what(), true};
    }
    std::string text = common::strip(common::decode_utf8_replace(result.out));
    if (text.empty())
        return {"(no matches)", false};
    return {std::move(text), false};
}

} // namespace quorv_ai_agent_vyn::mcp_os::search_detail
