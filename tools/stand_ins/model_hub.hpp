// The model hub: the public folder the backend downloads its speech model
// from, each file of a local folder under its name with a Content-Length,
// optionally paced in pieces so that a download's progress comes in steps.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace plimo::stand_ins {

namespace web = quorv_ai_agent_vyn::web;

struct ModelHubOptions {
    /// The folder whose regular files are served (GET /NAME, GET /a/b/NAME);
    /// empty: every request is a 404.
    std::filesystem::path dir;
    /// Bytes per write of a body, and the pause after each (0: none).
    std::size_t piece_bytes = 256 * 1024;
    std::chrono::milliseconds piece_delay{0};
};

/// Thread-safe: the pacing may change while the hub serves.
class ModelHub {
public:
    explicit ModelHub(ModelHubOptions options = {});

    void add_routes(web::App& app) const;
    void set_pacing(std::size_t piece_bytes, std::chrono::milliseconds piece_delay);
    ModelHubOptions options() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace plimo::stand_ins
