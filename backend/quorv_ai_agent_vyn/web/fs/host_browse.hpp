// The host folder picker of the add-workspace dialog: list the subfolders
// of any folder of this machine, complete a typed folder path, and create
// one new folder under a listed one.
//
// These work on the host's file system outside every workspace: no binding
// and no path sandbox apply. The listing and completion change nothing on
// disk; creation is confined by its own rules (an existing, listable parent,
// one plain visible name, a result directly inside the parent).
//
// The functions block on the file system and are safe from any thread; the
// routes run them on the worker pool, so a huge folder or a hung mount never
// stalls the event loop.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace quorv_ai_agent_vyn::web {

/// Most items in a completion answer (root-like input is not limited).
inline constexpr std::size_t SUGGEST_LIMIT = 12;
/// Longest new folder name, in code points.
inline constexpr std::size_t MAX_FOLDER_NAME_CHARS = 128;

enum class BrowseFailure {
    NotFound,         ///< 404
    NotADirectory,    ///< 400
    PermissionDenied, ///< 403
    InvalidPath,      ///< 400
    AlreadyExists,    ///< 409 (a new folder's name taken by a non-folder)
    Other,            ///< 400: any other file-system failure
};

/// A failure of the picker's operations; what() is the answer's "error"
/// text.
class HostBrowseError : public std::runtime_error {
public:
    HostBrowseError(BrowseFailure kind, const std::string& message);
    BrowseFailure kind() const noexcept { return kind_; }
    /// The HTTP status this failure answers with.
    int status() const noexcept;

private:
    BrowseFailure kind_;
};

/// The folder listing of `path` (trimmed; "~" and "~user" expanded; relative
/// to the working directory; empty: the start folder): {"path", "parent",
/// "home", "entries", "has_plimo", "roots"}. Entries are the visible
/// subfolders (links followed, shown with their target's real path), sorted
/// by their Unicode lower-case names. Throws HostBrowseError; a "~name"
/// without such an account and a path that meets a link loop are NotFound
/// "not found: " with the path as typed.
boost::json::object browse_dirs(std::string_view path = {});

/// Completions for a partly typed path: {"items", "roots", "exists",
/// "is_dir"}. Root-like text ("", "/", "\", "C:", "C:/") lists that folder
/// whole; other text lists the siblings in its parent folder whose lower-case
/// names begin with the lower-case last component, at most SUGGEST_LIMIT.
/// Throws HostBrowseError.
boost::json::object suggest_dirs(std::string_view path = {});

/// Creates the folder `name` directly in the folder `parent` (read as
/// browse_dirs reads a path), or finds it there: the new folder's listing
/// plus "created" and "name" (trimmed). Throws HostBrowseError: the parent's
/// listing failures first, then the name rules, then AlreadyExists for a
/// name taken by a non-folder. Two calls for one new name, whatever their
/// timing, give one "created" true and one false.
boost::json::object mkdir_host_dir(std::string_view parent, std::string_view name);

/// Adds GET /api/os/browse, GET /api/os/browse/suggest and
/// POST /api/os/mkdir (origin check first) to `app`, all behind the launch
/// token. The file-system work runs on the request's worker pool.
void add_host_browse_routes(App& app);

} // namespace quorv_ai_agent_vyn::web
