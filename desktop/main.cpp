// plimo-desktop: starts vyn-backend, waits until it answers and shows the
// page compiled into this program in one window; wakes the page after the
// machine resumes and stops the backend when the window closes or the
// program is asked to end.
//
// The backend is never started again: when it ends while the window is
// open, it is reaped at once and the page says that the window must be
// restarted.
//
// Exit statuses: 73 when the bundled backend's VERSION differs, 1 when no
// window can be opened (no display), 101 when the compiled-in page is
// unusable, 2 for a command-line error, 0 after a normal end or after
// --help and --version. Any other failure is recorded as
// "plimo panicked: ..." and aborts.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/crash.hpp"
#include "desktop/app/resume.hpp"
#include "desktop/app/window.hpp"
#include "desktop/assets/asset_table.hpp"
#include "desktop/launch.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace desktop = plimo::desktop;

namespace {

constexpr const char* PROGRAM = "plimo-desktop";
constexpr const char* USAGE = "usage: plimo-desktop [-h] [--version]";

// The command line, read before anything starts (no display, window or
// backend is needed for it): the exit status when it ends the run.
std::optional<int> read_command_line(int argc, char** argv)
{
    CLI::App app{"Plimo: the agent workspace in a window of its own; it starts its own vyn-backend and stops it "
                 "when the window closes.",
                 PROGRAM};
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", std::string(PROGRAM) + " " + std::string(desktop::APP_VERSION),
                         "print the program's version and exit");
    // An unknown argument is an error wherever it stands: it is looked for
    // before --help or --version can end the run with status 0.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg != "-h" && arg != "--help" && arg != "--version") {
            std::cerr << USAGE << "\n" << PROGRAM << ": error: The following argument was not expected: " << arg
                      << "\n";
            return 2;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << USAGE << "\n" << PROGRAM << ": error: " << e.what() << "\n";
        return 2;
    }
    return std::nullopt;
}

// Watches the backend while the window is open.
struct BackendWatch {
    desktop::SidecarChild& sidecar;
    std::unique_ptr<desktop::MainWindow>& window;
    guint source = 0;
};

gboolean on_backend_ended(gint, GIOCondition, gpointer data)
{
    auto& watch = *static_cast<BackendWatch*>(data);
    const std::optional<int> returncode = watch.sidecar.reap_if_ended();
    if (!returncode) return G_SOURCE_CONTINUE;
    watch.source = 0;
    desktop::append_crash_log("plimo: the backend ended while the window was open (" +
                              desktop::describe_backend_end(*returncode) + "); it is not started again\n");
    if (watch.window) {
        watch.window->backend_gone([](bool shown, const std::string& error) {
            desktop::append_sidecar_log(shown ? std::string("plimo: the page shows that the backend has stopped\n")
                                              : "plimo: the page does not show that the backend has stopped" +
                                                    (error.empty() ? std::string() : ": " + error) + "\n");
        });
    }
    return G_SOURCE_REMOVE;
}

// One program per backend state folder, whose lock a second backend could
// not take anyway: a second start hands over to the first (its window comes
// forward) and ends, before it starts a backend or touches a file. The name
// on the session bus stands for the folder; without a bus, or without a
// folder, every start is a first one and the backend's lock still refuses.
struct SingleInstance {
    GApplication* app = nullptr;
    std::unique_ptr<desktop::MainWindow>* window = nullptr;
    std::string state_dir;

    ~SingleInstance()
    {
        if (app) g_object_unref(app);
    }

    // True when another program of this folder runs and has been asked to
    // bring its window forward.
    bool handed_over()
    {
        std::error_code ec;
        try {
            state_dir = std::filesystem::weakly_canonical(std::filesystem::absolute(quorv_ai_agent_vyn::paths::state_dir()), ec)
                            .string();
        } catch (const std::exception&) {
            return false;
        }
        if (ec || state_dir.empty()) return false;
        g_autofree char* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, state_dir.c_str(), -1);
        const std::string id = "app.plimo.Desktop.s" + std::string(digest).substr(0, 32);
        app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                             auto* self = static_cast<SingleInstance*>(data);
                             desktop::append_sidecar_log(
                                 "plimo: a second start handed over; the window is brought forward\n");
                             if (!*self->window) return;
                             GtkWidget* shown = (*self->window)->widget();
                             if (shown && gtk_widget_get_visible(shown)) gtk_window_present(GTK_WINDOW(shown));
                         }),
                         this);
        g_autoptr(GError) error = nullptr;
        if (!g_application_register(app, nullptr, &error)) return false;
        if (!g_application_get_is_remote(app)) return false;
        g_application_activate(app);
        if (GDBusConnection* bus = g_application_get_dbus_connection(app))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return true;
    }
};

// After the window is gone WebKit still writes the page's last storage
// changes in the background; this long is left for them before the end.
constexpr guint STORAGE_SETTLE_MS = 500;

void write_stderr_line(const std::string& line)
{
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The page table is usable when it holds the entry page and that decompresses.
bool page_table_usable()
{
    try {
        const auto table = desktop::asset_table();
        const auto& entry = desktop::lookup_asset(table, "/index.html");
        return entry.path == "/index.html" && !desktop::decompress(entry).empty();
    } catch (const std::exception&) {
        return false;
    }
}

gboolean quit_main_loop(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

// Keeps the GLib main context turning for `ms`, so that work already handed
// to it finishes.
void settle(guint ms)
{
    g_timeout_add(ms, +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();
}

} // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> status = read_command_line(argc, argv)) return *status;
    desktop::install_crash_hooks(&desktop::append_crash_log);

    if (!page_table_usable()) {
        write_stderr_line("plimo: the page compiled into this program is unusable\n");
        return 101;
    }

    desktop::trace_startup_step("main");
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        const std::string line = std::string("plimo failed to start: cannot open display ") +
                                 (display && *display ? display : "(DISPLAY is not set)") + "\n";
        write_stderr_line(line);
        desktop::append_crash_log(line);
        return 1;
    }

    std::unique_ptr<desktop::MainWindow> window;
    SingleInstance instance;
    instance.window = &window;
    if (instance.handed_over()) {
        write_stderr_line("plimo: Plimo is already running with the state folder " + instance.state_dir +
                          ": its window was brought forward\n");
        return 0;
    }

    // The end of the program is one path: the window closed, or SIGTERM,
    // SIGINT or SIGHUP (handled on the main loop once it runs).
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &quit_main_loop, nullptr);

    desktop::SidecarChild sidecar;
    desktop::LaunchedBackend backend;
    try {
        backend = desktop::start_backend(sidecar);
    } catch (const desktop::LaunchError& e) {
        desktop::panic(std::string("Failed to setup app: ") + e.what());
    }
    desktop::trace_startup_step("backend spawned");

    // The web view and its processes start while the backend does: the
    // window is built and its page asked for before the readiness wait, and
    // mapped only after it. The page cannot run before the backend answers:
    // its files are served from the main loop, which turns only once the
    // wait is over.
    try {
        window = std::make_unique<desktop::MainWindow>(desktop::WindowOptions{
            .backend_url = backend.base_url,
            .init_script = backend.init_script,
            .data_dir = desktop::default_data_dir(),
            .cache_dir = desktop::default_cache_dir(),
            .assets = desktop::asset_table(),
            .opener = nullptr,
            .home = g_get_home_dir(),
            .unsandboxed =
                [](const std::string& reason) {
                    const std::string line = "plimo: the page runs without WebKit's sandbox: " + reason + "\n";
                    write_stderr_line(line);
                    desktop::append_sidecar_log(line);
                },
            .show_later = true,
        });
    } catch (const std::exception& e) {
        desktop::panic(std::string("Failed to setup app: ") + e.what());
    }
    desktop::trace_startup_step("window built");
    try {
        desktop::await_backend(backend);
    } catch (const desktop::LaunchError& e) {
        // The started backend ends by watching for its parent.
        desktop::panic(std::string("Failed to setup app: ") + e.what());
    }
    desktop::trace_startup_step("backend ready");
    window->show();
    desktop::trace_startup_step("window shown");
    g_signal_connect(window->widget(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     nullptr);
    desktop::ResumeWatch resume([&window] {
        if (window) window->wake();
    });

    BackendWatch watch{.sidecar = sidecar, .window = window};
    watch.source = g_unix_fd_add(sidecar.pidfd(), G_IO_IN, &on_backend_ended, &watch);

    gtk_main();

    if (watch.source != 0) g_source_remove(watch.source);
    window.reset();
    settle(STORAGE_SETTLE_MS);
    desktop::stop_backend(sidecar);
    return 0;
}
