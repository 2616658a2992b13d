#include "desktop/app/web_sandbox.hpp"

#include <glib.h>

namespace plimo::desktop {

std::optional<std::string> sandbox_refusal(const SandboxPrograms& programs)
{
    // New user, mount, pid, network, IPC and UTS namespaces, /proc and /dev
    // of their own, as the web process gets them; the proxy asked only for
    // its version, so nothing is left running.
    const char* argv[] = {programs.bwrap.c_str(), "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
                          "--unshare-all", "--die-with-parent", "--", programs.dbus_proxy.c_str(), "--version",
                          nullptr};
    g_autofree char* err = nullptr;
    g_autoptr(GError) error = nullptr;
    int status = 0;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                      nullptr, &err, &status, &error))
        return "cannot run " + programs.bwrap + ": " + (error ? error->message : "unknown error");
    if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
    std::string said(err ? err : "");
    said = said.substr(0, said.find('\n'));
    if (!said.empty()) return said;
    return programs.bwrap + " failed (wait status " + std::to_string(status) + ")";
}

} // namespace plimo::desktop
