#include "quorv_ai_agent_vyn/web/relays.hpp"

#include <utility>

#include "quorv_ai_agent_vyn/control/workspace_manager.hpp"

namespace quorv_ai_agent_vyn::web {

std::function<void(std::string_view path)> fs_changed_relay(std::shared_ptr<control::WorkspaceHub> hub,
                                                            FsChangeNotify notify)
{
    if (!notify) notify = [](control::ChatController& session, std::string_view path) {
        session.notify_fs_changed(path);
    };
    return [hub = std::move(hub), notify = std::move(notify)](std::string_view path) {
        // A copy: a session's notice may not change the map, but nothing
        // here should depend on that.
        const auto sessions = hub->sessions();
        for (const auto& [id, session] : sessions) {
            if (!session) continue;
            try {
                notify(*session, path);
            } catch (...) {
                // One session's failure is its own; the others still hear.
            }
        }
    };
}

} // namespace quorv_ai_agent_vyn::web
