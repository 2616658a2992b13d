// Interactive terminals: login `bash` shells on pseudo-terminals that the
// agent's terminal tools and the user's terminal dock share, kept by one
// process-wide manager.
//
// Each session keeps its newest output in a ring with a chunk counter; one
// change callback hears of every change. A command typed on behalf of a
// caller that wants its exit status is wrapped so that the shell prints an
// exit marker after it: "__VYN_EXIT_" + token + "__" + status + "__".
//
// Threads: every session has a reader thread ("vyn-pty-" + id, cut to the
// 15 characters Linux allows) that drains its terminal into the ring and
// marks the session exited; a start command is typed by a short-lived thread
// ("vyn-pty-cmd-" + id, cut likewise); a collector thread ("vyn-pty-gc")
// removes sessions that ended an hour ago.
//
// Locks: the manager's lock guards the session map, each session's `lock_`
// guards that session's changing fields. No operation holds both, none holds
// either while spawning, reading or writing a terminal, and the change
// callback runs with no lock held, so it may call the manager again.
//
// Descriptors: the reader thread alone closes a session's terminal. While
// `master_fd_` is set (read under the session lock) the descriptor is open;
// a write works on a duplicate taken under that lock. So no read, write or
// close ever reaches a descriptor number that was closed and reused.
//
// Shells: each has a pidfd and is reaped by its own handle, never by
// waitpid(-1). The shell owns its terminal as controlling terminal, so ^C
// and ^Z reach its foreground job and job control works; a kill therefore
// reaches every process of the shell's session, not just its group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/event_flag.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

using common::EventFlag;

inline constexpr std::size_t MAX_SESSIONS = 8;
inline constexpr std::size_t RING_MAX_BYTES = 262144;
inline constexpr std::size_t READ_TEXT_MAX_BYTES = 32768;
inline constexpr std::size_t WRITE_MAX_BYTES = 16384;
inline constexpr std::size_t WS_INPUT_MAX_BYTES = 65536;
inline constexpr int READ_TIMEOUT_MAX_MS = 30000;
inline constexpr int READ_EXIT_TIMEOUT_MAX_MS = 600000;
inline constexpr double EXITED_GC_SECONDS = 3600.0;
inline constexpr int DEFAULT_COLS = 120;
inline constexpr int DEFAULT_ROWS = 32;

/// The newest output bytes of a session, at most RING_MAX_BYTES, oldest
/// first; an append that overflows drops exactly the excess from the front,
/// wherever that cuts. A circular buffer: appending never moves what stays.
class OutputRing {
public:
    void append(std::string_view chunk);
    [[nodiscard]] std::string contents() const;
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    /// Offsets count every byte ever appended: the ring holds the bytes from
    /// begin_offset() up to end_offset().
    [[nodiscard]] std::uint64_t end_offset() const noexcept { return total_; }
    [[nodiscard]] std::uint64_t begin_offset() const noexcept { return total_ - size_; }
    /// The bytes from `offset` on (from begin_offset() when it is older).
    [[nodiscard]] std::string since(std::uint64_t offset) const;
    /// The contents in place: the older piece, then the newer one.
    [[nodiscard]] std::pair<std::string_view, std::string_view> pieces() const noexcept;

private:
    std::string buffer_; // RING_MAX_BYTES once the first chunk arrives
    std::size_t start_ = 0;
    std::size_t size_ = 0;
    std::uint64_t total_ = 0;
};

/// One terminal session: a plain record shared by the manager's map, the
/// session's reader and whoever looked it up. Fields after `cwd` change
/// after creation: read and write them under `lock_` (`session_id`, `title`,
/// `created_at` and `cwd` never change). Fields ending in "_" belong to the
/// manager.
struct PtySession {
    std::string session_id;
    std::string title;
    int cols = DEFAULT_COLS;
    int rows = DEFAULT_ROWS;
    double created_at = 0;
    double last_activity = 0;
    bool running = true;
    std::optional<int> exit_code;
    std::optional<int> pid;
    std::uint64_t seq = 0;
    std::string workspace_id;
    std::string cwd;

    OutputRing ring_;
    mutable std::mutex lock_;
    /// One more for every chunk appended, the exit mark and the dismissal.
    /// A waiting read remembers the count it last saw and waits on
    /// `changed_` until it moves, so every read gets its own wake-up.
    std::uint64_t changes_ = 0;
    std::condition_variable changed_;
    /// Reads waiting for any output (not only for the end); output wakes
    /// `changed_` for them only while there are some.
    int output_waiters_ = 0;
    /// One more for every chunk appended that may complete an exit marker:
    /// the output around it holds a marker's head or an escape byte. Reads
    /// that search for their marker wait for this count (and the end), so
    /// busy output without a marker does not wake them at all.
    std::uint64_t marker_changes_ = 0;
    /// Reads searching the output for an exit marker.
    int marker_waiters_ = 0;
    /// Where the newest marker head or escape byte of the output ends (an
    /// offset of `ring_`); 0 before the first.
    std::uint64_t marker_hint_end_ = 0;
    /// The terminal's controlling side (non-blocking); -1 once the session
    /// was marked ended or dismissed. Open whenever it is set.
    int master_fd_ = -1;
    /// Held for the whole of one write, so writes from the agent and a UI
    /// terminal never interleave; taken before `lock_`, never after it.
    std::mutex write_lock_;
    /// The shell; reaps it exactly once.
    std::optional<common::Process> proc_;
    std::optional<std::string> exit_token;
    bool exit_waiting = false;
};

using PtySessionPtr = std::shared_ptr<PtySession>;

/// The change callback: session id, reason ("created", "output", "exited",
/// "resized", "killed", "dismissed"), the output chunk for "output" (else
/// none) and the session's workspace id where the reason carries one (else
/// empty). Called on the notifying thread with no lock held; what it throws
/// is logged at DEBUG ("pty on_change failed") and goes no further.
using OnChangeFn = std::function<void(const std::string& session_id, const std::string& reason,
                                      std::optional<std::string_view> data, const std::string& workspace_id)>;

/// The id of the registered workspace whose root is the directory `path`,
/// or empty. May throw; the callers treat a failure as "none".
using WorkspaceLookup = std::function<std::string(const std::string& path)>;

/// Seconds of a monotonic clock.
using MonotonicClock = std::function<double()>;

/// `text` with terminal escape sequences removed: operating-system commands
/// (ESC ] ... ended by BEL or ESC \), control sequences (ESC [ parameters,
/// intermediates, final byte) and two-character escapes (ESC and one of
/// @ A-Z \ ] ^ _). Any other ESC stays. Works on bytes.
[[nodiscard]] std::string strip_ansi(std::string_view text);

/// What a read gives the agent of an output ring: at most
/// READ_TEXT_MAX_BYTES of its newest output, decoded with replacement and
/// without escape sequences, and what was left out.
struct LlmText {
    std::string text;
    bool truncated = false;
    /// Bytes of the ring that `text` does not stand for (cut in front,
    /// escape sequences, characters dropped to fit); 0 unless truncated.
    std::size_t truncated_bytes = 0;
};

/// The ring's text for the agent; with a truncation notice in front
/// ("\n[... terminal buffer truncated: N bytes of earlier output omitted
/// ...]\n") when something was left out and the text is not empty.
[[nodiscard]] LlmText ring_to_llm_text(std::string_view ring);

/// Applies a window size (rows, columns, no pixels) to the terminal `fd`;
/// throws std::system_error with the system's message when refused.
void set_winsize(int fd, int rows, int cols);

/// "t_" and 8 lower-case hexadecimal digits of a fresh random UUID.
[[nodiscard]] std::string new_session_id();

/// 12 lower-case hexadecimal digits of a fresh random UUID.
[[nodiscard]] std::string new_exit_token();

/// "Terminal " and the four characters after the id's "t_".
[[nodiscard]] std::string default_title(std::string_view session_id);

/// `raw` without trailing white space, followed on the same line by the
/// clause that prints a line feed, the exit marker with `token` and the
/// command's status, and a line feed. The caller adds the line end.
[[nodiscard]] std::string with_exit_marker(std::string_view raw, std::string_view token);

/// What the start command types into a new shell: the command wrapped with
/// `token` (or unchanged without one), ending in one line feed unless it
/// already ends in a line end, with what cannot be encoded as "?". None for
/// an empty command.
[[nodiscard]] std::optional<std::string> start_command_text(std::string_view command,
                                                            const std::optional<std::string>& token);

/// The given id trimmed, else the id `lookup` finds for `cwd`, else empty
/// (also when the lookup throws or there is none).
[[nodiscard]] std::string resolve_workspace_id(std::string_view workspace_id, const std::string& cwd,
                                               const WorkspaceLookup& lookup);

/// True when the directory `cwd` is `root` or lies below it, both resolved
/// (made absolute, links followed as far as they exist), comparing whole
/// components. A resolution error gives false.
[[nodiscard]] bool cwd_in_root(const std::string& cwd, const std::string& root);

/// How `start` opens a session. `cols` and `rows` of 0 mean the defaults;
/// sizes are then clamped to 20..500 columns and 5..200 rows.
struct StartOptions {
    std::string title;
    std::string command;
    std::int64_t cols = DEFAULT_COLS;
    std::int64_t rows = DEFAULT_ROWS;
    /// Working directory; empty or none means WORKSPACE, then the current
    /// directory; anything that is not a directory means the current
    /// directory.
    std::optional<std::string> cwd;
    /// The shell's whole environment; none or empty means this process's.
    std::optional<std::map<std::string, std::string>> env;
    /// Owning workspace; blank means the one registered for the directory.
    std::string workspace_id;
    /// Typed right after `command` into what that starts (the remote shell
    /// of an SSH workspace). When not blank, both carry the same exit
    /// marker, so a waiting read ends with whichever of the two ends first.
    std::string then_command;
};

/// How `read_for_llm` reads. `timeout_ms` is clamped to 0..30000 (plain) or
/// 0..600000 (waiting, where 0 means the whole 600000); negative values
/// count as 0.
struct ReadOptions {
    std::int64_t since_seq = 0;
    std::int64_t timeout_ms = 0;
    /// Wait for the pending exit marker, or without one for the shell's end.
    bool wait_exit = false;
    /// The caller's cancel flag: once set, a read that is still waiting
    /// answers "read cancelled" at once.
    const EventFlag* cancel = nullptr;
};

/// The registry of terminal sessions. Every method is safe from any thread
/// and answers bad input with a result map ({"ok": false, "error": ...}),
/// never by throwing.
class PtySessionManager {
public:
    /// `now`: the monotonic clock for activity times and collection (a
    /// steady clock in seconds by default; tests pass their own).
    explicit PtySessionManager(MonotonicClock now = {});
    /// Ends every session and the collector, and waits for the manager's
    /// threads. The process-wide manager is never destroyed.
    ~PtySessionManager();
    PtySessionManager(const PtySessionManager&) = delete;
    PtySessionManager& operator=(const PtySessionManager&) = delete;

    /// Makes `cb` the one change callback (empty removes it).
    void set_on_change(OnChangeFn cb);
    /// The registry look-up that gives new sessions their workspace; set
    /// once at start-up. Without one, sessions start without a workspace.
    void set_workspace_lookup(WorkspaceLookup lookup);
    /// The id the look-up finds for `path`, or empty (no look-up, no row,
    /// or a failing look-up).
    [[nodiscard]] std::string workspace_id_for(const std::string& path) const;

    /// Opens a session: {"ok", "session_id", "pid", "cols", "rows",
    /// "title", "running"} in that order, or {"ok": false, "error"} with
    /// "terminal session limit reached (8)" or "failed to spawn shell: " and
    /// the reason. Returns once the shell exists; notifies "created".
    boost::json::object start(const StartOptions& options);

    /// The session under the trimmed id, or null.
    [[nodiscard]] PtySessionPtr get(std::string_view session_id) const;
    /// Descriptors {"session_id", "title", "running", "seq", "pid",
    /// "exit_code", "cols", "rows", "workspace_id", "cwd"} in start order.
    /// With a workspace id: its sessions, and sessions without one whose
    /// directory lies inside `workspace_root`, which are adopted for good.
    boost::json::array list_sessions(std::string_view workspace_id = {}, std::string_view workspace_root = {});

    /// Writes `data` to the session's terminal in one write: {"ok": true} or
    /// a refusal ("unknown session_id: ", "input exceeds N bytes", "session
    /// is not running", the system's error text).
    boost::json::object write_bytes(std::string_view session_id, std::string_view data,
                                    std::size_t max_bytes = WRITE_MAX_BYTES);
    /// Text from the agent: `submit` adds a line feed unless the text ends in
    /// a line end; `wait_exit` wraps a non-blank text with a fresh exit
    /// marker armed on the session; a blank text cancels a pending marker.
    boost::json::object write_text(std::string_view session_id, std::string_view text, bool submit = false,
                                   bool wait_exit = false);
    /// Base64 keystrokes from a UI terminal, at most WS_INPUT_MAX_BYTES
    /// decoded; "invalid data_b64: " and the decoder's message on bad input.
    boost::json::object write_b64(std::string_view session_id, std::string_view data_b64);

    /// One read for the agent: {"ok", "session_id", "seq", "text",
    /// "running", "exit_code", "truncated", "truncated_bytes", "completed"},
    /// or "unknown session_id: ", or {"ok": false, "cancelled": true,
    /// "error": "read cancelled", "session_id"}. A plain read answers once
    /// `seq` passes `since_seq` (at once with no time-out); a waiting read
    /// once the pending marker shows or the shell ends; both at the
    /// deadline otherwise. Blocks the calling thread.
    boost::json::object read_for_llm(std::string_view session_id, const ReadOptions& options = {});

    /// Clamps to 20..500 columns and 5..200 rows, records the size, applies
    /// it to a running terminal and notifies "resized" with the id as
    /// passed: {"ok", "cols", "rows"}, or the refusal.
    boost::json::object resize(std::string_view session_id, std::int64_t cols, std::int64_t rows);

    /// {"ok", "session_id", "title", "running", "seq", "pid", "exit_code",
    /// "cols", "rows", "last_lines"} with the last 40 lines of the session's
    /// text, or "unknown session_id: ".
    boost::json::object status(std::string_view session_id);

    /// The whole ring in standard base64, or none for an unknown id.
    [[nodiscard]] std::optional<std::string> scrollback_b64(std::string_view session_id) const;

    /// {"sessions": list_sessions(...), "scrollback_b64": {id: ring}} for
    /// the UI; a session gone between the two halves has no scrollback.
    boost::json::object snapshot_for_ui(std::string_view workspace_id = {}, std::string_view workspace_root = {});

    /// SIGKILL to the shell's whole session, exit code -9, then dismissal
    /// unless `dismiss` is false ("exited" and "killed" are notified then).
    /// {"ok", "session_id", "dismissed"}, or "unknown session_id: ".
    boost::json::object kill(std::string_view session_id, bool dismiss = true);
    /// Ends the session if it runs, removes it and notifies "dismissed"
    /// (also for an unknown id). Always {"ok": true, "session_id",
    /// "dismissed": true}.
    boost::json::object dismiss(std::string_view session_id);
    /// One collection pass: dismisses every ended session quiet for
    /// EXITED_GC_SECONDS or more.
    void gc_exited();
    /// Stops the collector for good and kills and dismisses every session.
    /// Waits for no shell and no thread.
    void shutdown();

private:
    struct Threads;

    [[nodiscard]] double now() const;
    void notify(const std::string& session_id, const std::string& reason,
                std::optional<std::string_view> data = std::nullopt, std::string_view workspace_id = {});
    void ensure_gc();
    void gc_loop();
    /// Starts the shell and stores it and its terminal in `s`; returns the
    /// terminal's descriptor, which the caller hands to the reader.
    int spawn_shell(const PtySessionPtr& s, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env);
    void start_thread(std::string name, std::function<void()> body);
    void reader_loop(const PtySessionPtr& s, int master_fd);
    void deferred_start_command(const std::string& session_id, const std::string& command,
                                const std::string& then_command, const std::optional<std::string>& token);
    [[nodiscard]] bool append_ring(PtySession& s, std::string_view chunk);
    /// The exit mark's state changes, under the session's lock; true when
    /// this call marked the session (false when it was marked already).
    bool mark_exited_locked(PtySession& s);
    void mark_exited(const PtySessionPtr& s, bool notify_exit = true);
    void reap_after_exit(const PtySessionPtr& s);
    boost::json::object refuse_spawn(const PtySessionPtr& s, const std::string& reason);

    MonotonicClock now_;
    mutable std::mutex lock_; // guards sessions_
    std::vector<PtySessionPtr> sessions_; // in start order; at most MAX_SESSIONS

    // The callback and look-up slots: each held only to copy or replace the
    // slot, never together with another lock.
    mutable std::mutex slots_lock_;
    std::shared_ptr<const OnChangeFn> on_change_;
    std::shared_ptr<const WorkspaceLookup> lookup_;

    EventFlag gc_stop_;
    std::mutex gc_lock_;
    std::thread gc_thread_;
    bool gc_alive_ = false; // under gc_lock_

    // Reader and command threads are detached; the destructor waits until
    // they have all ended.
    std::shared_ptr<Threads> threads_;
};

/// The process's manager, made on first use; the same one ever after.
PtySessionManager& get_pty_manager();

} // namespace quorv_ai_agent_vyn::mcp_os
