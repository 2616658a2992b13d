/*
 * Carries out the desktop page's requests to open a link, open a path or show items in the file
 * manager. run_bridge_call picks the branch by command name, checks or resolves the argument, and
 * only then hands it to the Opener; SystemOpener does the work through GIO and the session bus.
 * Throughout, an empty optional means success and a string is the error text to report.
 */
#include "desktop/app/bridge.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace plimo::desktop {

namespace fs = std::filesystem;

namespace {

std::string error_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

// Resolves symlinks and dot segments; a path that does not exist gives nullopt.
std::optional<fs::path> real_path(const std::string& path)
{
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return fs::path(buf);
}

} // namespace

bool url_allowed(std::string_view url)
{
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"})
        if (url.starts_with(scheme)) return true;
    return false;
}

std::optional<fs::path> path_in_home(const std::string& path, const fs::path& home)
{
    // A NUL would cut the string short at c_str(), so the path resolved would not be the one
    // given.
    if (path.empty() || home.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    const auto base = real_path(home.string());
    const auto target = real_path(path);
    if (!base || !target) return std::nullopt;
    // Compares whole components, not characters: with home /home/u, /home/u/a passes and
    // /home/u2/a does not. Both sides are resolved first, so a link inside home is judged by where
    // it leads. Home itself passes.
    auto [b, t] = std::mismatch(base->begin(), base->end(), target->begin(), target->end());
    if (b != base->end()) return std::nullopt;
    return target;
}

std::optional<std::string> run_bridge_call(const BridgeCall& call, Opener& opener, const fs::path& home)
{
    if (call.command == "open_url") {
        if (!url_allowed(call.url)) return "Not allowed to open url " + call.url;
        return opener.open_uri(call.url);
    }
    if (call.command == "open_path") {
        const auto target = path_in_home(call.path, home);
        if (!target) return "Not allowed to open path " + call.path;
        g_autofree char* uri = g_filename_to_uri(target->c_str(), nullptr, nullptr);
        if (!uri) return "Not allowed to open path " + call.path;
        return opener.open_uri(uri);
    }
    if (call.command == "reveal") {
        std::vector<fs::path> paths;
        for (const auto& p : call.paths) {
            // Only what exists can be shown; the file manager is given
            // absolute, resolved paths.
            const auto resolved = real_path(p);
            if (!resolved) return "Cannot reveal " + p + ": no such file or folder";
            paths.push_back(*resolved);
        }
        // An empty list succeeds without a call, which also keeps paths.front() valid in
        // SystemOpener::reveal.
        if (paths.empty()) return std::nullopt;
        return opener.reveal(paths);
    }
    return "Command " + call.command + " not allowed by ACL";
}

std::optional<std::string> SystemOpener::open_uri(const std::string& uri)
{
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return error_text(error);
    return std::nullopt;
}

std::optional<std::string> SystemOpener::reveal(const std::vector<fs::path>& paths)
{
    // The session's file manager shows the items selected; without one, the
    // folder of the first item opens instead.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& p : paths) {
            g_autofree char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
            // A path that cannot be turned into a URI is left out; the others are still shown.
            if (uri) g_variant_builder_add(&uris, "s", uri);
        }
        // Waits at most five seconds. The call's error is not collected: a null reply simply leads
        // to the folder fallback below.
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) return std::nullopt;
    }
    g_autofree char* folder = g_filename_to_uri(paths.front().parent_path().c_str(), nullptr, nullptr);
    if (!folder) return "Cannot reveal " + paths.front().string();
    return open_uri(folder);
}

} // namespace plimo::desktop
