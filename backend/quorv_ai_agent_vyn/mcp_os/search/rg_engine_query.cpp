// Ripgrep query building: search targets, globs, the prepared pattern, the
// context-line arguments, the broad-pattern warning, the argument lists of
// the three queries and the workspace-relative form of an output path.
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_args.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace rg_detail {

// The conversion itself is py_int's work. Only its overflow error is caught and turned into a
// limit, so every other failure passes straight on to the caller.
std::int64_t integer_value(const boost::json::value& v)
{
    try {
        return common::py_int(v);
    } catch (const common::PyOverflowError& e) {
        // A double that overflows is refused instead of saturated, with the same message under the
        // error type used for bad values.
        if (v.is_double())
            throw common::PyValueError(e.what());
        // Integers below the 64-bit range reach boost::json values as doubles, already refused
        // above, so only a text can be negative here. The text " -99999999999999999999" is
        // stripped before its sign is read and gives the minimum, which context_value later clamps
        // to 0.
        const bool negative = v.is_string() && common::strip_view(v.get_string()).starts_with('-');
        return negative ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
    }
}

std::filesystem::path resolved(const std::filesystem::path& p)
{
    // Both filesystem calls report through ec instead of throwing. A failure of the first keeps
    // the path as given, and a failure of the second falls back to tidying the path by its text
    // alone, without following links.
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec)
        abs = p;
    std::filesystem::path out = std::filesystem::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : out;
}

} // namespace rg_detail

namespace {

namespace fs = std::filesystem;
using rg_detail::integer_value;
using rg_detail::resolved;

/// A file name as a glob that matches exactly that name.
std::string exact_name_glob(std::string_view name)
{
    std::string out;
    out.reserve(name.size() + 4);
    for (const char c : name) {
        // Unescaped, a leading ! would turn the glob into an exclusion, and braces with commas
        // would form alternatives. The name a[1].py becomes a\[1\].py.
        if (std::string_view("\\*?[]{},!").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

/// The long key's value, else its one-letter alias's (a false-like alias
/// counts as 0).
std::optional<int> context_value(const boost::json::object& args, std::string_view key,
                                 std::string_view alias)
{
    std::int64_t n = 0;
    // A long key holding null counts as not given, so {"A": 4, "after": null} still takes 4 from
    // the alias.
    if (const auto* v = given(args, key)) {
        n = integer_value(*v);
    } else if (const auto* a = given(args, alias)) {
        // The truth test comes first because an empty text such as {"C": ""} has to mean 0 and
        // would not convert to an integer.
        n = common::py_truthy(*a) ? integer_value(*a) : 0;
    } else {
        return std::nullopt;
    }
    // Clamping in 64 bits before the cast keeps saturated values from wrapping when narrowed to
    // int.
    return static_cast<int>(std::clamp<std::int64_t>(n, 0, MAX_CONTEXT_LINES));
}

void append_target(std::vector<std::string>& argv, const SearchTarget& target)
{
    // Ripgrep lets a later glob win over an earlier one, so the order of target.globs is kept.
    for (const auto& glob : target.globs) {
        if (!glob.empty()) {
            argv.emplace_back("-g");
            argv.push_back(glob);
        }
    }
}

/// The end of a query's arguments: its globs, the pattern (after -e, so a
/// pattern that starts with "-" is no option) and the paths searched.
void append_pattern_and_paths(std::vector<std::string>& argv, std::string_view pattern, const SearchTarget& target)
{
    append_target(argv, target);
    argv.emplace_back("-e");
    argv.emplace_back(pattern);
    argv.insert(argv.end(), target.paths.begin(), target.paths.end());
}

/// The options every query shares: hidden files visible, read errors
/// silent, long lines cut, paths followed by a NUL.
void append_common(std::vector<std::string>& argv, const SearchTarget& target)
{
    // The NUL after the path marks where it ends, which a colon could not do for a file named
    // "b:12:34.txt".
    argv.insert(argv.end(), {"--no-messages", "--hidden", "--null", "--max-columns",
                             std::to_string(MAX_COLUMNS)});
    if (target.max_depth) {
        argv.emplace_back("--max-depth");
        argv.push_back(std::to_string(*target.max_depth));
    }
}

} // namespace

std::string normalize_glob_pattern(std::string_view pattern)
{
    std::string_view pat = common::strip_view(pattern);
    if (pat.empty())
        return {};
    if (pat.find('/') != std::string_view::npos)
        return std::string(pat);
    if (pat.front() == '!')
        return "!**/" + std::string(pat.substr(1));
    return "**/" + std::string(pat);
}

std::vector<std::string> merge_globs(const boost::json::value* user_glob)
{
    std::vector<std::string> globs(EXCLUDE_GLOBS.begin(), EXCLUDE_GLOBS.end());
    if (user_glob != nullptr && common::py_truthy(*user_glob)) {
        // A text of blanks passes the truth test above but normalizes to nothing, hence the second
        // check. A brace list such as "*.{ts,tsx}" stays one glob.
        std::string widened = normalize_glob_pattern(common::py_str(*user_glob));
        if (!widened.empty())
            globs.push_back(std::move(widened));
    }
    return globs;
}

SearchTarget search_paths_and_globs(const fs::path& root, const boost::json::value* user_glob)
{
    std::error_code ec;
    // With ec given, a missing or unreadable root simply counts as no regular file and takes the
    // directory route below.
    if (fs::is_regular_file(root, ec)) {
        // Directory and name must both come from the resolved path: for a link b.py pointing to
        // src/a.py, src is searched for a.py. A glob without a slash matches at any depth, so the
        // depth of 1 is what keeps out a namesake in a subdirectory.
        const fs::path file = resolved(root);
        SearchTarget target{.paths = {file.parent_path().string()},
                            .globs = {EXCLUDE_GLOBS.begin(), EXCLUDE_GLOBS.end()},
                            .max_depth = 1,
                            .only_path = file.string()};
        target.globs.push_back(exact_name_glob(file.filename().string()));
        return target;
    }
    return SearchTarget{.paths = {resolved(root).string()}, .globs = merge_globs(user_glob)};
}

std::string pattern_with_flags(std::string_view pattern, CaseInsensitive case_insensitive,
                               Multiline multiline)
{
    const std::string_view stripped = common::strip_view(pattern);
    std::string pat;
    pat.reserve(stripped.size() + 8);
    for (std::size_t i = 0; i < stripped.size(); ++i) {
        // Grep's basic syntax writes alternation as \|, while ripgrep reads that as a literal bar.
        // The length check lets a lone backslash at the end be copied unchanged.
        if (stripped[i] == '\\' && i + 1 < stripped.size() && stripped[i + 1] == '|') {
            pat += '|';
            ++i;
        } else {
            pat += stripped[i];
        }
    }
    // Only a (?i) at the very start counts as present. This step runs before the next one, so both
    // flags together read "(?s)(?i)foo".
    if (case_insensitive == CaseInsensitive::Yes && !pat.starts_with("(?i)"))
        pat.insert(0, "(?i)");
    // A (?m) or (?s) anywhere in the pattern means its writer has chosen the line mode, and
    // nothing is added.
    if (multiline == Multiline::Yes && pat.find("(?m)") == std::string::npos &&
        pat.find("(?s)") == std::string::npos)
        pat.insert(0, "(?s)");
    return pat;
}

std::pair<int, int> parse_context_args(const boost::json::object& args)
{
    int before = 0;
    int after = 0;
    // The shared value is set first so that either side can override it, even with 0: context 5
    // with after 1 gives {5, 1}.
    if (const auto both = context_value(args, "context", "C")) {
        before = *both;
        after = *both;
    }
    if (const auto b = context_value(args, "before", "B"))
        before = *b;
    if (const auto a = context_value(args, "after", "A"))
        after = *a;
    return {before, after};
}

std::vector<std::string> wide_pattern_warnings(std::string_view pattern, std::string_view output_mode)
{
    const std::size_t length = common::cp_len(pattern);
    if (length > WIDE_PATTERN_WARN_LEN && output_mode == "files_with_matches") {
        return {"warning: broad pattern " + std::to_string(length) +
                " chars \u2014 files_with_matches may match many files"};
    }
    return {};
}

std::vector<std::string> rg_search_lines_args(std::string_view pattern, const SearchTarget& target,
                                              const LinesQuery& query)
{
    std::vector<std::string> argv{"--no-heading", "--color", "never", "--with-filename"};
    append_common(argv, target);
    // Zero or less means no limit and must leave the option out, since ripgrep would report no
    // match at all with --max-count 0.
    if (query.max_count > 0) {
        argv.emplace_back("--max-count");
        argv.push_back(std::to_string(query.max_count));
    }
    if (query.line_number)
        argv.emplace_back("--line-number");
    if (query.multiline)
        argv.emplace_back("--multiline");
    if (query.before_context != 0) {
        argv.emplace_back("-B");
        argv.push_back(std::to_string(query.before_context));
    }
    if (query.after_context != 0) {
        argv.emplace_back("-A");
        argv.push_back(std::to_string(query.after_context));
    }
    append_pattern_and_paths(argv, pattern, target);
    return argv;
}

std::vector<std::string> rg_files_with_matches_args(std::string_view pattern, const SearchTarget& target)
{
    std::vector<std::string> argv{"-l"};
    append_common(argv, target);
    append_pattern_and_paths(argv, pattern, target);
    return argv;
}

std::vector<std::string> rg_count_args(std::string_view pattern, const SearchTarget& target)
{
    // Ripgrep's --count gives the number of matching lines, not of matches, and leaves out files
    // without a match.
    std::vector<std::string> argv{"--count", "--color", "never", "--with-filename"};
    append_common(argv, target);
    append_pattern_and_paths(argv, pattern, target);
    return argv;
}

std::vector<std::string> rg_glob_files_args(const SearchTarget& target)
{
    // Listing files takes no pattern, so the globs and paths are added directly instead of through
    // append_pattern_and_paths.
    std::vector<std::string> argv{"--files"};
    append_common(argv, target);
    append_target(argv, target);
    argv.insert(argv.end(), target.paths.begin(), target.paths.end());
    return argv;
}

std::string normalize_output_path(std::string_view path, std::string_view ws_root)
{
    while (!path.empty() && path.back() == '\n')
        path.remove_suffix(1);
    if (path.empty())
        return {};
    std::string root(ws_root);
    std::replace(root.begin(), root.end(), '\\', '/');
    // Stripping all trailing slashes and adding one back makes "/w" and "/w/" equal, keeps
    // "/w2/x.py" from matching "/w", and turns a root of "/" into "/" again.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    root += '/';
    if (path.starts_with(root))
        return std::string(path.substr(root.size()));
    if (path.starts_with("./"))
        return std::string(path.substr(2));
    // A path outside the root stays whole, with only its backslashes turned into slashes.
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

} // namespace quorv_ai_agent_vyn::mcp_os
