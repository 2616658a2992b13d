// Whole-file replacement for the file tools and the document writers.
//
// Every writer stores the way the Write and Edit tools do: a temporary file
// beside the target (named "." + the target's name + "." + random + ".tmp",
// created exclusively and owner-only), the data synced, the replaced file's
// mode kept, one rename, the folder synced; on failure the temporary file is
// removed and the first error passed on (common::FileError). A document
// writer reads and stores its document beneath the workspace root by
// descriptor (open_workspace_path, open_workspace_dir), never by a checked
// name, so a folder swapped for a link between the check and the save is
// refused rather than followed.
//
// Blocking; any thread (a tool call's worker, the call's workspace bound).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_memory.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Replaces `path` with exactly `data`, creating its missing folders.
void atomic_write_bytes(const std::filesystem::path& path, std::string_view data);

/// The whole content of the workspace file `path` (resolved or relative to
/// the root), opened beneath the root. With `hold`, twice the file's size
/// is first reserved of the process's document memory into it (the file
/// and the package an edit makes of it), waiting until it fits. Throws
/// PathSandboxError or common::FileError.
[[nodiscard]] std::string read_workspace_document(const std::filesystem::path& path, DocMemoryHold* hold = nullptr);

/// Stores `data` as the workspace file `path`: its folder opened beneath
/// the root (no link followed), the bytes stored through it. The
/// temporaries that saves of the same file killed before their rename left
/// there (the writers' own name for it, this user's, older than this
/// process) go first. Throws PathSandboxError or common::FileError; the
/// file is then untouched.
void save_workspace_document(const std::filesystem::path& path, std::string_view data);
/// The same, the bytes given as pieces stored in their order (a package
/// whose untouched members are spans of the bytes it was read from).
void save_workspace_document(const std::filesystem::path& path, const std::vector<std::string_view>& pieces);

/// Clears, beneath the workspace `root`, what the saves of earlier runs of
/// the backend left when they were killed mid-save: each such save is
/// recorded in the backend's state folder ("saves-under-way") until it
/// ends, and for each record whose file lies beneath `root` the temporaries
/// that save_workspace_document would clear are removed, then the record.
/// Records of other workspaces stay for their own start. Best effort,
/// blocking; for the start of a workspace.
void remove_unfinished_saves(const std::filesystem::path& root);

} // namespace quorv_ai_agent_vyn::mcp_os
