#include "stand_ins/saved_state.hpp"

#include <boost/json/array.hpp>


namespace plimo::stand_ins {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::uint16_t port_member(const json::object& ports, std::string_view name)
{
    const auto* v = ports.if_contains(name);
    if (!v) return 0;
    const std::int64_t port = v->as_int64();
    if (port < 0 || port > 65535) throw std::out_of_range("port " + std::to_string(port));
    return static_cast<std::uint16_t>(port);
}

// Why a document could not be taken: the reader's own words, or the JSON
// library's for a member missing or of another type ("out of range", "not
// an int64"), which say too little alone.
std::string damage_of(const std::exception& e)
{
    if (dynamic_cast<const StateError*>(&e) != nullptr) return e.what();
    return std::string("a member is missing or of another type: ") + e.what();
}

} // namespace

SavedState::SavedState(fs::path dir, IdentityStandIn& identity, RouterStandIn& router)
    : folder_(std::move(dir)), identity_(identity), router_(router)
{
}

SavedState::~SavedState() = default;

ServicePorts SavedState::load()
{
    const std::string where = folder_.dir().string();
    try {
        if (auto saved = folder_.read(STATE_IDENTITY)) {
            identity_.restore(*saved);
        } else {
            identity_.use_random_signing_secret();
            identity_changed_ = true;
        }
    } catch (const std::exception& e) {
        folder_.set_aside(STATE_IDENTITY, "the identity provider's state in " + where + " is damaged (" + damage_of(e) + ")");
        identity_.use_random_signing_secret();
        identity_changed_ = true;
    }

    try {
        auto tasks = folder_.read(STATE_ROUTER_TASKS).value_or(json::object{{"tasks", json::array{}}, {"runs", json::array{}}});
        std::size_t interrupted = router_.restore(tasks, folder_.read_all(STATE_ROUTER_HISTORY));
        if (interrupted > 0)
            state_log()->info("{} run(s) were still running when the stand-ins stopped: now failed", interrupted);
    } catch (const std::exception& e) {
        const std::string router_folder = fs::path(STATE_ROUTER_TASKS).parent_path().string();
        folder_.set_aside(router_folder, "the router's state in " + where + " is damaged (" + damage_of(e) + ")");
    }

    ServicePorts ports;
    try {
        if (auto saved = folder_.read(STATE_PORTS)) {
            ports = ServicePorts{.router = port_member(*saved, "router"),
                                 .identity = port_member(*saved, "identity"),
                                 .content = port_member(*saved, "content"),
                                 .hub = port_member(*saved, "hub")};
        }
    } catch (const std::exception& e) {
        folder_.set_aside(STATE_PORTS, "the ports recorded in " + where + " are damaged (" + damage_of(e) + ")");
        ports = {};
    }

    identity_.set_change_listener([this] {
        identity_changed_ = true;
        changed();
    });
    router_.set_change_listener([this] { changed(); });
    return ports;
}

void SavedState::save_ports(const ServicePorts& ports)
{
    try {
        folder_.write(STATE_PORTS, json::object{{"router", ports.router},
                                                {"identity", ports.identity},
                                                {"content", ports.content},
                                                {"hub", ports.hub}});
    } catch (const std::exception& e) {
        state_log()->error("could not record the ports: {}", e.what());
    }
}

void SavedState::watch(const boost::asio::any_io_executor& loop)
{
    timer_ = std::make_unique<boost::asio::steady_timer>(loop);
    const bool pending = identity_changed_ || std::exchange(write_pending_, false);
    if (pending) changed();
}

void SavedState::changed()
{
    if (!timer_ || write_pending_) {
        write_pending_ = true;
        return;
    }
    write_pending_ = true;
    timer_->expires_after(STATE_WRITE_DELAY);
    timer_->async_wait([this](const boost::system::error_code& ec) {
        if (!ec) flush();
    });
}

void SavedState::flush()
{
    if (timer_) timer_->cancel();
    write_pending_ = false;
    // A failed write is logged; the documents it left out are written again
    // when they next change (each one is whole, never half old, half new).
    try {
        if (std::exchange(identity_changed_, false)) folder_.write(STATE_IDENTITY, identity_.saved());
        for (const std::string& task_id : router_.take_changed_histories()) {
            folder_.write(fs::path(STATE_ROUTER_HISTORY) / StateFolder::file_name_for(task_id),
                          router_.saved_history(task_id));
        }
        if (router_.take_tasks_changed()) folder_.write(STATE_ROUTER_TASKS, router_.saved_tasks());
    } catch (const std::exception& e) {
        state_log()->error("could not write the state to {}: {}", folder_.dir().string(), e.what());
    }
}

} // namespace plimo::stand_ins
