// The bridge between the embedded page and the desktop: the few commands the
// page calls (open an address, open a file inside the home folder, reveal
// files in the file manager) and the links it opens in a new window, each
// with its scope. Only pages of the embedded origin reach it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimo::desktop {

/// Where an allowed command ends up: the system's default handlers.
class Opener {
public:
    virtual ~Opener() = default;
    /// Opens `uri` (an address, or a file:// address of a checked path) with
    /// the system's default handler; returns an error text on failure.
    virtual std::optional<std::string> open_uri(const std::string& uri) = 0;
    /// Shows `paths` selected in the file manager.
    virtual std::optional<std::string> reveal(const std::vector<std::filesystem::path>& paths) = 0;
};

/// The system's handlers through GIO and the session's file manager.
class SystemOpener final : public Opener {
public:
    std::optional<std::string> open_uri(const std::string& uri) override;
    std::optional<std::string> reveal(const std::vector<std::filesystem::path>& paths) override;
};

/// One call of the page. `command` is "open_url" (with `url`), "open_path"
/// (with `path`) or "reveal" (with `paths`).
struct BridgeCall {
    std::string command;
    std::string url;
    std::string path;
    std::vector<std::string> paths;
};

/// True for an address that may be opened, by the page's call or by a link
/// of the page that targets a new window: "mailto:", "tel:", "http://" or
/// "https://" followed by anything.
bool url_allowed(std::string_view url);

/// `path` with links and ".." resolved when it exists and lies inside the
/// resolved `home` (or is it); nothing otherwise. Checking the resolved path
/// keeps a link inside the home folder from leading out of it.
std::optional<std::filesystem::path> path_in_home(const std::string& path, const std::filesystem::path& home);

/// Carries out `call` within the scopes; returns an error text for the page
/// (the rejection of its call), or nothing on success.
std::optional<std::string> run_bridge_call(const BridgeCall& call, Opener& opener, const std::filesystem::path& home);

} // namespace plimo::desktop
