// Whether WebKit's sandbox can hold the page's web process on this machine.
//
// With the sandbox on, WebKit starts the web process inside bubblewrap and
// puts a filtering D-Bus proxy between it and the buses. WebKit checks that
// bubblewrap works only inside a container it recognises; anywhere else a
// bubblewrap that cannot make its namespaces (user namespaces turned off or
// restricted) or a proxy that cannot start makes WebKit abort the whole
// program at the web process's first launch. The window asks here first.
#pragma once

#include <optional>
#include <string>

namespace plimo::desktop {

/// The programs WebKit's sandbox runs, at the paths WebKit runs them from.
struct SandboxPrograms {
    std::string bwrap = "/usr/bin/bwrap";
    std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
};

/// Nothing when the sandbox can start here; otherwise why not, in one line
/// (bubblewrap's own message where it gave one). Starts the proxy once
/// inside namespaces such as the web process gets, and waits for it.
std::optional<std::string> sandbox_refusal(const SandboxPrograms& programs = {});

} // namespace plimo::desktop
