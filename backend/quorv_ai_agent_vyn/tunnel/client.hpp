// The tunnel client: the names of the two state files it keeps in the
// registry directory (the machine state directory), which the diagnostics
// command reads, and the two errors its users raise and catch.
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

#include <boost/json/object.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::tunnel {

inline constexpr std::string_view REGISTERED_TASKS_FILE = "tunnel-tasks.json";
inline constexpr std::string_view AFFINITY_COOKIE_FILE = "router-affinity.json";
inline constexpr std::string_view AFFINITY_COOKIE_NAME = "vyn-mcp-router-affinity";

/// `registry_dir` joined with the task list's file name; creates nothing.
[[nodiscard]] std::filesystem::path registered_tasks_path(const std::filesystem::path& registry_dir);

/// `registry_dir` joined with the affinity cookie file's name; creates nothing.
[[nodiscard]] std::filesystem::path affinity_cookie_path(const std::filesystem::path& registry_dir);

/// The router answered a control request, or ended a task's event stream,
/// with an error; also a control request that timed out or lost its
/// connection. `error` is the router's error object as given; the message is
/// its "message" member when that is usable (not null, false, 0, "", [] or
/// {}), otherwise the compact JSON text of the whole object.
class RouterControlError : public std::runtime_error {
public:
    explicit RouterControlError(boost::json::object error);

    [[nodiscard]] const boost::json::object& error() const noexcept { return error_; }

private:
    boost::json::object error_;
};

/// Another client took the task: its watch ends instead of reconnecting.
class TaskEvictedError : public std::runtime_error {
public:
    explicit TaskEvictedError(std::string task_id);

    [[nodiscard]] const std::string& task_id() const noexcept { return task_id_; }

private:
    std::string task_id_;
};

} // namespace quorv_ai_agent_vyn::tunnel
