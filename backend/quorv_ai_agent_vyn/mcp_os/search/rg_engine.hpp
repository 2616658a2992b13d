// The ripgrep search engine of local workspaces: finding and running `rg`,
// building its argument lists, reading its output into workspace-relative
// results, the Grep and Glob engines, and the smoke test that start-up, the
// diagnostics and the health route use to prove that it really searches.
//
// Every function keeps no state (apart from the smoke test's remembered pass)
// and may run on any number of threads at once; each search runs one `rg`
// child and blocks its thread until that child ends, unless it is started
// first (GrepSearch, RipgrepSmokeTest) and read to its end later.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// The engine cannot work: no `rg` found, `rg` cannot start, takes too long
/// or rejects its arguments, or the smoke test misses its marker. The message
/// tells which.
class RipgrepEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int MAX_GREP_MATCHES = 250;
inline constexpr int DEFAULT_GREP_HEAD_LIMIT = 250;
inline constexpr int DEFAULT_GLOB_HEAD_LIMIT = 100;
inline constexpr int MAX_GLOB_RESULTS = 250;
inline constexpr std::string_view DEFAULT_OUTPUT_MODE = "files_with_matches";
inline constexpr int MAX_CONTEXT_LINES = 20;
/// A files_with_matches pattern longer than this many characters draws the
/// broad-pattern warning.
inline constexpr std::size_t WIDE_PATTERN_WARN_LEN = 24;
/// Directories no local search enters: the workspace's control directory and
/// the stores of six version-control systems.
inline constexpr std::array<std::string_view, 7> EXCLUDE_GLOBS = {
    "!**/.plimo/**", "!**/.git/**", "!**/.svn/**", "!**/.hg/**",
    "!**/.bzr/**",   "!**/.jj/**",  "!**/.sl/**",
};
/// Longer lines are not printed in full, which bounds every output line.
inline constexpr int MAX_COLUMNS = 500;
inline constexpr int RG_TIMEOUT_SECONDS = 60;
inline constexpr double RG_SMOKE_CACHE_SECONDS = 300.0;

// --- Runner ------------------------------------------------------------------

/// The `rg` to run: PLIMO_RG_BIN, else RG_BIN, unchanged when set and not
/// empty; else "rg", "rg.exe", "bin/rg" or "bin/rg.exe" beside this
/// program's executable (a regular file, links followed); else `rg` on PATH.
/// Throws RipgrepEngineError "rg binary not found (set PLIMO_RG_BIN or
/// install ripgrep)". Looks again on every call.
[[nodiscard]] std::string rg_binary();

/// How one `rg` run is started.
struct RgRunOptions {
    /// The working directory; empty: this process's own. `rg` matches a
    /// glob that holds "/" against paths relative to it.
    std::filesystem::path cwd;
    std::chrono::seconds timeout{RG_TIMEOUT_SECONDS};
};

/// Runs `rg` with `args` (never through a shell, RIPGREP_CONFIG_PATH removed
/// from its environment) and hands its standard output to `on_output` chunk
/// by chunk as it arrives. Standard error is never returned; it is logged at
/// debug level when it reads as an error. Throws RipgrepEngineError:
/// - "failed to run rg: <OS text>" when it cannot start (an argument holding
///   a NUL character, or too long for the system, counts as such);
/// - "search timed out after <N>s — …" when it runs longer than the time
///   limit (its whole process group is killed first);
/// - the first line of its error message when it ends with status 2 and
///   wrote one (a bad pattern or glob; unreadable files stay silent).
/// Any other exit status, and status 2 without a message, is a result.
/// Errors thrown by `on_output` end the run and propagate.
void stream_rg(const std::vector<std::string>& args,
               const std::function<void(std::string_view)>& on_output,
               const RgRunOptions& options = {});

/// An `rg` run start_rg has begun, for stream_rg to read to its end. Its
/// time limit counts from its start. Destroying it unread kills the run's
/// process group and reaps it.
struct RgRun {
    common::StartedRun run;
    std::chrono::seconds timeout{RG_TIMEOUT_SECONDS};
};

/// The first half of stream_rg: starts `rg` and returns at once. Throws
/// RipgrepEngineError "failed to run rg: <OS text>" as stream_rg does.
[[nodiscard]] RgRun start_rg(const std::vector<std::string>& args, const RgRunOptions& options = {});

/// The rest of stream_rg for a run start_rg began: its output to
/// `on_output`, then its end, with the same errors.
void stream_rg(RgRun run, const std::function<void(std::string_view)>& on_output);

/// stream_rg collecting the whole output, decoded as UTF-8 with replacement
/// and split into lines at every line boundary of common::splitlines (no
/// empty last line; empty output gives no lines).
[[nodiscard]] std::vector<std::string> run_rg(const std::vector<std::string>& args,
                                              const RgRunOptions& options = {});

// --- Query building ------------------------------------------------------------

/// What one query searches or lists.
struct SearchTarget {
    /// One absolute path with symbolic links resolved.
    std::vector<std::string> paths;
    /// EXCLUDE_GLOBS in order, then the widened user glob (or, for a file
    /// root, the file's own name as an exact glob).
    std::vector<std::string> globs;
    /// Set for a file root: its directory is listed one level deep, so the
    /// file is found by the same walk as any other (ignore rules and binary
    /// detection alike).
    std::optional<int> max_depth;
    /// For a file root: the one path that is the result (as `rg` prints it).
    std::optional<std::string> only_path;
};

/// A user glob widened to match at any depth: stripped, "**/" put in front
/// when it holds no "/", empty when it is empty. A leading "!" stays in front
/// ("!*.log" becomes "!**/*.log") so that a negated glob keeps excluding.
[[nodiscard]] std::string normalize_glob_pattern(std::string_view pattern);

/// EXCLUDE_GLOBS, then the widened text form of `user_glob` when it is set
/// (not null, false, 0 or empty) and not empty after stripping.
[[nodiscard]] std::vector<std::string> merge_globs(const boost::json::value* user_glob);

/// The target of a Grep query. A root that is a regular file (links
/// followed) is searched alone: its directory one level deep, restricted to
/// its own name (the user glob does not widen it). Anything else, a missing
/// path included, is searched as it is. Never throws for a missing root.
[[nodiscard]] SearchTarget search_paths_and_globs(const std::filesystem::path& root,
                                                  const boost::json::value* user_glob);

/// The stripped pattern with grep's "\|" alternation turned into "|", then
/// "(?i)" in front when `case_insensitive` (unless it starts with it), then
/// "(?s)" in front when `multiline` (unless "(?m)" or "(?s)" occur in it).
enum class CaseInsensitive { No, Yes };
enum class Multiline { No, Yes };
[[nodiscard]] std::string pattern_with_flags(std::string_view pattern, CaseInsensitive case_insensitive,
                                             Multiline multiline);

/// (before, after) context lines from "context"/"C", "before"/"B" and
/// "after"/"A": the long key beats its alias, an explicit side beats the
/// shared value, each clamped to 0..MAX_CONTEXT_LINES. Throws
/// std::invalid_argument for a value without an integer value.
[[nodiscard]] std::pair<int, int> parse_context_args(const boost::json::object& args);

/// One "warning: broad pattern N chars — …" text when `pattern` is longer
/// than WIDE_PATTERN_WARN_LEN characters and the mode is files_with_matches;
/// otherwise none.
[[nodiscard]] std::vector<std::string> wide_pattern_warnings(std::string_view pattern,
                                                             std::string_view output_mode);

/// Options of the matching-lines query.
struct LinesQuery {
    bool line_number = true;
    int before_context = 0;
    int after_context = 0;
    bool multiline = false;
    /// Matching lines read per file; 0 or less: no cap.
    std::int64_t max_count = 0;
};

/// The argument lists of the three queries. Paths are printed with a NUL
/// after them, so a path is read whole whatever characters it holds.
[[nodiscard]] std::vector<std::string> rg_search_lines_args(std::string_view pattern,
                                                            const SearchTarget& target,
                                                            const LinesQuery& query);
[[nodiscard]] std::vector<std::string> rg_files_with_matches_args(std::string_view pattern,
                                                                  const SearchTarget& target);
[[nodiscard]] std::vector<std::string> rg_glob_files_args(const SearchTarget& target);
/// The count query: rg prints one "path\0N" line per file with N matching
/// lines, so no line crosses the pipe. Not for multiline patterns, whose
/// count rg gives per match rather than per line.
[[nodiscard]] std::vector<std::string> rg_count_args(std::string_view pattern, const SearchTarget& target);

/// A path as `rg` printed it, relative to the workspace: without the prefix
/// `ws_root` + "/" (`ws_root` taken textually, "/" separators, trailing "/"
/// removed), else without a leading "./", else with backslashes turned into
/// "/". Trailing line feeds are dropped; an empty path stays empty.
[[nodiscard]] std::string normalize_output_path(std::string_view path, std::string_view ws_root);

// --- Engines ---------------------------------------------------------------------

/// The page [offset, offset + limit) of `items` (offset below 0 counts as 0)
/// and whether items remain after it.
[[nodiscard]] std::pair<std::vector<std::string>, bool> slice_with_offset(
    const std::vector<std::string>& items, std::int64_t limit, std::int64_t offset);

/// `path` relative to `ws_root` ("." for the root itself) when inside it,
/// else absolute; both resolved, "/" separators.
[[nodiscard]] std::string rel_path(const std::filesystem::path& path,
                                   const std::filesystem::path& ws_root);

/// "(no matches) [searched: <rel_path>, workspace_root: <resolved root>]".
[[nodiscard]] std::string no_matches_message(const std::filesystem::path& root,
                                             const std::filesystem::path& ws_root);

/// Grep: searches `root` (a file or directory, already confined to the
/// workspace) for args["pattern"] and answers in one of the output modes
/// "files_with_matches" (default), "count" or "content", paged by
/// "head_limit"/"max_matches" (1..250) and "offset", results in path order,
/// with the truncation line or the no-match text. Throws
/// std::invalid_argument for a missing pattern, an unsupported mode or a
/// value without an integer value; RipgrepEngineError from the runner.
/// How many threads `rg` searches with.
enum class SearchThreads {
    /// rg's own choice: one per core, for trees of any size.
    Auto,
    /// One: a search of a few files is done sooner without starting the
    /// others (the engine's smoke test).
    One,
};

[[nodiscard]] std::string rg_grep(const boost::json::object& args, const std::filesystem::path& root,
                                  const std::filesystem::path& ws_root);
[[nodiscard]] std::string rg_grep(const boost::json::object& args, const std::filesystem::path& root,
                                  const std::filesystem::path& ws_root, SearchThreads threads);

/// One Grep call in two steps, so that its `rg` runs while the caller does
/// other work: the constructor reads the arguments and plans the query
/// (throwing as rg_grep does for bad arguments), `start` begins `rg`
/// (RgRun), `answer` reads that run to its end and gives rg_grep's answer.
/// rg_grep is the three at once.
class GrepSearch {
public:
    GrepSearch(const boost::json::object& args, const std::filesystem::path& root,
               const std::filesystem::path& ws_root, SearchThreads threads = SearchThreads::Auto);
    [[nodiscard]] RgRun start() const;
    [[nodiscard]] std::string answer(RgRun run) const;

private:
    enum class Reading { Paths, Counts, PrintedCounts, Content };

    std::filesystem::path root_;
    std::filesystem::path ws_root_;
    Reading reading_ = Reading::Paths;
    std::int64_t limit_ = 0;
    std::int64_t offset_ = 0;
    std::string warnings_;
    SearchTarget target_;
    std::vector<std::string> argv_;
};

/// Glob: the files below `root` whose paths match args["pattern"] (else
/// args["glob"]), in path order, paged by "head_limit" (1..250, default 100)
/// and "offset", nothing under ".plimo/", "(no matches)" for an empty page.
/// Throws as rg_grep.
[[nodiscard]] std::string rg_glob(const boost::json::object& args, const std::filesystem::path& root,
                                  const std::filesystem::path& ws_root);

// --- Smoke test ---------------------------------------------------------------------

/// Proves that `rg` finds a marker file through rg_grep both by file filter
/// and by content, in a scratch directory "plimo-rg-smoke-*" under the system
/// temporary directory that is removed again in every case. Unless `force`,
/// a pass less than RG_SMOKE_CACHE_SECONDS ago (in this process) answers at
/// once; a failure is never remembered. Throws RipgrepEngineError; errors
/// creating the scratch files pass through. `on_pass`, when given, runs
/// once a pass is recorded and before the scratch directory is removed, so
/// that a caller waiting for the verdict need not wait for the removal; the
/// call itself still returns only after it.
void verify_ripgrep_engine(bool force = false, const std::function<void()>& on_pass = {});

/// verify_ripgrep_engine in two steps, so that its two searches run while
/// the caller does other work (start-up starts them before anything else):
/// `start` makes the scratch folder and starts both `rg` runs, keeping any
/// failure for `finish`; `finish` reads both, gives the verdict (throwing
/// as verify_ripgrep_engine does) and records a pass. It never answers from
/// an earlier pass. The folder is removed when `finish` ends (after
/// `on_pass`), or else when the test is destroyed, and runs never read are
/// killed first. `finish` may be called once, on any thread (one at a time).
class RipgrepSmokeTest {
public:
    /// How `start` starts the two runs: in turn from the calling thread, or
    /// at the same moment from two threads (for a caller that waits for the
    /// verdict at once: a start's first /health).
    enum class Starts { InTurn, AtOnce };

    [[nodiscard]] static RipgrepSmokeTest start(Starts starts = Starts::InTurn);
    void finish(const std::function<void()>& on_pass = {});

    RipgrepSmokeTest(RipgrepSmokeTest&& other) noexcept;
    RipgrepSmokeTest& operator=(RipgrepSmokeTest&&) = delete;
    ~RipgrepSmokeTest();

private:
    RipgrepSmokeTest();
    /// Starts both searches at once, each from a thread of its own.
    static void start_at_once(RipgrepSmokeTest& test);
    void end() noexcept;

    std::filesystem::path scratch_;
    std::optional<GrepSearch> files_;
    std::optional<GrepSearch> content_;
    std::optional<RgRun> files_run_;
    std::optional<RgRun> content_run_;
    std::exception_ptr failure_;
};

/// True when verify_ripgrep_engine() would answer at once from a pass less
/// than RG_SMOKE_CACHE_SECONDS ago. Never blocks; any thread.
bool ripgrep_engine_recently_passed() noexcept;

// --- A pass kept across starts ---------------------------------------------------------

/// What a kept pass is tied to: the `rg` that rg_binary() names (a bare name
/// looked up on PATH), its links followed, with its device, inode, size,
/// mode and modification and change times. nullopt when there is none or it
/// cannot be looked at. Reads the environment (PATH): must not race with
/// setenv in another thread. Never throws.
[[nodiscard]] std::optional<std::string> ripgrep_identity();

/// Takes the pass kept in `record` as a pass of this process just now (so
/// verify_ripgrep_engine() answers from it) when the record is exactly what
/// keep_ripgrep_pass writes for `identity` in this version of the program;
/// anything else (no record, another binary, another version, a damaged
/// file) changes nothing. True when it was taken. The caller tests again
/// (RipgrepSmokeTest) and withdraws the pass when that fails: a record only
/// says that this very file passed before. Never throws.
bool adopt_kept_ripgrep_pass(const std::filesystem::path& record, std::string_view identity);

/// Writes `record` for a pass of the `rg` named by `identity`, replacing it
/// whole (never torn: a reader sees the old record or the new one). False
/// when it could not be written. Never throws.
bool keep_ripgrep_pass(const std::filesystem::path& record, std::string_view identity);

/// Ends the pass that stands in this process, whatever made it (the next
/// verify_ripgrep_engine() tests again), and removes `record` (an empty path:
/// none). For a test that has just failed. Never throws.
void withdraw_ripgrep_pass(const std::filesystem::path& record);

} // namespace quorv_ai_agent_vyn::mcp_os
