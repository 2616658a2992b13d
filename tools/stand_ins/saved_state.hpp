// The identity provider's and the router's state kept in a state folder:
// read before they serve, written a moment after it changes and once more
// when the stand-ins stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "stand_ins/identity/identity.hpp"
#include "stand_ins/router/router.hpp"
#include "stand_ins/state_folder.hpp"

namespace plimo::stand_ins {

/// Changes are written this long after the first of them, so that a run's
/// stream of events costs a few writes a second, not one per event.
inline constexpr std::chrono::milliseconds STATE_WRITE_DELAY{300};

/// The ports the services listened on (0: none known).
struct ServicePorts {
    std::uint16_t router = 0;
    std::uint16_t identity = 0;
    std::uint16_t content = 0;
    std::uint16_t hub = 0;
    bool operator==(const ServicePorts&) const = default;
};

/// Before watch(): one thread. After it: loop-only.
class SavedState {
public:
    /// Makes the folder (see StateFolder). Throws StateError.
    SavedState(std::filesystem::path dir, IdentityStandIn& identity, RouterStandIn& router);
    ~SavedState();
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;

    /// Reads the folder into the identity provider and the router. A damaged
    /// document is set aside with a warning and that service starts empty
    /// (a new provider gets a random signing secret). Returns the ports of
    /// the last run.
    ServicePorts load();
    /// Records the ports served on now.
    void save_ports(const ServicePorts& ports);
    /// From now on a change is written STATE_WRITE_DELAY later, on `loop`.
    void watch(const boost::asio::any_io_executor& loop);
    /// Writes every change not written yet (a pending write is cancelled).
    /// A failed write is logged; the state stays in memory.
    void flush();

private:
    void changed();

    StateFolder folder_;
    IdentityStandIn& identity_;
    RouterStandIn& router_;
    bool identity_changed_ = false;
    bool write_pending_ = false;
    std::unique_ptr<boost::asio::steady_timer> timer_;
};

} // namespace plimo::stand_ins
