#include "quorv_ai_agent_vyn/web/git/git_status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/system/program_path.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"
#include "quorv_ai_agent_vyn/web/git/git_status_detail.hpp"

namespace quorv_ai_agent_vyn::web::git_status {
namespace {

namespace fs = std::filesystem;

// Beyond the tree's own hidden names: dependency, build, cache and editor
// folders, which hold no repository of the user's and can be huge.
constexpr std::array<std::string_view, 21> EXTRA_SKIP_NAMES = {
    ".svn",     ".cache", ".hg",    "coverage", "vendor",      ".gradle", ".turbo",
    "htmlcov",  "bower_components", ".output",  "Carthage",    ".cursor", ".yarn",
    ".vscode",  "Pods",   ".nuxt",  ".idea",    ".pnpm-store", "target",  ".tox",
    ".next",
};

std::string env_text(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : common::strip(value);
}

bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Digits with single underscores between them, from `at`; returns where they
// end (== at when there are none) and appends the digits to `out`.
std::size_t digit_part(std::string_view s, std::size_t at, std::string& out)
{
    std::size_t i = at;
    if (i >= s.size() || !is_digit(s[i]))
        return at;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            out += s[i++];
        } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// A decimal number as the settings accept it; none for anything else.
std::optional<double> parse_decimal(std::string_view s)
{
    double sign = 1.0;
    std::string clean;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        if (s[i] == '-') {
            sign = -1.0;
            clean += '-';
        }
        ++i;
    }
    const std::string word = common::lower(s.substr(i));
    if (word == "inf" || word == "infinity")
        return sign * std::numeric_limits<double>::infinity();
    if (word == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    const std::size_t int_end = digit_part(s, i, clean);
    bool digits = int_end > i;
    i = int_end;
    if (i < s.size() && s[i] == '.') {
        clean += '.';
        const std::size_t frac_end = digit_part(s, i + 1, clean);
        digits = digits || frac_end > i + 1;
        i = frac_end;
    }
    if (!digits)
        return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean += 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            clean += s[i++];
        const std::size_t exp_end = digit_part(s, i, clean);
        if (exp_end == i)
            return std::nullopt;
        i = exp_end;
    }
    if (i != s.size())
        return std::nullopt;
    // Only ASCII digits, '.', 'e' and signs are left, which read alike in
    // every locale; overflow gives infinity as the clamp wants.
    return std::strtod(clean.c_str(), nullptr);
}

bool stat_ok(const fs::path& p, struct stat& st) noexcept
{
    return ::stat(p.c_str(), &st) == 0;
}

void walk(const fs::path& cur, std::int64_t depth, const DiscoverLimits& lim, Discovery& out)
{
    auto full = [&] { return static_cast<std::int64_t>(out.roots.size()) >= lim.max_roots; };
    if (full()) {
        out.truncated = true;
        return;
    }
    if (is_git_root(cur))
        out.roots.push_back(cur);
    if (depth >= lim.max_depth)
        return;
    // The whole listing first, so that the folder is closed before the walk
    // goes deeper (a deep tree holds one descriptor at a time).
    std::vector<std::pair<std::string, unsigned char>> entries;
    {
        DIR* dir = ::opendir(cur.c_str());
        if (dir == nullptr)
            return;
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{dir};
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0)
                    return;
                break;
            }
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                entries.emplace_back(std::string(name), entry->d_type);
        }
    }
    for (const auto& [name, type] : entries) {
        if (full()) {
            out.truncated = true;
            return;
        }
        const fs::path child = cur / name;
        bool is_dir = type == DT_DIR;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir || name == ".git" || is_skip_dir_name(name))
            continue;
        if (name.starts_with('.') && name != ".github" && name != ".gitlab")
            continue;
        walk(child, depth + 1, lim, out);
    }
}

// The git directory a ".git" file names ("gitdir: <path>", relative to the
// file's folder), or none when the file says nothing readable.
std::optional<fs::path> gitdir_of_file(const fs::path& dir)
{
    const int fd = ::open((dir / ".git").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string head(4096, '\0');
    const ssize_t n = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    head.resize(static_cast<std::size_t>(n));
    constexpr std::string_view PREFIX = "gitdir: ";
    if (!head.starts_with(PREFIX))
        return std::nullopt;
    std::string target = head.substr(PREFIX.size(), head.find('\n') - PREFIX.size());
    while (!target.empty() && (target.back() == '\r' || target.back() == '\n'))
        target.pop_back();
    if (target.empty() || target.find('\0') != std::string::npos)
        return std::nullopt;
    const fs::path t(target);
    return t.is_absolute() ? t : dir / t;
}

std::string normalise_path(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    std::size_t lead = 0;
    while (path.compare(lead, 2, "./") == 0)
        lead += 2;
    path.erase(0, lead);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

std::optional<std::string> branch_of(std::string_view rest)
{
    const std::string head = common::strip(rest);
    std::string branch;
    constexpr std::string_view NO_COMMITS = "No commits yet on ";
    if (head.starts_with(NO_COMMITS)) {
        branch = head.substr(NO_COMMITS.size());
    } else if (head.starts_with("HEAD (no branch)")) {
        branch = "HEAD";
    } else {
        branch = head.substr(0, head.find("..."));
    }
    branch = branch.substr(0, branch.find(' '));
    if (branch.empty())
        return std::nullopt;
    return branch;
}

void set_status(boost::json::object& files, const std::string& path, std::string_view key)
{
    files[path] = boost::json::string(key);
}

} // namespace

namespace detail {

fs::path plain(const fs::path& p)
{
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec)
        abs = p;
    return abs.lexically_normal();
}

std::optional<std::vector<std::string>> components_below(const fs::path& base, const fs::path& p)
{
    auto strip_end = [](const fs::path& x) {
        std::vector<std::string> parts;
        for (const fs::path& part : x)
            parts.push_back(part.string());
        while (parts.size() > 1 && parts.back().empty())
            parts.pop_back();
        return parts;
    };
    const std::vector<std::string> b = strip_end(base);
    std::vector<std::string> q = strip_end(p);
    if (q.size() < b.size() || !std::equal(b.begin(), b.end(), q.begin()))
        return std::nullopt;
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(b.size()));
    return q;
}

std::string join_slash(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

} // namespace detail

using detail::components_below;
using detail::join_slash;
using detail::plain;

// --- Limits ----------------------------------------------------------------------------

std::int64_t default_status_workers(unsigned logical_processors) noexcept
{
    const std::int64_t cpus = logical_processors == 0 ? 4 : static_cast<std::int64_t>(logical_processors);
    return std::max<std::int64_t>(4, std::min<std::int64_t>(32, 4 * cpus));
}

std::int64_t env_int(const char* name, std::int64_t fallback, std::int64_t lo, std::int64_t hi)
{
    const std::string text = env_text(name);
    if (text.empty())
        return fallback;
    std::int64_t value = 0;
    try {
        value = common::py_int_from_str(text);
    } catch (const common::PyOverflowError&) {
        return text.starts_with('-') ? lo : hi;
    } catch (const common::PyValueError&) {
        return fallback;
    }
    return std::max(lo, std::min(value, hi));
}

double env_float(const char* name, double fallback, double lo, double hi)
{
    const std::string text = env_text(name);
    if (text.empty())
        return fallback;
    // Decimal digits of any script read as their ASCII forms.
    std::string ascii;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = std::max<std::size_t>(1, common::cp_prefix_bytes(std::string_view(text).substr(i), 1));
        const std::string_view cp = std::string_view(text).substr(i, len);
        i += len;
        if (len > 1) {
            try {
                const std::int64_t digit = common::py_int_from_str(cp);
                ascii += static_cast<char>('0' + digit);
                continue;
            } catch (const std::exception&) {
                // not a digit: left as it is, which the grammar refuses
            }
        }
        ascii += cp;
    }
    const std::optional<double> value = parse_decimal(ascii);
    if (!value)
        return fallback;
    // The smaller of the value and `hi`, then the larger of `lo` and that,
    // each keeping its first operand unless the second is strictly beyond:
    // NaN thus passes the first step and gives `lo` at the second.
    const double upper = hi < *value ? hi : *value;
    return upper > lo ? upper : lo;
}

Limits read_limits()
{
    return Limits{
        .max_roots = env_int("VYN_GIT_MAX_ROOTS", 200, 1, 2000),
        .max_discover_depth = env_int("VYN_GIT_MAX_DEPTH", 5, 1, 5),
        .git_timeout_s = env_float("VYN_GIT_STATUS_TIMEOUT", 2.0, 0.5, 30.0),
        .cache_ttl_s = env_float("VYN_GIT_CACHE_TTL", 8.0, 0.2, 60.0),
        .status_workers
        = env_int("VYN_GIT_STATUS_WORKERS", default_status_workers(std::thread::hardware_concurrency()), 1, 64),
    };
}

const Limits& limits()
{
    static const Limits once = read_limits();
    return once;
}

// --- Repository discovery --------------------------------------------------------------

bool is_git_root(const fs::path& dir)
{
    struct stat st {};
    return stat_ok(dir / ".git", st) && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
}

bool is_skip_dir_name(std::string_view name) noexcept
{
    return std::find(IGNORE_NAMES.begin(), IGNORE_NAMES.end(), name) != IGNORE_NAMES.end()
           || std::find(EXTRA_SKIP_NAMES.begin(), EXTRA_SKIP_NAMES.end(), name) != EXTRA_SKIP_NAMES.end();
}

Discovery discover_git_roots(const fs::path& root, DiscoverLimits lim)
{
    Discovery out;
    struct stat st {};
    if (!stat_ok(root, st) || !S_ISDIR(st.st_mode))
        return out;
    walk(root, 0, lim, out);
    return out;
}

// --- Running git -----------------------------------------------------------------------

bool owned_by_this_user(const fs::path& dir)
{
    const uid_t me = ::geteuid();
    struct stat st {};
    if (!stat_ok(dir, st) || st.st_uid != me)
        return false;
    if (!stat_ok(dir / ".git", st))
        return errno == ENOENT;
    if (st.st_uid != me)
        return false;
    if (S_ISREG(st.st_mode)) {
        // A linked work tree or submodule: git also trusts the directory the
        // file points at, so that must be ours as well.
        const std::optional<fs::path> gitdir = gitdir_of_file(dir);
        return gitdir && stat_ok(*gitdir, st) && st.st_uid == me;
    }
    return true;
}

namespace {

// Transports that start a program of the configuration's choosing (an
// upload-pack command, an SSH command, a git:// proxy, an "ext::" command
// line). A repository may allow each by name, which outranks
// protocol.allow, so each is refused by name too. A partial clone fetches a
// missing object on demand, so even a read may reach for one.
constexpr std::array<std::string_view, 4> PROGRAM_TRANSPORTS = {"file", "git", "ssh", "ext"};

void add_setting(std::vector<std::string>& options, std::string setting)
{
    options.emplace_back("-c");
    options.push_back(std::move(setting));
}

std::vector<std::string> guard_options(const fs::path& cwd, bool lift_ownership)
{
    std::vector<std::string> options;
    add_setting(options, "core.fsmonitor=false");
    add_setting(options, "core.hooksPath=/dev/null");
    add_setting(options, "protocol.allow=never");
    for (std::string_view transport : PROGRAM_TRANSPORTS)
        add_setting(options, "protocol." + std::string(transport) + ".allow=never");
    if (lift_ownership || owned_by_this_user(cwd)) {
        std::error_code ec;
        fs::path resolved = fs::canonical(cwd, ec);
        if (ec)
            resolved = plain(cwd);
        add_setting(options, "safe.directory=" + resolved.string());
    }
    return options;
}

// The milliseconds left before `deadline`, at least one.
std::chrono::milliseconds left_until(detail::Deadline deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(1), left);
}

// Calls `on_key` with the key of every entry of `config_list`, as `git
// config -z --list` prints it: entries end with NUL, each "key\nvalue", or
// "key" alone for a key without a value.
template <class F>
void for_each_config_key(std::string_view config_list, F&& on_key)
{
    std::size_t start = 0;
    while (start < config_list.size()) {
        std::size_t end = config_list.find('\0', start);
        if (end == std::string_view::npos)
            end = config_list.size();
        const std::string_view entry = config_list.substr(start, end - start);
        start = end + 1;
        on_key(entry.substr(0, entry.find('\n')));
    }
}

} // namespace

std::vector<std::string> git_guard_options(const fs::path& cwd)
{
    return guard_options(cwd, false);
}

std::optional<std::vector<std::string>> driver_off_options(std::string_view config_list)
{
    std::set<std::string> filters;
    std::set<std::string> transports;
    for_each_config_key(config_list, [&](std::string_view key) {
        // "section.name.variable": the name is all between the first and
        // the last dot, dots included; git writes the section and the
        // variable in lower case and the name as the configuration spells it.
        const std::size_t first = key.find('.');
        const std::size_t last = key.rfind('.');
        if (first == std::string_view::npos || last == first)
            return;
        const std::string_view section = key.substr(0, first);
        const std::string_view name = key.substr(first + 1, last - first - 1);
        if (section == "filter")
            filters.emplace(name);
        else if (section == "protocol" && key.substr(last + 1) == "allow")
            transports.emplace(name);
    });
    std::vector<std::string> options;
    for (const std::string& name : filters) {
        if (name.find('=') != std::string::npos)
            return std::nullopt;
        for (std::string_view command : {"clean", "smudge", "process"})
            add_setting(options, "filter." + name + "." + std::string(command) + "=");
        // A required driver without a command fails the read; not required,
        // git takes the file's bytes as they are.
        add_setting(options, "filter." + name + ".required=false");
    }
    for (const std::string& name : transports) {
        if (name.find('=') != std::string::npos)
            return std::nullopt;
        add_setting(options, "protocol." + name + ".allow=never");
    }
    return options;
}

namespace detail {

Deadline deadline_after(std::chrono::duration<double> timeout)
{
    return std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
}

std::optional<GitOutput> spawn_git(const std::vector<std::string>& options, const std::vector<std::string>& args,
                                   const fs::path& cwd, Deadline deadline)
{
    const std::optional<std::string> git = common::which("git");
    if (!git)
        return std::nullopt;
    common::SpawnOptions spawn;
    spawn.argv.push_back(*git);
    spawn.argv.insert(spawn.argv.end(), options.begin(), options.end());
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = cwd;
    // A status run must never take the index lock to refresh its stat cache:
    // killed at its time-out while holding it, it would leave the lock behind
    // and fail every later git write in the repository.
    spawn.env.set["GIT_OPTIONAL_LOCKS"] = "0";
    // A repository whose ".git" is broken must not borrow the status of one
    // that happens to enclose it: git stops its search at `cwd`.
    std::error_code ec;
    const fs::path top = fs::canonical(cwd, ec);
    if (!ec && top.has_parent_path() && top.parent_path() != top)
        spawn.env.set["GIT_CEILING_DIRECTORIES"] = top.parent_path().string();
    spawn.in = common::Stdio::Null;
    spawn.out = common::Stdio::Pipe;
    spawn.err = common::Stdio::Null;
    common::RunLimits run_limits;
    run_limits.timeout = left_until(deadline);
    common::RunResult result;
    try {
        result = common::run(spawn, run_limits);
    } catch (const common::SpawnError&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt; // a NUL byte in an argument: nothing git could be asked
    }
    if (result.timed_out)
        return std::nullopt;
    return GitOutput{.exit_code = result.returncode, .out = std::move(result.out)};
}

std::optional<std::string> output_of(std::optional<GitOutput> run)
{
    if (!run || run->out.empty())
        return std::nullopt;
    return std::move(run->out);
}

bool names_work_tree(std::string_view config_list)
{
    // Git prints the section and the variable of a key in lower case.
    bool named = false;
    for_each_config_key(config_list, [&named](std::string_view key) { named = named || key == "core.worktree"; });
    return named;
}

std::optional<std::vector<std::string>> read_guard_options(const fs::path& root, Deadline deadline,
                                                           bool* work_tree_named)
{
    std::vector<std::string> options = git_guard_options(root);
    // Reading the configuration starts nothing; includes are followed as
    // every other command follows them.
    const std::optional<GitOutput> config
        = spawn_git(options, {"config", "-z", "--list", "--includes"}, root, deadline);
    if (!config || config->exit_code != 0)
        return std::nullopt;
    const std::optional<std::vector<std::string>> off = driver_off_options(config->out);
    if (!off)
        return std::nullopt;
    if (work_tree_named != nullptr)
        *work_tree_named = names_work_tree(config->out);
    // The listing holds the guard's own settings too; each is given once.
    for (std::size_t i = 0; i + 1 < off->size(); i += 2) {
        if (std::find(options.begin(), options.end(), (*off)[i + 1]) == options.end())
            add_setting(options, (*off)[i + 1]);
    }
    return options;
}

bool is_own_work_tree(const fs::path& dir, Deadline deadline)
{
    if (!git_available())
        return true;
    // The ownership check is lifted for this run alone: asking for the work
    // tree starts nothing, and a repository of another user that the user
    // acts on must still be found.
    const std::optional<GitOutput> top
        = spawn_git(guard_options(dir, true), {"rev-parse", "--show-toplevel"}, dir, deadline);
    if (!top || top->exit_code != 0 || !top->out.ends_with('\n'))
        return false;
    const fs::path reported(std::string_view(top->out).substr(0, top->out.size() - 1));
    std::error_code ec;
    return fs::equivalent(reported, dir, ec) && !ec;
}

} // namespace detail

bool is_own_work_tree(const fs::path& dir, std::chrono::duration<double> timeout)
{
    return detail::is_own_work_tree(dir, detail::deadline_after(timeout));
}

std::optional<std::string> run_git(const std::vector<std::string>& args, const fs::path& cwd,
                                   std::chrono::duration<double> timeout)
{
    const detail::Deadline deadline = detail::deadline_after(timeout);
    const std::optional<std::vector<std::string>> options = detail::read_guard_options(cwd, deadline);
    if (!options)
        return std::nullopt;
    return detail::output_of(detail::spawn_git(*options, args, cwd, deadline));
}

bool git_available()
{
    return common::which("git").has_value();
}

// --- Status keys and the porcelain parse ----------------------------------------------------

int status_priority(std::string_view key) noexcept
{
    if (key == CONFLICT)
        return 60;
    if (key == DELETED)
        return 50;
    if (key == RENAMED || key == COPIED)
        return 40;
    if (key == ADDED)
        return 30;
    if (key == MODIFIED)
        return 20;
    if (key == UNTRACKED)
        return 10;
    if (key == IGNORED)
        return 5;
    return 0;
}

std::optional<std::string_view> classify_xy(std::string_view xy)
{
    const std::size_t one = common::cp_prefix_bytes(xy, 1);
    const std::size_t two = common::cp_prefix_bytes(xy, 2);
    if (two == one)
        return std::nullopt; // fewer than two characters
    if (xy == "??")
        return UNTRACKED;
    if (xy == "!!")
        return IGNORED;
    if (xy.find('U') != std::string_view::npos || xy == "AA" || xy == "DD")
        return CONFLICT;
    const std::string_view x = xy.substr(0, one);
    const std::string_view y = xy.substr(one, two - one);
    auto either = [&](std::string_view letter) { return x == letter || y == letter; };
    if (either("R"))
        return RENAMED;
    if (either("C"))
        return COPIED;
    if (either("A"))
        return ADDED;
    if (either("D"))
        return DELETED;
    if (either("M") || either("T"))
        return MODIFIED;
    if (x != " " || y != " ")
        return MODIFIED;
    return std::nullopt;
}

std::string_view prefer_status(std::optional<std::string_view> prev, std::string_view next) noexcept
{
    if (!prev || status_priority(next) >= status_priority(*prev))
        return next;
    return *prev;
}

std::vector<std::string> dir_prefixes(std::string_view rel_file)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= rel_file.size()) {
        std::size_t end = rel_file.find('/', start);
        if (end == std::string_view::npos)
            end = rel_file.size();
        if (end > start)
            parts.push_back(rel_file.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> out;
    if (parts.size() < 2)
        return out;
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0)
            prefix += '/';
        prefix += parts[i];
        out.push_back(prefix);
    }
    return out;
}

RootStatus parse_porcelain_z(std::string_view raw)
{
    RootStatus out;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string_view::npos)
            end = raw.size();
        fields.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty())
            continue;
        const std::string field = common::decode_utf8_replace(fields[i]);
        if (field.starts_with("## ")) {
            out.branch = branch_of(std::string_view(field).substr(3));
            continue;
        }
        // "XY path": two characters, a blank, the path.
        const std::size_t two = common::cp_prefix_bytes(field, 2);
        if (field.size() <= two || field[two] != ' ')
            continue;
        const std::optional<std::string_view> key = classify_xy(std::string_view(field).substr(0, two));
        if (!key)
            continue;
        const std::string path = normalise_path(field.substr(two + 1));
        if (path.empty())
            continue;
        if ((*key == RENAMED || *key == COPIED) && i + 1 < fields.size() && !fields[i + 1].empty()) {
            const std::string source = normalise_path(common::decode_utf8_replace(fields[++i]));
            set_status(out.files, path, *key);
            if (!source.empty())
                set_status(out.files, source, *key);
            continue;
        }
        const boost::json::value* prev = out.files.if_contains(path);
        std::optional<std::string_view> prev_key;
        if (prev != nullptr && prev->is_string())
            prev_key = std::string_view(prev->get_string());
        set_status(out.files, path, prefer_status(prev_key, *key));
    }
    return out;
}

RootStatus status_for_root(const fs::path& root, std::chrono::duration<double> timeout)
{
    const detail::Deadline deadline = detail::deadline_after(timeout);
    // The overlay's roots hold ".git": only a configured work tree can put
    // the work tree elsewhere, and only then is git asked where it is.
    bool work_tree_named = false;
    const std::optional<std::vector<std::string>> options =
        detail::read_guard_options(root, deadline, &work_tree_named);
    if (!options)
        return {};
    if (work_tree_named && !detail::is_own_work_tree(root, deadline))
        return {};
    // A submodule's own status would be git run there, under a configuration
    // nobody read; its commit is still compared, and the submodule is a
    // repository of the overlay's own.
    const std::optional<std::string> raw = detail::output_of(detail::spawn_git(
        *options, {"status", "--porcelain=v1", "-z", "-b", "--untracked-files=normal", "--ignore-submodules=dirty"},
        root, deadline));
    if (!raw)
        return {};
    return parse_porcelain_z(*raw);
}

std::optional<PlacedRoot> status_one(const fs::path& ws, const fs::path& root)
{
    const std::optional<std::vector<std::string>> below = components_below(plain(ws), plain(root));
    if (!below)
        return std::nullopt;
    PlacedRoot placed;
    placed.rel_root = join_slash(*below);
    placed.status = status_for_root(root);
    return placed;
}

std::optional<fs::path> find_git_root_for(const fs::path& path)
{
    const fs::path ws = mcp_os::resolve_nonstrict(mcp_os::workspace_root());
    fs::path cur;
    try {
        cur = mcp_os::resolve_nonstrict(path);
    } catch (const fs::filesystem_error&) {
        cur = path;
    }
    std::error_code ec;
    if (!fs::is_directory(cur, ec))
        cur = cur.parent_path();
    std::optional<fs::path> found;
    // Bounded by the depth of `cur`: every step goes one folder up.
    for (;;) {
        if (is_git_root(cur)) {
            found = cur;
            break;
        }
        const fs::path parent = cur.parent_path();
        if (cur == ws || parent == cur || cur.empty() || !components_below(ws, cur))
            break;
        cur = parent;
    }
    if (!found && is_git_root(ws))
        found = ws;
    // A work tree placed elsewhere by the repository's configuration would
    // have git list and change files outside this folder.
    if (found && !is_own_work_tree(*found, std::chrono::duration<double>(limits().git_timeout_s)))
        return std::nullopt;
    return found;
}

} // namespace quorv_ai_agent_vyn::web::git_status
