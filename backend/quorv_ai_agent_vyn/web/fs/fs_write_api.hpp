// The page's changes to a workspace's files: make a directory, delete,
// rename, write a text file and upload a file, locally or on the host of an
// SSH workspace.
//
// Every operation answers a write result, a JSON object: {"ok": true,
// "path": rel} ({"ok": true, "paths": [from, to]} for a rename) or the
// refusal {"error": text, "code": code} without "ok"; the code decides the
// HTTP status (status_for_result). A refusal is a value, never thrown, and
// nothing on disk or on the host is touched before every path of the
// operation has passed the rules. Two failures of the local file system are
// refusals too, with the system's text and the relative path: a name too
// long for it (ENAMETOOLONG, "bad_request", 400) and a folder removed while
// a write or make directory ran (ENOENT, "gone", 409); neither leaves a
// temporary file behind. Other failures the rules do not name (a file
// system error, a lost SSH master during make directory, delete or rename)
// are thrown and end the request with the server's 500.
//
// Rules of a local workspace (check_writable): nothing in or below the
// control directory ".plimo" nor the top-level ".git", nothing outside the
// root. Files are opened and changed beneath a descriptor of the root
// (mcp_os::open_workspace_dir), never by a checked name, so a link swapped
// in after the check changes nothing. On an SSH workspace paths are judged
// by text alone (mcp_os::resolve_remote_path).
//
// Decisions this module makes:
// - Text writes and uploads replace a file in one step (a temporary file
//   renamed over it): a write cut off half way leaves the old content. A
//   replaced file keeps its permission bits, a new one gets 0666 narrowed
//   by the process's umask.
// - A create-only write or upload (WriteMode::CreateOnly, the routes'
//   "create_only") never replaces anything: the complete new file takes its
//   name in a step that the kernel, or the SSH host's link, refuses for an
//   existing entry, so a file made between any test and the write is kept.
//   The refusal is "file exists: " and the relative path, code "exists"
//   (409).
// - Delete and rename refuse the workspace root ("refusing to change the
//   workspace root", code "protected") and act on a symbolic link itself,
//   never on what it points at.
// - Over SSH a test that fails for a transport reason is an error, and a
//   rename never replaces an existing destination; locally the rename
//   refuses one in the kernel (RENAME_NOREPLACE).
//
// The operations block; the handlers run them on the request's worker pool,
// which carries the request's workspace binding along.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

/// The largest text write, counted in encoded bytes.
inline constexpr std::int64_t MAX_WRITE_BYTES = 1048576;
/// The largest upload.
inline constexpr std::int64_t MAX_UPLOAD_BYTES = 52428800;

/// The refusal of a delete or rename of the workspace root itself.
inline constexpr std::string_view ROOT_REFUSAL = "refusing to change the workspace root";

/// Told of every path a successful write changed, workspace-relative with
/// "/" separators. Called on the event loop.
using OnFsChanged = std::function<void(std::string_view path)>;

// --- Results ---------------------------------------------------------------------

/// {"error": message, "code": code}.
[[nodiscard]] boost::json::object write_refusal(std::string_view message, std::string_view code);

/// 200 for "ok" true; else by "code": "protected" and "sandbox" 403,
/// "not_found" 404, "too_large" 413, "exists" and "gone" 409, anything
/// else 400.
[[nodiscard]] int status_for_result(const boost::json::object& result);

// --- Path rules --------------------------------------------------------------------

/// A local path that passed the rules: its resolved form and its
/// workspace-relative form ("." for the root).
struct WritableTarget {
    std::filesystem::path resolved;
    std::string rel;
};

/// The local rules, first refusal wins: the control directory (links
/// followed) "protected path: .plimo" (protected); the sandbox's own
/// refusals (sandbox); ".git" and below "protected path: .git" (protected);
/// a NUL byte "path contains a NUL byte" (bad_request); a component longer
/// than NAME_MAX bytes or a resolved path of PATH_MAX bytes or more "File
/// name too long: " and the relative path (bad_request). Returns the target
/// or the refusal.
struct WritableCheck {
    std::optional<WritableTarget> target;
    boost::json::object refusal; ///< set exactly when `target` is not
};
[[nodiscard]] WritableCheck check_writable(std::string_view path);

/// True for ".git" and what lies below it (exact, case-sensitive).
[[nodiscard]] bool is_git_protected(std::string_view rel) noexcept;

// --- Operations (blocking; in the bound workspace) -----------------------------------

[[nodiscard]] boost::json::object mkdir_path(std::string_view path);
[[nodiscard]] boost::json::object delete_path(std::string_view path, bool recursive = false);
[[nodiscard]] boost::json::object rename_path(std::string_view from_path, std::string_view to_path);

/// Whether a write may replace what is at its path.
enum class WriteMode {
    Replace,
    CreateOnly, ///< an existing entry is refused ("exists") and kept as it is
};

/// Refuses a structured document first, then over MAX_WRITE_BYTES encoded,
/// then by the path rules; throws common::UnknownEncodingError or
/// common::CodecError before anything is written.
[[nodiscard]] boost::json::object write_text_file(std::string_view path, std::string_view content,
                                                  std::string_view encoding = "utf-8", bool create_dirs = true,
                                                  WriteMode mode = WriteMode::Replace);
[[nodiscard]] boost::json::object upload_bytes(std::string_view path, std::string_view data,
                                               WriteMode mode = WriteMode::Replace);

// --- Routes ----------------------------------------------------------------------------

/// The five route handlers. One instance lives as long as the application;
/// it keeps nothing but the callback. Handlers run on the loop and their
/// operation on the request's worker pool; the callback runs on the loop
/// after the operation and before the answer.
class FsWriteHandlers {
public:
    explicit FsWriteHandlers(OnFsChanged on_fs_changed = {});

    asio::awaitable<Response> handle_mkdir(Request& request) const;
    asio::awaitable<Response> handle_delete(Request& request) const;
    asio::awaitable<Response> handle_rename(Request& request) const;
    asio::awaitable<Response> handle_write(Request& request) const;
    asio::awaitable<Response> handle_upload(Request& request) const;

    /// Tells the callback of a successful result's "path", then of each of
    /// its "paths"; refusals announce nothing.
    void notify(const boost::json::object& result) const;

private:
    Response respond(const boost::json::object& result) const;

    OnFsChanged on_fs_changed_;
};

/// Adds POST /api/fs/mkdir, DELETE /api/fs/delete, POST /api/fs/rename,
/// POST /api/fs/write and POST /api/fs/upload, each behind the origin check
/// and run in the workspace the request names (request_workspace_route).
void add_fs_write_routes(App& app, OnFsChanged on_fs_changed);

} // namespace quorv_ai_agent_vyn::web
