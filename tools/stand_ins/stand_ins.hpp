// The cloud stand-ins as one object: the router (REST, event streams, tunnel),
// the identity provider, the public content site and the model hub, each on its own
// loopback port, served by one
// event loop thread, with the scripting interface the tests drive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "stand_ins/router/answers.hpp"
#include "stand_ins/content_site.hpp"
#include "stand_ins/router/demo_agent.hpp"
#include "stand_ins/identity/identity.hpp"
#include "stand_ins/model_hub.hpp"
#include "stand_ins/router/recorder.hpp"
#include "stand_ins/router/router.hpp"
#include "stand_ins/server/server.hpp"
#include "stand_ins/router/tunnel.hpp"

namespace plimo::stand_ins {

struct StandInsOptions {
    std::string host = "127.0.0.1";
    std::uint16_t router_port = 0;
    std::uint16_t identity_port = 0;
    std::uint16_t content_port = 0;
    std::uint16_t hub_port = 0;
    std::optional<TlsFiles> tls;
    /// The model hub's folder and pacing.
    ModelHubOptions hub;
    RouterOptions router;
    IdentityOptions identity;
    TunnelOptions tunnel;
    /// The scripted demo agent (off by default: runs then stay as the
    /// tests leave them). When enabled, sign-in codes also need approval
    /// (the sign-in page, or the identity options' auto_approve_after).
    DemoOptions demo;
    /// Empty: everything is held in memory and forgotten at the end. Else
    /// the folder that keeps, across restarts, what the cloud keeps: the
    /// identity provider's signing secret, user and refresh tokens, the
    /// router's tasks, runs, messages and events, and the ports served on
    /// (a port left 0 above is then the last run's, when it is free).
    std::filesystem::path state_dir;
};

/// Every method is thread-safe (the scripting ones run on the stand-ins' own
/// loop and wait for it), except that start() and stop() must not race.
class StandIns {
public:
    explicit StandIns(StandInsOptions options = {});
    /// Stops serving.
    ~StandIns();
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;

    /// Reads the state folder (if any), binds the ports and serves. Throws
    /// ServerError, or StateError when the state folder cannot be used.
    void start();
    /// Closes the listeners and every connection and writes the state
    /// folder's last changes; idempotent.
    void stop();

    /// "http://127.0.0.1:PORT" (https with TLS).
    std::string router_url() const;
    /// The identity provider's issuer: its origin + "/realms/<realm>".
    std::string identity_issuer() const;
    std::uint16_t router_port() const;
    std::uint16_t identity_port() const;
    /// The public content site's origin ("http://127.0.0.1:PORT").
    std::string content_url() const;
    std::uint16_t content_port() const;
    /// The model hub's origin ("http://127.0.0.1:PORT").
    std::string hub_url() const;
    /// Bytes per write of a hub body and the pause after each.
    void set_hub_pacing(std::size_t piece_bytes, std::chrono::milliseconds piece_delay);

    /// What both stand-ins received (control routes excluded).
    const Recorder& recorder() const;
    std::vector<RecordedRequest> requests(std::optional<Service> service = {}) const;
    void clear_recordings();

    // Any HTTP route of either stand-in.
    void queue_answer(ScriptedAnswer answer);
    void set_delay(Service service, std::string method, std::string path, std::chrono::milliseconds delay);

    // Identity provider.
    void queue_token_outcomes(const std::vector<TokenOutcome>& outcomes);
    void set_user(UserClaims user);
    void set_device_timing(std::int64_t poll_interval, std::int64_t expires_in);
    std::string mint_access_token();

    // Router: REST state and event streams.
    void set_keepalive_interval(std::chrono::milliseconds interval);
    void set_require_token(bool required);
    std::int64_t push_event(const std::string& task_id, boost::json::value event);
    std::size_t end_streams(const std::string& task_id, boost::json::object message);
    void queue_stream(const std::string& task_id, StreamScript script);
    void set_fixture(Fixture fixture, const std::string& task_id, const std::string& run_id, boost::json::value value);
    boost::json::object put_task(boost::json::object fields);
    std::optional<boost::json::object> task(const std::string& task_id);
    /// RouterStandIn::history_bytes.
    std::size_t router_history_bytes();
    bool finish_run(const std::string& run_id, const std::string& status);
    /// Appends `count` small events to the task's log at once; the last seq.
    std::int64_t push_burst(const std::string& task_id, std::int64_t count, std::size_t text_bytes = 16);

    // The demo agent.
    void set_demo_options(DemoOptions options);

    // Router: tunnel.
    void set_tunnel_options(TunnelOptions options);
    void queue_bind_replies(const std::vector<BindReply>& replies);
    void queue_control_reply(std::string method, boost::json::value result, boost::json::value error = nullptr);
    std::size_t send_frame(boost::json::value frame, std::string connection_id = {});
    std::size_t close_tunnel(std::uint16_t code, std::string reason, std::string connection_id = {});
    std::size_t drop_tunnel(std::string connection_id = {});
    std::vector<std::string> tunnel_connections();
    /// Acknowledged binds of open connections: task id → connection id.
    std::map<std::string, std::string> tunnel_binds();
    /// Sends a tools/call for `task_id` to the connection that bound it and
    /// waits at most `timeout` for its answer. Safe from several threads at
    /// once (the calls overlap on the stand-ins' loop).
    ToolCallOutcome call_tool(std::string task_id, std::string run_id, std::string server_id, std::string name,
                              boost::json::object arguments, std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plimo::stand_ins
