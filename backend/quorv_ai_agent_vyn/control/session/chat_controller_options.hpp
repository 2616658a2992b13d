// What the workspace hub builds a chat session (chat_controller.hpp) from.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "quorv_ai_agent_vyn/common/forward.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store_interface.hpp"

namespace quorv_ai_agent_vyn::common {
class Clock;
} // namespace quorv_ai_agent_vyn::common

namespace quorv_ai_agent_vyn::control {

class SharedTunnel;

/// What the hub builds a session from. Aggregate: name the fields.
struct ChatControllerOptions {
    /// The router origin; used only when the session has neither a shared
    /// tunnel nor a root.
    std::string router_url;
    /// The signed-in user's tunnel; null while signed out (local mode).
    std::shared_ptr<SharedTunnel> shared;
    /// The workspace folder (the stub folder of an SSH workspace).
    std::optional<std::filesystem::path> root;
    std::string workspace_registry_id;
    /// Given for SSH workspaces; else a local store is made on first use.
    MetaStorePtr meta_store;
    /// The event loop, the worker pool and the clock the session runs on.
    boost::asio::any_io_executor executor;
    common::WorkerPool* pool = nullptr;
    common::Clock* clock = nullptr;
    /// The folder of the kept records of passes over giant local transcripts
    /// (the backend's cache); unset: every first paint reads the whole file.
    std::optional<std::filesystem::path> scan_record_dir;
};

} // namespace quorv_ai_agent_vyn::control
