// plimo-desktop: starts vyn-backend, waits until it answers and shows the
// page compiled into this program in one window; wakes the page after the
// machine resumes and stops the backend when the window closes or the
// program is asked to end.
//
// Exit statuses: 73 when the bundled backend's VERSION differs, 1 when no
// window can be opened (no display), 101 when the compiled-in page is
// unusable, 0 after a normal end. Any other failure is recorded as
// "plimo panicked: ..." and aborts.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "desktop/app/crash.hpp"
#include "desktop/app/resume.hpp"
#include "desktop/app/window.hpp"
#include "desktop/assets/asset_table.hpp"
#include "desktop/launch.hpp"

namespace desktop = plimo::desktop;

namespace {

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
    std::unique_ptr<desktop::MainWindow> window;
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
                    desktop::append_crash_log(line);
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

    gtk_main();

    window.reset();
    settle(STORAGE_SETTLE_MS);
    desktop::stop_backend(sidecar);
    return 0;
}
