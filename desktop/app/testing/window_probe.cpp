// Test tool: opens the desktop's window exactly as plimo-desktop does (the
// compiled-in page, the initialization script, the bridge, the policy),
// waits until the page has loaded, runs an async script body in it and
// prints "result=<JSON>" (or "error=<text>") on standard output; before it
// "unsandboxed=<reason>" when the web process runs without WebKit's sandbox,
// and "context-menu=<entries kept, comma-separated>" at each right click the
// page leaves to the web view (nothing after "=": no menu shown).
//
//   plimo-window-probe --backend URL --token T --data DIR --cache DIR
//                      --home DIR --script BODY [--limit-seconds N]
//                      [--hold-ms N] [--linger-ms N] [--mock-capture 1]
//
// --mock-capture 1 gives the page WebKit's stand-in microphone and camera.
// --hold-ms keeps the window up, as the script left it, after the result
// line until standard input ends or that long has passed, whichever comes
// first (a test takes its screenshot then and closes the probe's input);
// --linger-ms keeps the process alive that long after the window has gone.
// --record BODY is run at the start of every load of the page, before the
// page's own scripts (a test's recorder of what the page is sent).
//
// While the window is held, each line on standard input is a step:
//   run <base64 of a script body>   runs it; prints "result=..." or "error=..."
//   reload                          reloads the page; prints "loaded" once loaded
// Any other line is ignored.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/resume.hpp"
#include "desktop/app/window.hpp"

namespace {

// A string literal for the test's own values (addresses and tokens, which
// hold no quotes or backslashes).
std::string js_string(const std::string& text) { return "\"" + text + "\""; }

struct Probe {
    std::string script;
    guint hold_ms = 0;
    int status = 1;
    bool ran = false;
    bool finished = false;
    guint hold_timer = 0;
    guint hold_input = 0;
    WebKitWebView* view = nullptr;
    std::string input;             // a step line not yet complete
    bool reloading = false;        // a "reload" step waits for its load
};

void print_line(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The outcome of a script, as the result line prints it.
std::string outcome(GObject* view, GAsyncResult* result)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) return std::string("error=") + (error ? error->message : "no value");
    g_autofree char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
    return std::string("result=") + (json ? json : "null");
}

void on_step_result(GObject* view, GAsyncResult* result, gpointer) { print_line(outcome(view, result)); }

void run_step(Probe& probe, const std::string& line)
{
    if (line == "reload") {
        probe.reloading = true;
        webkit_web_view_reload(probe.view);
    } else if (line.starts_with("run ")) {
        gsize size = 0;
        g_autofree guchar* body = g_base64_decode(line.c_str() + 4, &size);
        const std::string script(reinterpret_cast<const char*>(body), size);
        webkit_web_view_call_async_javascript_function(probe.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, &on_step_result, &probe);
    }
}

// Called once, by whichever of the two hold sources comes first; the other
// goes, so that it cannot end a later main loop (--linger-ms).
void end_hold(Probe& probe)
{
    for (guint* source : {&probe.hold_timer, &probe.hold_input}) {
        if (*source != 0) g_source_remove(std::exchange(*source, 0));
    }
    gtk_main_quit();
}

void finish(Probe& probe, int status, const std::string& line)
{
    // Only the first outcome counts: the time limit may still fire while the
    // window is held after the result.
    if (probe.finished) return;
    probe.finished = true;
    print_line(line);
    probe.status = status;
    if (probe.hold_ms == 0) return gtk_main_quit();
    probe.hold_timer = g_timeout_add(probe.hold_ms, +[](gpointer data) -> gboolean {
        auto& p = *static_cast<Probe*>(data);
        p.hold_timer = 0; // this source ends by returning G_SOURCE_REMOVE
        end_hold(p);
        return G_SOURCE_REMOVE;
    }, &probe);
    probe.hold_input = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                     +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto& p = *static_cast<Probe*>(data);
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            p.input.append(chunk, static_cast<std::size_t>(n));
            for (auto end = p.input.find('\n'); end != std::string::npos; end = p.input.find('\n')) {
                const std::string step = p.input.substr(0, end);
                p.input.erase(0, end + 1);
                run_step(p, step);
            }
            return G_SOURCE_CONTINUE;
        }
        p.hold_input = 0;
        end_hold(p);
        return G_SOURCE_REMOVE;
    }, &probe);
}

void on_result(GObject* view, GAsyncResult* result, gpointer data)
{
    auto& probe = *static_cast<Probe*>(data);
    const std::string line = outcome(view, result);
    finish(probe, line.starts_with("result=") ? 0 : 1, line);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto& probe = *static_cast<Probe*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (probe.reloading) {
        probe.reloading = false;
        return print_line("loaded");
    }
    if (probe.ran) return;
    probe.ran = true;
    webkit_web_view_call_async_javascript_function(view, probe.script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &on_result, &probe);
}

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    if (!gtk_init_check(&argc, &argv)) {
        std::printf("error=no display\n");
        return 1;
    }
    Probe probe{.script = args["--script"],
                .hold_ms = static_cast<guint>(args.contains("--hold-ms") ? std::atoi(args["--hold-ms"].c_str()) : 0)};
    auto window = std::make_unique<plimo::desktop::MainWindow>(plimo::desktop::WindowOptions{
        .backend_url = args["--backend"],
        // The script plimo-desktop's launch hands to the window.
        .init_script = "window.__VYN_BACKEND__ = " + js_string(args["--backend"]) +
                       "; window.__VYN_UI_ORIGIN__ = \"http://plimo.localhost\"; window.__PLIMO_LAUNCH_TOKEN__ = " +
                       js_string(args["--token"]) + ";" +
                       (args.contains("--record") ? "\n(() => {\n" + args["--record"] + "\n})();" : std::string()),
        .data_dir = args["--data"],
        .cache_dir = args["--cache"],
        .assets = plimo::desktop::asset_table(),
        .opener = nullptr,
        .home = args["--home"],
        .unsandboxed =
            [](const std::string& reason) {
                std::printf("unsandboxed=%s\n", reason.c_str());
                std::fflush(stdout);
            },
        .mock_capture = args["--mock-capture"] == "1",
        .context_menu =
            [](const std::vector<std::string>& kept) {
                std::string line = "context-menu=";
                for (const std::string& name : kept) line += (line.ends_with('=') ? "" : ",") + name;
                print_line(line);
            },
    });
    // As in plimo-desktop: a resume reported by logind wakes the page.
    plimo::desktop::ResumeWatch resume([&window] { window->wake(); });
    probe.view = window->view();
    g_signal_connect(window->view(), "load-changed", G_CALLBACK(&on_load_changed), &probe);
    const int limit = args.contains("--limit-seconds") ? std::atoi(args["--limit-seconds"].c_str()) : 60;
    g_timeout_add_seconds(static_cast<guint>(limit), +[](gpointer data) -> gboolean {
        finish(*static_cast<Probe*>(data), 1, "error=the page did not finish in time");
        return G_SOURCE_REMOVE;
    }, &probe);
    gtk_main();
    window.reset();
    if (args.contains("--linger-ms")) {
        g_timeout_add(static_cast<guint>(std::atoi(args["--linger-ms"].c_str())), +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
        gtk_main();
    }
    return probe.status;
}
