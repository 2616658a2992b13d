// Test tool: takes the name org.freedesktop.login1 on the system bus (a
// private one in the tests, through DBUS_SYSTEM_BUS_ADDRESS) and emits
// logind's PrepareForSleep signal on request.
//
// Prints "owned" once the name is its own; then each line "sleep" or
// "resume" on standard input emits PrepareForSleep(true) or (false) and
// prints "sent". Ends at the end of its input.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>

int main()
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "fake-logind: no system bus: %s\n", error->message);
        return 1;
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    if (result != 1 /* PRIMARY_OWNER */) {
        std::fprintf(stderr, "fake-logind: cannot own org.freedesktop.login1\n");
        return 1;
    }
    std::printf("owned\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "sleep" && line != "resume") continue;
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", g_variant_new("(b)", line == "sleep"), nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        std::printf("sent\n");
        std::fflush(stdout);
    }
    return 0;
}
