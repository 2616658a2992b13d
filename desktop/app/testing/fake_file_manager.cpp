// Test tool: takes the name org.freedesktop.FileManager1 on the session bus
// and answers its ShowItems method, as a file manager does, without showing
// anything.
//
// Prints "owned" once the name is its own; then, for each ShowItems call,
// one line "ShowItems" followed by the URIs it was given, each after a tab.
// Ends at the end of its input.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* INTERFACE_XML =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer)
{
    g_autoptr(GVariantIter) uris = nullptr;
    const char* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::string line = method;
    for (const char* uri = nullptr; g_variant_iter_next(uris, "&s", &uri);) line += std::string("\t") + uri;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The end of standard input ends the program.
gboolean on_input(gint fd, GIOCondition, gpointer loop)
{
    char buf[256];
    if (::read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

} // namespace

int main()
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "fake-file-manager: no session bus: %s\n", error->message);
        return 1;
    }
    g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(INTERFACE_XML, &error);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    if (!info || g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                   nullptr, nullptr, &error) == 0) {
        std::fprintf(stderr, "fake-file-manager: cannot register the object: %s\n", error ? error->message : "");
        return 1;
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    if (result != 1 /* PRIMARY_OWNER */) {
        std::fprintf(stderr, "fake-file-manager: cannot own org.freedesktop.FileManager1\n");
        return 1;
    }
    std::printf("owned\n");
    std::fflush(stdout);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, loop);
    g_main_loop_run(loop);
    return 0;
}
