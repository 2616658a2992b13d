#include "quorv_ai_agent_vyn/web/relays.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/ids.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {

namespace json = boost::json;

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

namespace {

json::value optional_int(const std::optional<int>& v)
{
    return v ? json::value(*v) : json::value(nullptr);
}

// The UI's focused root, else the active root; empty when neither gives a
// folder or a lookup fails (a best-effort default, never an error).
std::string focused_or_active_root() noexcept
{
    try {
        if (auto focused = mcp_os::get_focused_workspace_root(); focused && !focused->empty())
            return focused->string();
        return mcp_os::workspace_root().string();
    } catch (...) {
        return {};
    }
}

// The root of an enabled registry row as text; empty for none or on a
// failed lookup.
std::string enabled_root_of(const std::string& workspace_id) noexcept
{
    try {
        auto path = control::WorkspaceHub::path_for_workspace(workspace_id);
        return path ? path->string() : std::string();
    } catch (...) {
        return {};
    }
}

class PtyChangeRelay {
public:
    PtyChangeRelay(std::weak_ptr<control::WorkspaceHub> hub, std::weak_ptr<UiHub> ui_hub,
                   mcp_os::PtySessionManager& manager)
        : hub_(std::move(hub)), ui_hub_(std::move(ui_hub)), manager_(manager)
    {
    }

    void operator()(const std::string& session_id, const std::string& reason, std::optional<std::string_view> data,
                    const std::string& workspace_id) const
    {
        const auto hub = hub_.lock();
        const auto ui_hub = ui_hub_.lock();
        if (!hub || !ui_hub) return;

        const mcp_os::PtySessionPtr session = manager_.get(session_id);
        std::string target;
        std::uint64_t seq = 0;
        if (session) {
            // The tag may be rewritten on the loop at any time, so it is read
            // under the session's lock; the sequence number with it, in the
            // same short hold.
            std::lock_guard guard(session->lock_);
            target = session->workspace_id;
            seq = session->seq;
        }
        if (target.empty()) target = common::strip(workspace_id);
        if (target.empty() && session) target = claim_by_folder(*hub, *session);
        if (target.empty() && reason == "dismissed") target = hub->focused_id();
        if (target.empty()) return;

        common::EventLoop* loop = ui_hub->loop();
        if (!loop) return;
        const auto executor = loop->executor();

        if (reason == "output" && data && !data->empty()) {
            json::object out;
            out.reserve(5);
            out.emplace("type", "terminal_out");
            out.emplace("session_id", session_id);
            out.emplace("seq", seq);
            out.emplace("workspace_id", target);
            out.emplace("data_b64", common::base64_encode(*data));
            hub->emit_to_workspace_viewers_threadsafe(target, std::move(out), executor);
            return;
        }

        json::object status = session_status_payload(manager_, session_id, reason);
        if (reason == "dismissed" && !status.contains("dismissed")) {
            status["dismissed"] = true;
            status["reason"] = "dismissed";
        }
        const json::value* tag = status.if_contains("workspace_id");
        if (!tag || !tag->is_string() || tag->as_string().empty()) status["workspace_id"] = target;
        hub->emit_to_workspace_viewers_threadsafe(target, std::move(status), executor);

        if (reason == "created" || reason == "exited" || reason == "killed" || reason == "dismissed") {
            json::object list = terminal_list_payload(manager_, target, enabled_root_of(target));
            hub->emit_to_workspace_viewers_threadsafe(target, std::move(list), executor);
        }
    }

private:
    // An untagged session whose folder lies in the focused root belongs to
    // the focused workspace, and keeps that tag from now on. Empty when it
    // does not, or when anything in the match fails.
    static std::string claim_by_folder(control::WorkspaceHub& hub, mcp_os::PtySession& session) noexcept
    {
        try {
            const std::string root = focused_or_active_root();
            const std::string focused = hub.focused_id();
            if (root.empty() || session.cwd.empty() || focused.empty()) return {};
            if (!mcp_os::cwd_in_root(session.cwd, root)) return {};
            std::lock_guard guard(session.lock_);
            // Someone may have tagged it since it was read: that tag stands.
            if (session.workspace_id.empty()) session.workspace_id = focused;
            return session.workspace_id;
        } catch (...) {
            return {};
        }
    }

    std::weak_ptr<control::WorkspaceHub> hub_;
    std::weak_ptr<UiHub> ui_hub_;
    mcp_os::PtySessionManager& manager_;
};

} // namespace

json::object session_status_payload(mcp_os::PtySessionManager& manager, std::string_view session_id,
                                    std::string_view reason)
{
    const mcp_os::PtySessionPtr s = manager.get(session_id);
    if (!s) {
        return json::object{{"type", "terminal_status"},
                            {"session_id", session_id},
                            {"running", false},
                            {"reason", reason.empty() ? std::string_view("dismissed") : reason},
                            {"dismissed", true}};
    }
    json::object out;
    out.reserve(11);
    out.emplace("type", "terminal_status");
    {
        std::lock_guard guard(s->lock_);
        out.emplace("session_id", s->session_id);
        out.emplace("running", s->running);
        out.emplace("title", s->title);
        out.emplace("pid", optional_int(s->pid));
        out.emplace("exit_code", optional_int(s->exit_code));
        out.emplace("seq", s->seq);
        out.emplace("cols", s->cols);
        out.emplace("rows", s->rows);
        out.emplace("workspace_id", s->workspace_id);
    }
    out.emplace("reason", reason);
    return out;
}

json::object terminal_list_payload(mcp_os::PtySessionManager& manager, std::string_view workspace_id,
                                   std::string_view workspace_root)
{
    const std::string root = workspace_root.empty() ? focused_or_active_root() : std::string(workspace_root);
    json::object snapshot = manager.snapshot_for_ui(workspace_id, root);
    json::object out;
    out.reserve(4);
    out.emplace("type", "terminal_list");
    out.emplace("sessions", std::move(snapshot["sessions"]));
    out.emplace("scrollback_b64", std::move(snapshot["scrollback_b64"]));
    out.emplace("workspace_id", workspace_id);
    return out;
}

mcp_os::OnChangeFn pty_change_relay(std::weak_ptr<control::WorkspaceHub> hub, std::weak_ptr<UiHub> ui_hub,
                                    mcp_os::PtySessionManager& manager)
{
    return PtyChangeRelay(std::move(hub), std::move(ui_hub), manager);
}

} // namespace quorv_ai_agent_vyn::web
