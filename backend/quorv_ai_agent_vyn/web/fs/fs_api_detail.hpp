// What the parts of the file API share: resolving a request's path against
// the bound workspace, with the refusals turned into FsApiError.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::web::detail {

/// A local path checked by the sandbox: its resolved form and its form
/// relative to the root ("/"-separated; empty for the root itself).
struct LocalTarget {
    std::filesystem::path resolved;
    std::string rel;
};

/// mcp_os::resolve_workspace_path of `path`: a refusal is FsApiError
/// Refused with the sandbox's text, a NUL byte BadInput, a link loop or a
/// name too long for the system NotFound (the path names nothing).
[[nodiscard]] LocalTarget resolve_local(std::string_view path);

/// mcp_os::resolve_remote_path of `path` under `root`: a refusal is
/// FsApiError Refused with its text.
[[nodiscard]] std::string resolve_remote(std::string_view root, std::string_view path);

/// Opens the folder `rel` below the directory descriptor `at` (following
/// links) and calls `on_entry` with the open folder's descriptor and each
/// entry but "." and "..", in the order the system gives them. Returns 0,
/// or the errno of a failed open or read (entries already seen stay seen).
int read_folder(int at, const char* rel, const std::function<void(int dir, const dirent& entry)>& on_entry);

} // namespace quorv_ai_agent_vyn::web::detail
