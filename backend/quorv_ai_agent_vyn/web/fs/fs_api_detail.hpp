// What the parts of the file API share: resolving a request's path against
// the bound workspace, with the refusals turned into FsApiError.
#pragma once

#include <filesystem>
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


} // namespace quorv_ai_agent_vyn::web::detail
