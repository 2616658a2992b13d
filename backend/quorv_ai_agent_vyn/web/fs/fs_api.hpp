// The page's read-only view of a workspace's files: one folder at a time for
// the file tree, a preview of one file (text with a language hint, images,
// notebooks, DOCX, XLSX and PPTX), the raw bytes of a file for images and
// downloads, and a quick path search for the composer's "@" suggestions.
//
// Every function works on the workspace bound to the current call
// (mcp_os/core/sandbox.hpp): a local folder, or a folder on an SSH host when the
// binding carries one (then the transport of mcp_os/ssh/ssh_remote.hpp does the
// work, and a master that is down fails with mcp_os::SshNotConnectedError).
// Paths never reach outside the workspace root nor into its control
// directory ".plimo"; local files and folders are opened beneath the root
// (mcp_os::open_workspace_path), never by a checked name.
//
// The functions block on the file system or the host and are safe from any
// thread; the handlers run them on the request's worker pool, which carries
// the request's workspace binding along.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

// --- Shared rules --------------------------------------------------------------

/// Entry names the tree and the search hide unless hidden entries are asked
/// for (exact, case-sensitive, one name at a time).
inline constexpr std::array<std::string_view, 12> IGNORE_NAMES = {
    ".mypy_cache", "dist", ".venv", ".ruff_cache", ".DS_Store", "__pycache__",
    ".git", "venv", ".pytest_cache", "node_modules", "build", ".plimo",
};

/// Whether an entry is left out: "." and ".." always; with `show_hidden`
/// nothing else; without it the IGNORE_NAMES and every name starting with ".".
[[nodiscard]] bool should_hide(std::string_view name, bool show_hidden) noexcept;

/// True for ".plimo/meta" and everything below it (mcp_os::is_meta_rel).
[[nodiscard]] bool is_meta_path(std::string_view rel);

/// A query flag: true exactly for "1", "true" and "yes" (case-sensitive,
/// untrimmed); absent is false.
[[nodiscard]] bool query_flag(const std::optional<std::string>& value) noexcept;

/// The raw route's `download` flag: query_flag of the value trimmed and
/// lower-cased.
[[nodiscard]] bool download_flag(const std::optional<std::string>& value);

/// Why a file operation answers no result; the handlers answer it with its
/// status and {"error": what()}.
enum class FsFailure {
    BadInput, ///< 400: input no path can be made of (a NUL byte, a control character in a download name)
    Refused,  ///< 403: the path rules or the operating system refused
    NotFound, ///< 404
};

class FsApiError : public std::runtime_error {
public:
    FsApiError(FsFailure kind, const std::string& message);
    [[nodiscard]] FsFailure kind() const noexcept { return kind_; }
    [[nodiscard]] int status() const noexcept;

private:
    FsFailure kind_;
};

// --- Tree ------------------------------------------------------------------------

/// One folder's listing: {"path": its relative path ("." for the root),
/// "entries": [{"name", "path", "type": "dir" | "file", "size" (files
/// only)}]}, directories first, then by lower-cased name, ties in the order
/// the folder was read. A path naming a local file lists that file alone
/// (over SSH it is not found). Locally links are followed (a dangling or
/// looping link is a file with the link's own size); over SSH a link is a
/// file with its own size. Throws FsApiError, mcp_os::SshNotConnectedError;
/// other transport failures (mcp_os::SshError) pass through.
[[nodiscard]] boost::json::object list_tree(std::string_view path = ".", bool show_hidden = false);

// --- Preview -----------------------------------------------------------------------

inline constexpr std::array<std::string_view, 8> IMAGE_EXTS = {
    ".jpeg", ".jpg", ".png", ".svg", ".gif", ".webp", ".bmp", ".ico",
};
/// Most bytes of a text file a preview shows (a decimal million).
inline constexpr std::int64_t MAX_TEXT_BYTES = 1000000;
/// Most bytes of a notebook a preview shows.
inline constexpr std::int64_t MAX_NOTEBOOK_BYTES = 52428800;
/// A zero byte among this many first shown bytes makes a file binary.
inline constexpr std::size_t BINARY_TEST_BYTES = 8000;

/// The language hint of an extension (lower case, with its dot);
/// "plaintext" for any other.
[[nodiscard]] std::string_view language_for_ext(std::string_view ext) noexcept;

/// The preview of one file: {"path", "kind": "text", "language", "content",
/// "truncated", "size", "limit"}, {"path", "kind": "image", "mime"},
/// {"path", "kind": "binary", "size"} or an office preview. Images are
/// decided by extension and never read; a text preview reads at most its
/// limit + 1 bytes, over SSH too; an office file over its size limit is not
/// read. Throws FsApiError (a refusal, a folder or missing file),
/// mcp_os::SshNotConnectedError; other failures pass through.
[[nodiscard]] boost::json::object read_file(std::string_view path);

// --- Office previews ---------------------------------------------------------------

/// Largest office file previewed; also the "limit" of every office preview.
inline constexpr std::int64_t MAX_OFFICE_BYTES = 52428800;
/// Most Markdown characters (code points) a DOCX preview shows.
inline constexpr std::int64_t DOCX_PREVIEW_MAX_CHARS = 200000;

enum class OfficeKind { Docx, Xlsx, Pptx };

/// The office kind of an extension (lower case, with its dot; ".xlsm" is a
/// workbook), or none.
[[nodiscard]] std::optional<OfficeKind> office_kind_for_ext(std::string_view ext) noexcept;

/// The preview of an office document's bytes through the document readers
/// (mcp_os/documents/doc_seam.hpp) with the preview caps: DOCX {"path", "kind",
/// "content", "truncated", "size", "limit"[, "note"]}, XLSX {"path", "kind",
/// "sheets", "truncated", "size", "limit", "preview_rows", "preview_cols"[,
/// "note"]}, PPTX {"path", "kind", "slides", "truncated", "size", "limit"[,
/// "note"]}. A `size` over MAX_OFFICE_BYTES (the bytes are then not looked
/// at) and a reader's own failure give the error preview {"path", "kind",
/// "error", "size"}; other failures pass through.
[[nodiscard]] boost::json::object office_preview(OfficeKind kind, std::string_view data, std::string_view rel,
                                                 std::int64_t size);

// --- Raw bytes -----------------------------------------------------------------------

/// The Content-Disposition value of a download of `name`: `attachment;
/// filename="name"` when every byte is an ASCII letter, digit or one of
/// "_.-~", else `attachment; filename*=utf-8''` and the name's bytes
/// percent-encoded (upper-case hex). Throws FsApiError (BadInput) for a name
/// holding a control character (C0, DEL, C1), which no header may carry.
[[nodiscard]] std::string content_disposition(std::string_view name);

/// The answer of GET /api/fs/raw for `path`: the file's bytes with the media
/// type of its name (locally the web shell's file answer of the descriptor
/// opened beneath the root: length, modification time, entity tag, 304,
/// single ranges), with Content-Disposition when `download`; or a JSON error
/// answer (400, 403, 404). mcp_os::SshNotConnectedError passes through, as
/// does any failure the route leaves to the server's 500.
[[nodiscard]] Response raw_file_response(std::string_view path, bool download = false);

/// Headers every answer of the raw route carries, so that a workspace's own
/// HTML or SVG opened from it can neither run scripts with the page's rights
/// nor be sniffed into something that does.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> RAW_GUARD_HEADERS = {{
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "sandbox"},
}};

// --- Path search -----------------------------------------------------------------------

inline constexpr std::int64_t SEARCH_DEFAULT_LIMIT = 40;
inline constexpr std::int64_t SEARCH_MAX_LIMIT = 80;
inline constexpr std::int64_t SEARCH_DEFAULT_VISIT = 5000;
inline constexpr std::int64_t SEARCH_MIN_VISIT = 100;
inline constexpr std::int64_t SEARCH_MAX_VISIT = 20000;

/// Paths of the local workspace root matching `query` (trimmed, lower-cased,
/// leading "@"s dropped), found by a breadth-first walk that examines at most
/// `max_visit` entries (0: 5000; clamped to 100..20000) and enters no new
/// folder once it holds 3 × limit candidates: {"query": as given, "items":
/// the best `limit` (0: 40; clamped to 1..80) of {"name", "path", "type"},
/// "truncated": the entry budget was used up}. Best: the name starts with
/// the text (0), holds it (1), the path starts with it (2), else (3); an
/// empty text scores the depth. Unreadable folders are skipped; a link that
/// leads outside the root (or into the control directory's meta subtree)
/// is offered but not entered. Throws FsApiError (Refused) when an entry's
/// type cannot be read for lack of permission.
[[nodiscard]] boost::json::object search_paths(std::string_view query, bool show_hidden = false,
                                               std::int64_t limit = SEARCH_DEFAULT_LIMIT,
                                               std::int64_t max_visit = SEARCH_DEFAULT_VISIT);

/// The search route's `limit`: a decimal integer with optional surrounding
/// white space and sign (saturating far beyond the clamp); absent, empty or
/// anything else gives SEARCH_DEFAULT_LIMIT.
[[nodiscard]] std::int64_t parse_limit(const std::optional<std::string>& value);

// --- Handlers ---------------------------------------------------------------------------

/// GET /api/fs/tree (`path`, `show_hidden`), /api/fs/file (`path`),
/// /api/fs/raw (`path`, `download`) and /api/fs/search (`q`, `show_hidden`,
/// `limit`). Each runs its function on the request's worker pool under the
/// workspace bound to the calling coroutine and answers JSON errors as
/// FsApiError says; a master that is down answers 409 {"error", "ssh_master":
/// false}.
asio::awaitable<Response> handle_tree(Request& request);
asio::awaitable<Response> handle_file(Request& request);
asio::awaitable<Response> handle_raw(Request& request);
asio::awaitable<Response> handle_search(Request& request);

/// GET /api/fs/git (`force`): the git overlay of the workspace
/// (git_status::collect_git_overlay, cached unless `force`); for an SSH
/// workspace {"ok": false, "git_available": false, "roots": [], "files": {},
/// "dirs": {}} without any git run; any failure that same answer with its
/// text under "error". Always status 200.
asio::awaitable<Response> handle_git(Request& request);

/// GET /api/fs/diff (`path`, untrimmed): git_status::file_line_diff of the
/// path; 400 {"error": "path required"} when it is absent or empty, 403 with
/// the refusal's text for a path outside the workspace or in its control
/// directory, and for any other failure 200 {"ok": false, "path" (as
/// received), "has_diff": false, "added": [], "deleted": [], "error"}.
asio::awaitable<Response> handle_diff(Request& request);

/// Adds the six routes to `app`, each run in the workspace its request's
/// `workspace_id` names (request_workspace_route): GET /api/fs/tree,
/// /api/fs/file, /api/fs/search, /api/fs/git and /api/fs/diff behind the
/// launch token in its header;
/// GET /api/fs/raw with the token in the header or the `token` query
/// parameter, since an image element or a download link cannot send a
/// header.
void add_fs_routes(App& app);

} // namespace quorv_ai_agent_vyn::web
