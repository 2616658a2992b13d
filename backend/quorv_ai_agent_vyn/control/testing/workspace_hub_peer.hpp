// Test-only: reaches the workspace hub's fields that only its later steps
// (session start, tab authentication, the tunnel open) set, and holds a
// workspace's construction as a start in progress would.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

namespace quorv_ai_agent_vyn::control {

struct WorkspaceHubTestPeer {
    WorkspaceHub& h;

    void add_session(const std::string& id, std::shared_ptr<ChatController> s) { h.sessions_.emplace_back(id, s); }
    void set_started(bool started) { h.started_ = started; }
    void add_pool_entry(const std::string& key) { h.pool_[key] = TunnelPoolEntry{.key = key, .router_url = "x"}; }
    /// Takes the construction lock of a workspace (loop only); the returned
    /// guard keeps every construction of that workspace waiting.
    boost::asio::awaitable<common::AsyncMutex::Guard> hold_construction(std::string id)
    {
        auto& slot = h.constructions_[id];
        if (!slot) slot = std::make_shared<WorkspaceHub::Construction>();
        auto construction = slot;
        ++construction->users;  // never given back: the slot stays for the test's hub
        co_return co_await construction->mutex.lock();
    }
};

} // namespace quorv_ai_agent_vyn::control
