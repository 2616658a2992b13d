// The constants and small types the chat session and its components share:
// the tool names that change files, the timings of the debounced writers
// and of the watch, the bounds of the caches, the UI sink and the shared
// bubble value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::control {

// --- Constants (durations in seconds, also where the name ends in _MS) ------------------

/// Tool names that change workspace files; such a call triggers a file-change notice.
inline constexpr std::string_view FS_MUTATING[] = {"Write",           "Edit",           "Delete",  "NotebookEdit",
                                                   "XlsxSetCells",    "DocxReplaceText", "PptxEdit"};
inline constexpr double BUBBLE_DISK_MS = 0.12;
inline constexpr double LIVE_RUN_SNAPSHOT_MS = 0.5;
inline constexpr double LIVE_RUN_TTL_S = 60.0;
inline constexpr int WARM_CHATS_MAX = 6;
inline constexpr std::int64_t WARM_CHAT_MAX_FILE_BYTES = 16777216;
inline constexpr std::int64_t SANITIZED_MEMO_MAX_FILE_BYTES = 16777216;
inline constexpr std::int64_t SANITIZED_MEMO_MAX_TOTAL_BYTES = 100663296;
inline constexpr std::size_t SANITIZED_MEMO_MAX_ENTRIES = 8;
// CHAT_META_HEAD_MAX (256 KiB): chat_store.hpp.
inline constexpr double BILLING_SUMMARY_TTL_S = 300.0;
inline constexpr double SEQ_SAVE_MS = 0.5;
/// The delay over which changed paths are collected into one notice.
inline constexpr double FS_CHANGED_MS = 0.35;
/// Folder names whose changes the file watch never reports and below which
/// it watches nothing.
inline constexpr std::string_view FS_WATCH_IGNORE_DIRS[] = {".mypy_cache", "target",        ".venv",
                                                            "__pycache__", ".git",          ".plimo",
                                                            ".pytest_cache", "node_modules", ".idea"};
inline constexpr double USER_ITEM_DEDUP_GRACE_S = 30.0;
inline constexpr double WATCH_IDLE_POLL_S = 5.0;
inline constexpr int UI_SCHEMA_VERSION = 1;
inline constexpr std::size_t SEND_QUEUE_MAX = 5;
inline constexpr std::string_view EDIT_DELTA_KEYS[] = {"old_string", "new_string", "content", "command"};
inline constexpr std::string_view BACKEND_RESTART_HINTS[] = {
    "cancelling all calls",    "upstream connect error",        "connection termination",
    "connection reset",        "dns server returned general failure", "hostname lookup failed",
    "unavailable",             "no healthy upstream",           "connection refused",
    "delayed connect error",   "peer closed connection",        "incomplete chunked read",
    "connection lost"};
inline constexpr std::string_view SSE_TRANSPORT_HINTS[] = {"peer closed connection", "incomplete chunked read"};
/// Takes the line number out of an Edit tool's result text.
inline constexpr std::string_view EDIT_LINE_RE = R"(\(line (\d+)\))";
inline constexpr int TOOL_BODY_MAX_ATTEMPTS = 3;
/// How many finished runs keep their cached bubble and per-run records; the
/// oldest beyond this lose them (their finalization markers stay).
inline constexpr std::size_t FINISHED_RUNS_CACHED = 64;
/// How many runs the first-event probe remembers as measured; the oldest
/// beyond this are forgotten. A send's probe can also be taken by a run
/// long finished whose final bubble the router replays, which no
/// finished-run trim would ever forget.
inline constexpr std::size_t PROBED_RUNS_KEPT = 256;
// INITIAL_HISTORY_WINDOW and OLDER_HISTORY_PAGE: hydrate.hpp.

/// The grouping of the workspace file watch.
inline constexpr std::chrono::milliseconds FS_WATCH_DEBOUNCE{450};
inline constexpr std::chrono::milliseconds FS_WATCH_STEP{250};

/// A UI sink: takes one UI message and completes, or fails. Identified by
/// the pointer it is registered under.
using EmitFn = std::function<boost::asio::awaitable<void>(const boost::json::object& msg)>;
using EmitFnPtr = std::shared_ptr<const EmitFn>;

/// A live bubble: an immutable shared value. A change makes a new bubble;
/// the cache and the writers share one, and a worker thread is only ever
/// handed such a value.
using BubblePtr = std::shared_ptr<const boost::json::object>;

} // namespace quorv_ai_agent_vyn::control
