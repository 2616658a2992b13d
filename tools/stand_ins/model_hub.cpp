/*
 * Serves the regular files of one folder as paced, streamed downloads. A request takes a copy of
 * the current options, resolves its path to a file, and sends that file piece by piece with a
 * pause between pieces if one is set. Anything that does not resolve gets a 404.
 */
#include "stand_ins/model_hub.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"

namespace plimo::stand_ins {

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;

// Shared between the hub and its route handler, so the handler stays valid even if the ModelHub
// object is destroyed first. The mutex guards options.
struct ModelHub::State {
    mutable std::mutex mutex;
    ModelHubOptions options;
};

ModelHub::ModelHub(ModelHubOptions options) : state_(std::make_shared<State>())
{
    state_->options = std::move(options);
}

void ModelHub::set_pacing(std::size_t piece_bytes, std::chrono::milliseconds piece_delay)
{
    std::lock_guard lock(state_->mutex);
    // A piece of zero bytes would read nothing and end the body at once, so the least is 1.
    state_->options.piece_bytes = std::max<std::size_t>(piece_bytes, 1);
    state_->options.piece_delay = piece_delay;
}

ModelHubOptions ModelHub::options() const
{
    std::lock_guard lock(state_->mutex);
    return state_->options;
}

namespace {

// The file a request path names inside `dir`, or empty: no "." or ".."
// segment, nothing outside the folder, regular files only.
fs::path hub_file(const fs::path& dir, const std::string& path)
{
    if (dir.empty() || path.empty()) return {};
    // The root is stripped because joining a folder with an absolute path would discard the
    // folder.
    const fs::path rel = fs::path(path).relative_path();
    // A trailing slash gives an empty last part, so "a/b/" is refused as well.
    for (const auto& part : rel)
        if (part == "." || part == ".." || part.empty()) return {};
    const fs::path file = dir / rel;
    std::error_code ec;
    return fs::is_regular_file(file, ec) ? file : fs::path();
}

} // namespace

void ModelHub::add_routes(web::App& app) const
{
    auto state = state_;
    app.add_route(
        web::Method::Get, "/{path:path}",
        [state](web::Request& request) -> web::asio::awaitable<web::Response> {
            ModelHubOptions options;
            {
                std::lock_guard lock(state->mutex);
                // Copied under the lock and used after it is released, so no lock is held across a
                // suspension; new pacing applies to later requests and not to a download under
                // way.
                options = state->options;
            }
            const fs::path file = hub_file(options.dir, std::string(request.path_param("path")));
            if (file.empty()) co_return web::Response::text("Entry not found", 404);
            std::error_code ec;
            const auto size = fs::file_size(file, ec);
            if (ec) co_return web::Response::text("Entry not found", 404);
            web::Response r = web::Response::streamed(
                [file, options](web::StreamWriter& out) -> web::asio::awaitable<void> {
                    std::ifstream in(file, std::ios::binary);
                    // Clamped again because options given to the constructor do not pass through
                    // set_pacing.
                    std::string piece(std::max<std::size_t>(options.piece_bytes, 1), '\0');
                    while (in) {
                        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
                        // The last read usually falls short and sets the stream's fail state, yet
                        // its bytes still count: 600 KiB in 256 KiB pieces goes out as 256, 256
                        // and 88.
                        const auto n = static_cast<std::size_t>(in.gcount());
                        if (n == 0) break;
                        co_await out.write(std::string_view(piece.data(), n));
                        if (options.piece_delay.count() > 0) co_await common::sleep_for(options.piece_delay);
                    }
                },
                "application/octet-stream");
            // Declared: the body goes out as it is, not in chunks.
            r.headers.emplace_back("Content-Length", std::to_string(size));
            co_return r;
        },
        web::RouteOptions{.access = web::Access::Public});
}

} // namespace plimo::stand_ins
