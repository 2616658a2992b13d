// The environment snapshot that the EnvInfo tool hands to the agent: where
// the workspace root is, which shell tool and shell to use, the operating
// system and distribution, package managers, the git state of the root, tool
// versions, a virtual environment in the root, the web port the environment
// names, free disk space and the time.
//
// Gathering starts a few short programs (each limited to 2 seconds), so the
// last snapshot is kept for 30 seconds per workspace root; a call that finds
// it refreshes only the free disk space, the two web-port keys and the time.
//
// Thread-safety: every function may be called from any thread; the one cache
// slot has its own lock, which is never held while programs run. Like every
// spawn, these read the process environment, which nobody may write at the
// same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/system/program_path.hpp"

namespace quorv_ai_agent_vyn::common {
class Clock;
}

namespace quorv_ai_agent_vyn::mcp_os {

/// The PATH search the snapshot's probes use (common/system/program_path.hpp).
using common::which;

/// Where a snapshot's facts come from; the defaults are the real host.
struct EnvInfoSources {
    /// Read for the cache's age and for the snapshot's "time".
    common::Clock* clock = nullptr; ///< null: the system clock
    std::filesystem::path os_release = "/etc/os-release";
};

/// The snapshot for the active workspace root (workspace_root()), as an
/// object of 17 keys in a fixed order. A full gathering fails only on
/// errors nothing here foresees (access denied while looking for a virtual
/// environment); the cache then keeps what it held.
[[nodiscard]] boost::json::object gather_env_info(const EnvInfoSources& sources = {});

} // namespace quorv_ai_agent_vyn::mcp_os
