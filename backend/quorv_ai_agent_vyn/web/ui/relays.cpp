#include "quorv_ai_agent_vyn/web/ui/relays.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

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

std::chrono::steady_clock::duration terminal_output_wait(std::chrono::steady_clock::time_point last_send,
                                                         std::chrono::steady_clock::time_point now)
{
    const auto since = now - last_send;
    if (since < std::chrono::steady_clock::duration::zero() || since >= TERMINAL_OUTPUT_GATHER)
        return std::chrono::steady_clock::duration::zero();
    return TERMINAL_OUTPUT_GATHER - since;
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

// What a terminal's notices wait in until the loop takes them: output
// chunks, merged into as few "terminal_out" messages as the size limit
// allows, and ready status/list messages, which keep their place after the
// output that came before them.
class PendingNotices {
public:
    struct Item {
        std::string data;                    // output bytes; unused by a message
        std::size_t skip = 0;                // bytes of `data` already dropped
        std::uint64_t seq = 0;               // the chunk's sequence number
        std::optional<json::object> message;  // a status or list message
    };

    // Everything one terminal has waiting for one workspace's viewers.
    struct Batch {
        std::string target;
        boost::asio::any_io_executor executor;
        std::deque<Item> items;
        std::size_t output_bytes = 0;
    };

    /// Appends to the batch of (`target`, `session_id`). When the batch is
    /// new, i.e. no flush is waiting for it and the caller must start one:
    /// how long that flush waits (terminal_output_wait for output, nothing
    /// for a message); otherwise none.
    std::optional<std::chrono::steady_clock::duration> add(const std::string& target, const std::string& session_id,
                                                            const boost::asio::any_io_executor& executor, Item item)
    {
        std::lock_guard guard(mutex_);
        const std::string key = key_of(target, session_id);
        auto [it, fresh] = batches_.try_emplace(key);
        Batch& batch = it->second;
        if (fresh) {
            batch.target = target;
            batch.executor = executor;
        }
        const bool output = !item.message;
        if (output) batch.output_bytes += item.data.size();
        batch.items.push_back(std::move(item));
        if (output) drop_oldest_output(batch);
        if (!fresh) return std::nullopt;
        const auto last = last_send_.find(key);
        if (!output || last == last_send_.end()) return std::chrono::steady_clock::duration::zero();
        return terminal_output_wait(last->second, std::chrono::steady_clock::now());
    }

    /// Takes the batch of (`target`, `session_id`); the next notice for it
    /// starts a new one.
    std::optional<Batch> take(const std::string& key)
    {
        std::lock_guard guard(mutex_);
        auto it = batches_.find(key);
        if (it == batches_.end()) return std::nullopt;
        Batch batch = std::move(it->second);
        batches_.erase(it);
        const auto now = std::chrono::steady_clock::now();
        // Times older than the window decide nothing any more.
        if (last_send_.size() > 64)
            std::erase_if(last_send_, [&](const auto& kv) { return now - kv.second >= TERMINAL_OUTPUT_GATHER; });
        last_send_[key] = now;
        return batch;
    }

    static std::string key_of(const std::string& target, const std::string& session_id)
    {
        std::string key = target;
        key.push_back('\0');
        key += session_id;
        return key;
    }

private:
    // A terminal that writes faster than its viewers can be sent to holds at
    // most this much unsent output: the oldest bytes go first. Nothing is
    // lost for good, as the terminal's own scrollback ring still has them
    // for a tab that reconnects; status and list messages are never dropped.
    static void drop_oldest_output(Batch& batch)
    {
        auto it = batch.items.begin();
        while (batch.output_bytes > TERMINAL_PENDING_OUTPUT_BYTES && it != batch.items.end()) {
            if (it->message) {
                ++it;
                continue;
            }
            const std::size_t left = it->data.size() - it->skip;
            const std::size_t excess = batch.output_bytes - TERMINAL_PENDING_OUTPUT_BYTES;
            if (left <= excess) {
                batch.output_bytes -= left;
                it = batch.items.erase(it);
            } else {
                it->skip += excess;
                batch.output_bytes -= excess;
            }
        }
    }

    std::mutex mutex_;
    std::map<std::string, Batch> batches_;
    std::map<std::string, std::chrono::steady_clock::time_point> last_send_;
};

class PtyChangeRelay {
public:
    PtyChangeRelay(std::weak_ptr<control::WorkspaceHub> hub, std::weak_ptr<UiHub> ui_hub,
                   mcp_os::PtySessionManager& manager)
        : hub_(std::move(hub)), ui_hub_(std::move(ui_hub)), manager_(manager),
          pending_(std::make_shared<PendingNotices>())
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

        // Output is only queued here: the reporting thread may produce chunks
        // far faster than the loop can hand each to the tabs, so one flush
        // on the loop sends whatever has gathered by the time it runs.
        if (reason == "output" && data && !data->empty()) {
            queue(target, session_id, executor, PendingNotices::Item{.data = std::string(*data), .seq = seq});
            return;
        }

        json::object status = session_status_payload(manager_, session_id, reason);
        if (reason == "dismissed" && !status.contains("dismissed")) {
            status["dismissed"] = true;
            status["reason"] = "dismissed";
        }
        const json::value* tag = status.if_contains("workspace_id");
        if (!tag || !tag->is_string() || tag->as_string().empty()) status["workspace_id"] = target;
        std::optional<json::object> list;
        if (reason == "created" || reason == "exited" || reason == "killed" || reason == "dismissed")
            list = terminal_list_payload(manager_, target, enabled_root_of(target));
        // Behind the output queued before it, so a tab never sees a
        // terminal end before its last words.
        queue(target, session_id, executor, PendingNotices::Item{.message = std::move(status)});
        if (list) queue(target, session_id, executor, PendingNotices::Item{.message = std::move(*list)});
    }

private:
    void queue(const std::string& target, const std::string& session_id, const boost::asio::any_io_executor& executor,
               PendingNotices::Item item) const
    {
        const auto wait = pending_->add(target, session_id, executor, std::move(item));
        if (!wait) return;
        std::string key = PendingNotices::key_of(target, session_id);
        try {
            auto run = [pending = pending_, hub = hub_, key, session_id]() { flush(*pending, hub, key, session_id); };
            if (*wait <= std::chrono::steady_clock::duration::zero()) {
                boost::asio::post(executor, std::move(run));
            } else {
                auto timer = std::make_shared<boost::asio::steady_timer>(executor, *wait);
                // Cancelled only when the loop stops; the batch is sent all the same.
                timer->async_wait([timer, run = std::move(run)](const boost::system::error_code&) { run(); });
            }
        } catch (...) {
            // No loop to take it: nothing waits for this batch any more.
            (void)pending_->take(key);
        }
    }

    // On the loop: sends one terminal's batch in order, its output runs cut
    // into messages of at most TERMINAL_OUT_MESSAGE_BYTES bytes, each carrying the
    // sequence number of the newest chunk it holds.
    static void flush(PendingNotices& pending, const std::weak_ptr<control::WorkspaceHub>& weak_hub,
                      const std::string& key, const std::string& session_id) noexcept
    {
        try {
            std::optional<PendingNotices::Batch> batch = pending.take(key);
            const auto hub = weak_hub.lock();
            if (!batch || !hub) return;
            std::string run;
            std::uint64_t run_seq = 0;
            auto send_run = [&] {
                if (run.empty()) return;
                json::object out;
                out.reserve(5);
                out.emplace("type", "terminal_out");
                out.emplace("session_id", session_id);
                out.emplace("seq", run_seq);
                out.emplace("workspace_id", batch->target);
                out.emplace("data_b64", common::base64_encode(run));
                hub->emit_to_workspace_viewers_threadsafe(batch->target, std::move(out), batch->executor);
                run.clear();
            };
            for (PendingNotices::Item& item : batch->items) {
                if (item.message) {
                    send_run();
                    hub->emit_to_workspace_viewers_threadsafe(batch->target, std::move(*item.message),
                                                              batch->executor);
                    continue;
                }
                std::string_view rest = std::string_view(item.data).substr(item.skip);
                while (!rest.empty()) {
                    const std::size_t n = std::min(rest.size(), TERMINAL_OUT_MESSAGE_BYTES - run.size());
                    run.append(rest.substr(0, n));
                    run_seq = item.seq;
                    rest.remove_prefix(n);
                    if (run.size() == TERMINAL_OUT_MESSAGE_BYTES) send_run();
                }
            }
            send_run();
        } catch (...) {
            // What could not be built is lost; the terminal's scrollback
            // still holds its output.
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
    std::shared_ptr<PendingNotices> pending_;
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
