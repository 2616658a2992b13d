// The one window of plimo-desktop: a GTK window "Plimo" holding one WebKit
// web view that shows the embedded page from the plimo:// scheme, with the
// initialization script, the bridge and the page policy.
//
// Everything here runs on the GTK main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/app/bridge.hpp"
#include "desktop/assets/asset_table.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace plimo::desktop {

struct WindowOptions {
    /// The backend's base address ("http://127.0.0.1:PORT").
    std::string backend_url;
    /// Run in every embedded page before its own scripts: the backend's
    /// address, the page origin and the launch token.
    std::string init_script;
    /// Where the page's local storage and other website data live across
    /// runs, and the web view's cache.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    /// The files the page is served from.
    std::span<const Asset> assets;
    /// Where allowed bridge commands go; the home folder bounds open_path.
    std::shared_ptr<Opener> opener;
    std::filesystem::path home;
    /// Called once, with the reason, when this machine cannot start WebKit's
    /// sandbox and the page's web process therefore runs without it.
    std::function<void(const std::string& reason)> unsandboxed;
    /// Leaves the window unmapped until show(): the web view and its
    /// processes start, and the page's load is asked for, while the caller
    /// still waits for the backend. The page's files are served from the
    /// main loop, so none of its scripts runs before that loop turns.
    bool show_later = false;
    /// WebKit's stand-in microphone and camera instead of the machine's
    /// devices; for the window probe only, so that dictation can be driven
    /// where no sound card exists.
    bool mock_capture = false;
    /// Told, at each right click the page leaves to the web view, the
    /// entries its menu keeps ("copy", "paste", ...; none: no menu is
    /// shown). For the window probe.
    std::function<void(const std::vector<std::string>& kept)> context_menu;
};

/// The window's smallest size: the page's layout fits there with nothing
/// folded away.
inline constexpr int MIN_WIDTH = 720;
inline constexpr int MIN_HEIGHT = 540;

/// The website data folders of a normal run: "plimo" under the user's data
/// and cache folders.
std::filesystem::path default_data_dir();
std::filesystem::path default_cache_dir();

class MainWindow {
public:
    /// Creates and shows the window (unless `show_later`) and starts loading the page, whose web
    /// process runs in WebKit's sandbox wherever this machine allows it.
    /// Needs an initialised GTK. Throws std::runtime_error when the window
    /// cannot be made.
    explicit MainWindow(WindowOptions options);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    /// Maps the window (made with `show_later`); nothing once it is shown
    /// or destroyed.
    void show();

    /// Raises "vyn-wake" in the page (after a resume); the result is not
    /// awaited and a failure is ignored.
    void wake();

    /// Tells the page that its backend has ended and is not started again,
    /// so that it says the window must be restarted instead of waiting for a
    /// connection that never comes; a later load of the page knows it from
    /// its start. `told` gets whether the page now shows that notice, or
    /// the error that kept the script from running.
    void backend_gone(std::function<void(bool shown, const std::string& error)> told);

    /// Nulls once the window has been destroyed (closed by the user).
    [[nodiscard]] GtkWidget* widget() const;
    [[nodiscard]] WebKitWebView* view() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

/// The script that wakes the page.
inline constexpr const char* WAKE_SCRIPT = "window.dispatchEvent(new Event('vyn-wake'))";
/// What the page learns when its backend has ended: a mark that its boot
/// reads, and the event for a page already running. The script's value says
/// whether the page's notice is now on screen.
inline constexpr const char* BACKEND_GONE_MARK = "window.__PLIMO_BACKEND_GONE__ = true;";
inline constexpr const char* BACKEND_GONE_SCRIPT =
    "window.__PLIMO_BACKEND_GONE__ = true; window.dispatchEvent(new Event('vyn-backend-gone'));"
    " (() => { const notice = document.getElementById('backend-gone'); return Boolean(notice && !notice.classList.contains('hidden')); })()";

} // namespace plimo::desktop
