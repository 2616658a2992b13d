// The read side of git for the page: where the repositories below a
// workspace are, what `git status` says about each, and (in the overlay and
// the line diff built on these) which files and folders of the tree carry a
// change. Everything here fails quietly: a missing git, a repository git
// refuses, a slow or failing run give fewer statuses, never an error.
//
// Every git run here is started as run_git starts it: git is looked up on
// PATH on each call, runs in a process group of its own (a time-out ends
// the group, helpers included), takes no optional locks, and never starts a
// program that the configuration of the folder the user opened names: no
// file-system monitor, no hook, no transport, no filter driver (the
// configuration is read first and every filter it defines is switched off
// on the command line), no textconv or external diff (the diff asks for
// neither), and no status of submodules, whose own configuration was not
// read. A folder whose ".git" takes its work tree from elsewhere is no
// repository here. Git's ownership check is lifted (safe.directory) only
// for a repository this user owns, so a repository another user planted
// in a browsed folder is left to git's refusal and shows no status.
//
// Thread-safety: apart from the overlay's one cache slot (under its own
// lock) the functions keep no state and may run on any thread at once; like
// every spawn they read the process environment, which nobody may write
// meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::common {
class Clock;
}

namespace quorv_ai_agent_vyn::web::git_status {

// --- Limits ----------------------------------------------------------------------

/// The overlay's limits, each from its environment variable: the value
/// trimmed; unset, empty or not a number gives the default (not clamped);
/// anything else is clamped to the range. The member defaults are those of
/// a machine with 8 or more logical processors (see default_status_workers).
struct Limits {
    std::int64_t max_roots = 200;        ///< VYN_GIT_MAX_ROOTS, 1..2000: most roots one discovery returns
    std::int64_t max_discover_depth = 5; ///< VYN_GIT_MAX_DEPTH, 1..5: deepest folder level tested (root 0)
    double git_timeout_s = 2.0;          ///< VYN_GIT_STATUS_TIMEOUT, 0.5..30: one status run
    double cache_ttl_s = 8.0;            ///< VYN_GIT_CACHE_TTL, 0.2..60: how long an overlay is reused
    std::int64_t status_workers = 32;    ///< VYN_GIT_STATUS_WORKERS, 1..64: most status runs at once
};

/// The limits as the environment gives them now.
[[nodiscard]] Limits read_limits();

/// The limits read once, on first use; fixed for the life of the process.
[[nodiscard]] const Limits& limits();

/// The default of `status_workers` for a machine with `logical_processors`
/// (0: unknown, counted as 4): 4 per processor, at least 4, at most 32.
[[nodiscard]] std::int64_t default_status_workers(unsigned logical_processors) noexcept;

/// The value of environment variable `name` as a base-10 integer (white
/// space around it, a sign, digits), clamped to [lo, hi]; `fallback` when it
/// is unset, blank or not such a number. A number too large for 64 bits
/// clamps like any other.
[[nodiscard]] std::int64_t env_int(const char* name, std::int64_t fallback, std::int64_t lo, std::int64_t hi);

/// The same for a decimal number: an optional sign, digits (of any script)
/// with single underscores between them, a fraction, an exponent, or the
/// words "inf", "infinity" and "nan" in any case. Infinity clamps to its end
/// of the range, NaN to `lo`.
[[nodiscard]] double env_float(const char* name, double fallback, double lo, double hi);

// --- Repository discovery ----------------------------------------------------------------

/// True when `dir` holds an entry ".git" that is a directory or a regular
/// file (links followed); an entry that cannot be examined counts as absent.
[[nodiscard]] bool is_git_root(const std::filesystem::path& dir);

/// Folder names discovery never enters: the tree's hidden noise and the
/// usual dependency, build and tool folders (exact, case-sensitive).
[[nodiscard]] bool is_skip_dir_name(std::string_view name) noexcept;

struct DiscoverLimits {
    std::int64_t max_depth = limits().max_discover_depth;
    std::int64_t max_roots = limits().max_roots;
};

struct Discovery {
    std::vector<std::filesystem::path> roots; ///< in the order found
    bool truncated = false;                   ///< stopped at max_roots with something left to look at
};

/// The repositories in and below `root`: a depth-first, pre-order walk that
/// tests every folder down to `max_depth` (the root is level 0) and goes on
/// into repositories (nested ones are found too). It enters only real
/// folders (never a link), never ".git", a skipped name or a name starting
/// with "." other than ".github" and ".gitlab"; folders are read once, in
/// the order the system lists them; unreadable ones are passed over. Paths
/// are `root` joined with the entry names, not resolved. A `root` that is
/// no directory gives nothing.
[[nodiscard]] Discovery discover_git_roots(const std::filesystem::path& root, DiscoverLimits limits = {});

// --- Running git ----------------------------------------------------------------------

/// True when this user owns `dir`, its ".git" entry (when it has one, links
/// followed) and, for a ".git" file, the git directory that file names.
/// Anything that cannot be examined counts as not owned.
[[nodiscard]] bool owned_by_this_user(const std::filesystem::path& dir);

/// The configuration every git run here starts with, whatever the
/// repository's own holds: core.fsmonitor off, core.hooksPath on the null
/// device, every transport refused (protocol.allow, and each transport
/// that starts a program), then safe.directory set to `cwd` resolved when
/// owned_by_this_user(cwd). For other callers that run git in a repository
/// the user only browses, with commands that apply no filter (remote,
/// rev-parse, rev-list); a command that reads the work tree's files goes
/// through run_git, which also switches off what the configuration defines.
[[nodiscard]] std::vector<std::string> git_guard_options(const std::filesystem::path& cwd);

/// The "-c" settings that switch off every driver and transport that
/// `config_list`, the output of `git config -z --list`, defines: for each
/// filter driver NAME (a key "filter.NAME.<anything>") its clean, smudge and
/// process commands emptied and `required` false; for each transport NAME
/// (a key "protocol.NAME.allow") "never". Each name once, sorted. None when
/// a name holds "=", which a "-c" setting cannot carry: such a driver could
/// not be switched off.
[[nodiscard]] std::optional<std::vector<std::string>> driver_off_options(std::string_view config_list);

/// True when git, run in `dir` (its ownership check lifted: the run starts
/// nothing), takes `dir` itself as its work tree, so that a "core.worktree"
/// pointing elsewhere fails; also true when there is no git on PATH, where
/// nothing will run anyway. One git run bounded by `timeout`.
[[nodiscard]] bool is_own_work_tree(const std::filesystem::path& dir, std::chrono::duration<double> timeout);

/// Runs git (found on PATH now) with git_guard_options(cwd), then
/// driver_off_options of the configuration git reads in `cwd` (read first,
/// includes followed, by a run that starts nothing), then `args`, in `cwd`,
/// GIT_OPTIONAL_LOCKS=0, its repository search ending at `cwd`
/// (GIT_CEILING_DIRECTORIES: a broken ".git" never falls through to an
/// enclosing repository), standard input and error on the null device; the
/// configuration read and the run together bounded by `timeout`. Gives the
/// standard output, whatever the exit status, or nothing when git is not on
/// PATH, cannot start, the configuration read fails or names a driver that
/// cannot be switched off (nothing more runs then), it outlives `timeout`
/// (its whole process group is then killed) or prints nothing. Never throws.
[[nodiscard]] std::optional<std::string> run_git(const std::vector<std::string>& args,
                                                 const std::filesystem::path& cwd,
                                                 std::chrono::duration<double> timeout);

/// True when a git program is on PATH now.
[[nodiscard]] bool git_available();

// --- Status keys and the porcelain parse ----------------------------------------------------

inline constexpr std::string_view CONFLICT = "conflict";
inline constexpr std::string_view DELETED = "deleted";
inline constexpr std::string_view RENAMED = "renamed";
inline constexpr std::string_view COPIED = "copied";
inline constexpr std::string_view ADDED = "added";
inline constexpr std::string_view MODIFIED = "modified";
inline constexpr std::string_view UNTRACKED = "untracked";
inline constexpr std::string_view IGNORED = "ignored";

/// conflict 60, deleted 50, renamed and copied 40, added 30, modified 20,
/// untracked 10, ignored 5, anything else 0.
[[nodiscard]] int status_priority(std::string_view key) noexcept;

/// The key of git's two status letters XY (the first two characters of
/// `xy`), or none: "??" untracked, "!!" ignored, a "U" anywhere or "AA" or
/// "DD" conflict, then by the first letter of either place found in the
/// order R, C, A, D: renamed, copied, added, deleted; any other letter but a
/// blank modified; two blanks (or fewer than two characters) none.
[[nodiscard]] std::optional<std::string_view> classify_xy(std::string_view xy);

/// `next`, unless `prev` has the higher priority; equal priorities go to
/// `next`.
[[nodiscard]] std::string_view prefer_status(std::optional<std::string_view> prev, std::string_view next) noexcept;

/// The folders that hold `rel_file` ("/"-separated, empty parts dropped),
/// shortest first: "a/b/c.txt" gives "a" and "a/b"; one part gives none.
[[nodiscard]] std::vector<std::string> dir_prefixes(std::string_view rel_file);

/// The status of one repository: its branch and its changed paths
/// (repository-relative, "/"-separated, no trailing "/") to status keys,
/// in the order git first reported each path.
struct RootStatus {
    std::optional<std::string> branch;
    boost::json::object files;
};

/// Parses `git status --porcelain=v1 -z -b` output. The "## " header gives
/// the branch ("HEAD" when detached, the branch of a repository without
/// commits, else the local branch); every other record "XY path" gives a
/// path and its key (fields decoded as UTF-8 with U+FFFD for bad bytes;
/// leading "./" pairs and trailing "/" dropped; records too short, without
/// the blank, without a key or with an empty path skipped). A rename or copy
/// takes the next field as its source and gives both paths its key;
/// any other path seen twice keeps prefer_status of the two.
[[nodiscard]] RootStatus parse_porcelain_z(std::string_view raw);

/// `git status --porcelain=v1 -z -b --untracked-files=normal
/// --ignore-submodules=dirty` of the repository at `root`, parsed; no
/// output, or a `root` that is not its own work tree (is_own_work_tree,
/// asked only when the configuration sets "core.worktree"; `root` holds
/// ".git"), gives no branch and no files. The configuration read, the work
/// tree check and the status run share `timeout`.
[[nodiscard]] RootStatus status_for_root(const std::filesystem::path& root,
                                         std::chrono::duration<double> timeout
                                         = std::chrono::duration<double>(limits().git_timeout_s));

/// One repository placed in the workspace: `rel_root` is its path relative
/// to the workspace ("/"-separated; empty for the workspace itself).
struct PlacedRoot {
    std::string rel_root;
    RootStatus status;
};

/// status_for_root of `root`, placed relative to `ws` by comparing path
/// components as written (no links resolved); none, and no git run, when
/// `root` is not `ws` or below it.
[[nodiscard]] std::optional<PlacedRoot> status_one(const std::filesystem::path& ws,
                                                   const std::filesystem::path& root);

/// The innermost repository top (resolved) that holds `path`, a path inside
/// the active workspace root: the search starts at `path` resolved (as
/// written when resolving fails), or its folder when it is no directory, and
/// climbs until it has looked at the workspace root, the top of the file
/// system or a folder outside the root; then the workspace root when it is
/// itself a repository, else none. Never a folder above the workspace root
/// for a path inside it. The folder found must also be its own work tree
/// (is_own_work_tree, one git run within the status time-out), else none.
[[nodiscard]] std::optional<std::filesystem::path> find_git_root_for(const std::filesystem::path& path);

// --- The overlay -------------------------------------------------------------------------------

struct OverlayOptions {
    /// Skips the cache lookup; the fresh overlay is cached all the same.
    bool force = false;
    /// Most repositories discovery collects.
    std::int64_t max_roots = limits().max_roots;
    /// The clock the cache's age is read on; null: the system clock.
    const common::Clock* clock = nullptr;
};

/// The git overlay of the active workspace root: {"ok": true,
/// "git_available", "roots": [{"path" ("." for the root itself), "branch"
/// ("" when git named none)}] sorted by path, "files": workspace-relative
/// path → status key, "dirs": folder → the strongest key at or below it
/// (never the root), "truncated", "roots_count"}. Without git on PATH the
/// collections are empty and "git_available" is false. The repositories are
/// read on at most `status_workers` threads of the call's own, each run
/// bounded by the status time-out; a repository whose run fails stays in
/// "roots" with no paths.
///
/// One cache slot for the process holds the last overlay with its workspace
/// (resolved) and the time its computation began; a call for the same
/// workspace within `cache_ttl_s` answers a copy of it unless `force`.
/// Blocking: call it on a worker thread. Thread-safe; the slot's lock is
/// held only to compare and swap, never while git runs.
[[nodiscard]] boost::json::object collect_git_overlay(OverlayOptions options = {});

/// Empties the cache slot; the next overlay is computed afresh.
void clear_git_cache();

// --- Line diff of one file ---------------------------------------------------------------------

struct DeletedLine {
    std::int64_t after_line = 0; ///< the new file's line counter when the line was removed
    std::string text;            ///< without its leading "-"
};

struct LineAnnotations {
    std::vector<std::int64_t> added; ///< 1-based lines of the new file, ascending
    std::vector<DeletedLine> deleted;
};

/// The added and removed lines of a unified diff. Lines split at every line
/// boundary of common::splitlines; "\" lines are skipped; a hunk header
/// "@@ -a[,b] +c[,d] @@…" sets the new-line counter to c; before the first
/// hunk, header lines ("---", "+++" and anything not starting with "+", "-"
/// or a blank while the counter is 0) count for nothing; inside hunks every
/// "+" line is added at the counter (which then advances), every "-" line
/// removed before it, and a context line (or an empty line once the counter
/// is above 0) advances the counter. Never fails.
[[nodiscard]] LineAnnotations parse_unified_diff(std::string_view diff_text);

/// A path the line diff refuses to look at (outside the workspace, in its
/// control directory, empty); what() is the refusal's text.
class GitPathRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The lines of `path` as a text editor numbers them: LF, CR LF and a lone
/// CR each end one line, and text after the last break is one more line; an
/// empty file has none. Read in one streaming pass through `fd`; none when
/// reading fails.
[[nodiscard]] std::optional<std::int64_t> count_lines(int fd);

/// The changed lines of one file against HEAD: {"ok": true, "path" (relative
/// to the workspace root), "status" (its key, "modified" when only the diff
/// shows a change, or ""), "has_diff", "added", "deleted": [{"after_line",
/// "text"}]}. An untracked or added file reports each of its lines as added;
/// a file in no repository of the workspace, or whose git runs fail or time
/// out, has no diff. A path that is no regular file gives "ok" false and
/// "error" "not a file" last. Throws GitPathRefused for a path the sandbox
/// refuses (its text) or that resolves outside the root ("path outside
/// workspace"). Blocking; at most four git runs: the work tree check, then
/// the configuration read with the status, then the diff, each of the three
/// steps bounded by the status time-out.
[[nodiscard]] boost::json::object file_line_diff(std::string_view rel_path);

} // namespace quorv_ai_agent_vyn::web::git_status
