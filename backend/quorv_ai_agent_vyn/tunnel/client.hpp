// The tunnel client. For now only the names of the two state files it keeps
// in the registry directory (the machine state directory), which the
// diagnostics command reads; the client itself comes later.
//
// "router-affinity.json": one JSON object (indent 2, ASCII only) with
//   "host" (router host, "" when none), "port" (number or null),
//   "saved_at" (UTC ISO time with "+00:00") and "cookies" (name -> value,
//   only the affinity cookie).
// "tunnel-tasks.json": one JSON object with "task_ids", the sorted list of
//   task ids registered on the tunnel.
// Both are written only while PLIMO_PERSIST_TUNNEL_TASKS is on, each time
// replaced whole through a temporary file and a rename.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorv_ai_agent_vyn::tunnel {

inline constexpr std::string_view REGISTERED_TASKS_FILE = "tunnel-tasks.json";
inline constexpr std::string_view AFFINITY_COOKIE_FILE = "router-affinity.json";
inline constexpr std::string_view AFFINITY_COOKIE_NAME = "vyn-mcp-router-affinity";

/// `registry_dir` joined with the task list's file name; creates nothing.
[[nodiscard]] std::filesystem::path registered_tasks_path(const std::filesystem::path& registry_dir);

/// `registry_dir` joined with the affinity cookie file's name; creates nothing.
[[nodiscard]] std::filesystem::path affinity_cookie_path(const std::filesystem::path& registry_dir);

} // namespace quorv_ai_agent_vyn::tunnel
