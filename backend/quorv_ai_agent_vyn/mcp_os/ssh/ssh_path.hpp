// Path arithmetic for files on an SSH host.
//
// Remote paths are POSIX text. They are never resolved against this machine's
// file system nor by asking the host: these functions are the only place that
// normalizes, joins and tests containment of remote paths, by text alone.
// Symbolic links on the host are therefore not followed, and a leading "~" is
// an ordinary name.
//
// All functions are pure, accept any bytes without failing and are safe to
// call from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// The one canonical absolute form of a remote path: white space (Unicode's,
/// common::is_space) is trimmed at both ends, empty and "."
/// segments are dropped, ".." removes the previous segment (and stops at the
/// root), and a relative path is read from "/". The result always begins with
/// "/" and ends with "/" only when it is the root. An empty or blank path is
/// the root.
[[nodiscard]] std::string remote_normpath(std::string_view path);

/// `rel` under `root`, normalized. An empty `rel` gives the normalized root;
/// a `rel` that begins with "/" replaces the root. The result is not confined
/// to the root (".." may climb out of it): decide containment with
/// remote_relpath on the result.
[[nodiscard]] std::string remote_join(std::string_view root, std::string_view rel);

/// `path` relative to `root`, both normalized first: the empty string when
/// they are the same, the rest after "<root>/" when `path` lies below `root`
/// (whole segments: /srv/application is not below /srv/app), nullopt
/// otherwise. Every path lies below "/".
[[nodiscard]] std::optional<std::string> remote_relpath(std::string_view path,
                                                        std::string_view root);

// --- Paths of an SSH workspace ---------------------------------------------------

/// A tool or UI path refused on an SSH workspace: "empty path", "path
/// outside workspace: <path as given>" or "protected path: <relative path>".
class RemotePathError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// The absolute remote path that `path` (relative to the root, or absolute)
/// names inside the remote root, decided on the text alone: links on the
/// host are not followed, so tools resolve paths without a round trip. The
/// control directory directly in the root is refused, except its meta
/// subtree with MetaRead::Allow. Throws RemotePathError.
[[nodiscard]] std::string resolve_remote_path(std::string_view remote_root, std::string_view path,
                                              MetaRead meta = MetaRead::Refuse);

/// True when resolve_remote_path (with MetaRead::Refuse) refuses `path` for
/// any reason.
[[nodiscard]] bool is_remote_meta_protected(std::string_view remote_root, std::string_view path);

} // namespace quorv_ai_agent_vyn::mcp_os
