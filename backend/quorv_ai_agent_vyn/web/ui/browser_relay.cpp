#include "quorv_ai_agent_vyn/web/ui/browser_relay.hpp"

#include <algorithm>
#include <chrono>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

double monotonic_seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<UiSink> connected_sink(const BrowserRelay::Entry& entry)
{
    auto sink = entry.sink.lock();
    if (!sink || !sink->is_connected()) return nullptr;
    return sink;
}

} // namespace

BrowserRelay::BrowserRelay(asio::any_io_executor executor, std::shared_ptr<mcp_os::browser::BrowserPool> pool)
    : executor_(std::move(executor)), pool_(std::move(pool))
{
}

BrowserRelay::~BrowserRelay() = default;

mcp_os::browser::OnFrameFn BrowserRelay::frame_callback()
{
    return [weak = weak_from_this()](std::string wid, std::string url, std::string frame, int vw,
                                     int vh) -> asio::awaitable<void> {
        if (auto self = weak.lock()) self->on_browser_frame(wid, std::move(url), std::move(frame), vw, vh);
        co_return;
    };
}

mcp_os::browser::OnStatusFn BrowserRelay::status_callback()
{
    return [weak = weak_from_this()](std::string wid, std::string status, std::string message) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->on_browser_status(std::move(wid), std::move(status), std::move(message));
    };
}

void BrowserRelay::on_browser_frame(std::string_view workspace_id, std::string url, std::string frame_b64, int vw,
                                    int vh)
{
    const std::string wid = common::strip(workspace_id);
    json::object msg{{"type", "browser_state"}, {"workspace_id", wid},     {"url", url},
                     {"frame_b64", frame_b64},  {"viewport_w", vw},        {"viewport_h", vh},
                     {"pending_at", monotonic_seconds_now()}};
    last_[wid] = BrowserLastFrame{std::move(url), std::move(frame_b64), vw, vh};
    auto it = subs_.find(wid);
    if (it == subs_.end() || it->second.empty()) return;
    auto text = std::make_shared<const std::string>(json_body(json::value(std::move(msg))));
    auto written = std::make_shared<const WrittenMessage>(
        WrittenMessage{.text = text, .type = "browser_state", .code_points = common::cp_len(*text), .supersedes = wid});
    const Subscribers snapshot = it->second;
    for (const auto& [sink_id, entry] : snapshot) {
        entry->pending = written;
        if (entry->sending) continue;
        entry->sending = true;
        tasks_.spawn(executor_, flush_browser_frame(wid, sink_id), "browser frame flush");
    }
}

asio::awaitable<void> BrowserRelay::flush_browser_frame(std::string workspace_id, std::string sink_id)
{
    auto self = shared_from_this();
    const EntryPtr found = entry(workspace_id, sink_id);
    if (!found) co_return;
    struct Reset {
        Entry& e;
        ~Reset() { e.sending = false; }
    } reset{*found};
    for (;;) {
        auto frame = std::exchange(found->pending, nullptr);
        if (!frame) break;
        auto sink = connected_sink(*found);
        if (!sink) {
            if (entry(workspace_id, sink_id) == found) drop_entry(workspace_id, sink_id);
            break;
        }
        (void)co_await sink->offer(*frame);
    }
}

asio::awaitable<void> BrowserRelay::on_browser_status(std::string workspace_id, std::string status,
                                                      std::string message)
{
    auto self = shared_from_this();
    const std::string wid = common::strip(workspace_id);
    const json::object msg{
        {"type", "browser_status"}, {"workspace_id", wid}, {"status", status}, {"message", message}};
    auto it = subs_.find(wid);
    if (it == subs_.end()) co_return;
    const Subscribers snapshot = it->second;
    for (const auto& [sink_id, e] : snapshot) {
        auto sink = connected_sink(*e);
        if (!sink) {
            if (entry(wid, sink_id) == e) drop_entry(wid, sink_id);
            continue;
        }
        (void)co_await sink->send_json(msg);
    }
}

const BrowserRelay::Subscribers* BrowserRelay::subscribers(std::string_view workspace_id) const
{
    auto it = subs_.find(workspace_id);
    return it == subs_.end() ? nullptr : &it->second;
}

BrowserRelay::EntryPtr BrowserRelay::entry(std::string_view workspace_id, std::string_view sink_id) const
{
    const Subscribers* subs = subscribers(workspace_id);
    if (!subs) return nullptr;
    auto it = std::find_if(subs->begin(), subs->end(), [&](const auto& p) { return p.first == sink_id; });
    return it == subs->end() ? nullptr : it->second;
}

const BrowserLastFrame* BrowserRelay::last_frame(std::string_view workspace_id) const
{
    auto it = last_.find(workspace_id);
    return it == last_.end() ? nullptr : &it->second;
}

bool BrowserRelay::subscribe(std::string_view workspace_id, const std::string& sink_id, std::weak_ptr<UiSink> sink)
{
    Subscribers& subs = subs_[std::string(workspace_id)];
    auto fresh = std::make_shared<Entry>(Entry{.sink = std::move(sink)});
    auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& p) { return p.first == sink_id; });
    if (it != subs.end()) {
        fresh->hold = it->second->hold;
        it->second = fresh;
    } else {
        subs.emplace_back(sink_id, fresh);
    }
    if (fresh->hold != Hold::None) return false;
    fresh->hold = Hold::Starting;
    return true;
}

asio::awaitable<void> BrowserRelay::start_finished(std::string workspace_id, std::string sink_id, bool started)
{
    auto self = shared_from_this();
    const EntryPtr current = entry(workspace_id, sink_id);
    if (current && current->hold == Hold::Starting) {
        current->hold = started ? Hold::Counted : Hold::None;
        co_return;
    }
    // The entry went while the start ran: nobody holds what it started.
    if (started) co_await release(std::move(workspace_id), Hold::Counted);
}

asio::awaitable<void> BrowserRelay::unsubscribe(std::string workspace_id, std::string sink_id)
{
    auto self = shared_from_this();
    auto it = subs_.find(workspace_id);
    if (it == subs_.end()) co_return;
    auto& subs = it->second;
    auto found = std::find_if(subs.begin(), subs.end(), [&](const auto& p) { return p.first == sink_id; });
    if (found == subs.end()) co_return;
    const Hold hold = found->second->hold;
    subs.erase(found);
    co_await release(std::move(workspace_id), hold);
}

asio::awaitable<void> BrowserRelay::tab_departed(std::string sink_id)
{
    auto self = shared_from_this();
    std::vector<std::pair<std::string, Hold>> held;
    for (auto& [wid, subs] : subs_) {
        auto found = std::find_if(subs.begin(), subs.end(), [&](const auto& p) { return p.first == sink_id; });
        if (found == subs.end()) continue;
        held.emplace_back(wid, found->second->hold);
        subs.erase(found);
    }
    for (auto& [wid, hold] : held) co_await release(wid, hold);
}

void BrowserRelay::drop_entry(const std::string& workspace_id, const std::string& sink_id)
{
    auto it = subs_.find(workspace_id);
    if (it == subs_.end()) return;
    auto& subs = it->second;
    auto found = std::find_if(subs.begin(), subs.end(), [&](const auto& p) { return p.first == sink_id; });
    if (found == subs.end()) return;
    const Hold hold = found->second->hold;
    subs.erase(found);
    if (hold == Hold::Counted) tasks_.spawn(executor_, release(workspace_id, hold), "browser subscription release");
}

// A start still under way is given back by its own end (start_finished).
asio::awaitable<void> BrowserRelay::release(std::string workspace_id, Hold hold)
{
    auto self = shared_from_this();
    if (hold != Hold::Counted) co_return;
    if (auto browser = pool_->get_existing(workspace_id)) co_await browser->stop_screencast();
}

std::string browser_viewing_id(const control::WorkspaceHub& hub, const control::UiClient* client,
                               const json::object& msg)
{
    std::string wid = common::member_text(msg, "workspace_id", {.blank = common::Blank::strip});
    if (!wid.empty()) return wid;
    if (client) return common::strip(hub.effective_viewing(*client));
    return common::strip(hub.focused_id());
}

std::optional<std::filesystem::path> browser_root(std::string_view workspace_id)
{
    return control::WorkspaceHub::path_for_workspace(workspace_id);
}

} // namespace quorv_ai_agent_vyn::web
