#include "desktop/app/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "desktop/app/page_scripts.hpp"
#include "desktop/app/web_sandbox.hpp"

namespace plimo::desktop {

namespace fs = std::filesystem;

namespace {

bool on_page(std::string_view uri) { return uri.starts_with(PAGE_PREFIX) || uri == "plimo://localhost"; }

std::string origin_of(std::string_view url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto end = url.find('/', scheme + 3);
    return std::string(url.substr(0, end));
}

std::string string_property(JSCValue* object, const char* name)
{
    g_autoptr(JSCValue) value = jsc_value_object_get_property(object, name);
    if (!value || !jsc_value_is_string(value)) return {};
    g_autofree char* text = jsc_value_to_string(value);
    return text ? text : "";
}

std::vector<std::string> string_list_property(JSCValue* object, const char* name)
{
    std::vector<std::string> out;
    g_autoptr(JSCValue) list = jsc_value_object_get_property(object, name);
    if (!list || !jsc_value_is_array(list)) return out;
    g_autoptr(JSCValue) length = jsc_value_object_get_property(list, "length");
    const auto n = length ? jsc_value_to_int32(length) : 0;
    for (gint32 i = 0; i < n && i < 1000; ++i) {
        g_autoptr(JSCValue) item = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
        if (!item || !jsc_value_is_string(item)) continue;
        g_autofree char* text = jsc_value_to_string(item);
        out.emplace_back(text ? text : "");
    }
    return out;
}

// What of the web view's own context menu the window keeps: the clipboard's
// entries, where the pointer is on editable text or a selection. Back,
// Forward, Reload, Stop, Inspect and the rest are a browser's, not this
// program's; the page shows menus of its own where it has any.
struct KeptMenuItem {
    WebKitContextMenuAction action;
    const char* name;
};
constexpr KeptMenuItem KEPT_MENU_ITEMS[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "paste as plain text"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select all"},
};

const char* kept_item_name(WebKitContextMenuAction action)
{
    for (const KeptMenuItem& kept : KEPT_MENU_ITEMS)
        if (kept.action == action) return kept.name;
    return nullptr;
}

} // namespace

fs::path default_data_dir() { return fs::path(g_get_user_data_dir()) / "plimo"; }
fs::path default_cache_dir() { return fs::path(g_get_user_cache_dir()) / "plimo"; }

struct MainWindow::State {
    WindowOptions options;
    std::string policy;
    // Each file is decompressed on its first request and kept for the run.
    std::vector<GBytes*> served;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    ~State()
    {
        for (GBytes* b : served)
            if (b) g_bytes_unref(b);
        if (window) gtk_widget_destroy(window);
        if (content) g_object_unref(content);
        if (context) g_object_unref(context);
    }

    GBytes* bytes_of(const Asset& asset)
    {
        const auto index = static_cast<std::size_t>(&asset - options.assets.data());
        if (!served[index]) {
            auto* text = new std::string(decompress(asset));
            served[index] = g_bytes_new_with_free_func(text->data(), text->size(),
                                                       [](gpointer p) { delete static_cast<std::string*>(p); }, text);
        }
        return served[index];
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<State*>(data);
        const Asset& asset = lookup_asset(self->options.assets, request_path(webkit_uri_scheme_request_get_uri(request)));
        GBytes* bytes = nullptr;
        try {
            bytes = self->bytes_of(asset);
        } catch (const std::exception& e) {
            g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
            webkit_uri_scheme_request_finish_error(request, error);
            return;
        }
        gsize size = 0;
        const auto* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
        g_autoptr(WebKitURISchemeResponse) response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        const std::string type(content_type(asset.path, std::string_view(data_ptr, size)));
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", self->policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
    }

    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data)
    {
        auto* self = static_cast<State*>(data);
        BridgeCall call;
        if (value && jsc_value_is_object(value)) {
            call.command = string_property(value, "command");
            call.url = string_property(value, "url");
            call.path = string_property(value, "path");
            call.paths = string_list_property(value, "paths");
        }
        const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
        std::optional<std::string> error;
        if (!uri || !on_page(uri)) {
            // Only the embedded pages may call the desktop.
            error = "Command " + call.command + " not allowed by ACL";
        } else {
            error = run_bridge_call(call, *self->options.opener, self->options.home);
        }
        if (error) {
            webkit_script_message_reply_return_error_message(reply, error->c_str());
        } else {
            g_autoptr(JSCValue) done = jsc_value_new_undefined(jsc_value_get_context(value));
            webkit_script_message_reply_return_value(reply, done);
        }
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data)
    {
        auto* self = static_cast<State*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string uri = raw ? raw : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            if (on_page(uri)) return FALSE;
            // The window never leaves the embedded pages: a link the user
            // followed goes to the system's handler instead.
            webkit_policy_decision_ignore(decision);
            if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                url_allowed(uri))
                self->options.opener->open_uri(uri);
            return TRUE;
        }
        // A new window (a "_blank" link, window.open): the address goes to
        // the system's handler once, and no second web view is made.
        webkit_policy_decision_ignore(decision);
        if (url_allowed(uri)) self->options.opener->open_uri(uri);
        return TRUE;
    }

    // The web view's menu keeps only the clipboard's entries; with none of
    // them left no menu is shown at all. A page that handles the right
    // click itself never gets here.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer data)
    {
        auto* self = static_cast<State*>(data);
        std::vector<std::string> kept;
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* at = items; at; at = at->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(at->data);
            const char* name = webkit_context_menu_item_is_separator(item)
                                   ? nullptr
                                   : kept_item_name(webkit_context_menu_item_get_stock_action(item));
            if (name)
                kept.emplace_back(name);
            else
                webkit_context_menu_remove(menu, item);
        }
        g_list_free(items);
        if (self->options.context_menu) self->options.context_menu(kept);
        return kept.empty() ? TRUE : FALSE;
    }

    // The page may record the microphone for dictation, and nothing else:
    // no camera, no screen, no other permission, and only while the window
    // shows the embedded page. A request left unanswered is denied by
    // WebKit, so each one is answered here.
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer)
    {
        const char* uri = webkit_web_view_get_uri(view);
        bool allow = false;
        if (uri && on_page(uri) && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            allow = webkit_user_media_permission_is_for_audio_device(media) &&
                    !webkit_user_media_permission_is_for_video_device(media) &&
                    !webkit_user_media_permission_is_for_display_device(media);
        }
        if (allow)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }
};

MainWindow::MainWindow(WindowOptions options) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.options = std::move(options);
    s.policy = page_policy(origin_of(s.options.backend_url));
    s.served.assign(s.options.assets.size(), nullptr);
    if (!s.options.opener) s.options.opener = std::make_shared<SystemOpener>();

    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
        "base-data-directory", s.options.data_dir.c_str(), "base-cache-directory", s.options.cache_dir.c_str(), nullptr);
    s.context = webkit_web_context_new_with_website_data_manager(data);
    // The page shows agent output and file previews that nobody vouches for,
    // so its web process runs in WebKit's sandbox, which must be chosen
    // before the first web view exists. The page needs no folder of the
    // user's granted into it: its files come from this process through the
    // plimo scheme, its requests go out through WebKit's network process,
    // and its storage lives in the website data folders, which WebKit
    // manages itself. Where the sandbox cannot start, WebKit would abort the
    // program at the first page load; the window shows the page without it
    // instead, and says so.
    if (const auto refusal = sandbox_refusal()) {
        if (s.options.unsandboxed) s.options.unsandboxed(*refusal);
    } else {
        webkit_web_context_set_sandbox_enabled(s.context, TRUE);
    }
    webkit_web_context_register_uri_scheme(s.context, "plimo", &State::on_scheme_request, &s, nullptr);
    // Secure: the page is a secure context (clipboard, microphone). CORS:
    // its cross-origin requests to the backend carry its origin.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "plimo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "plimo");

    s.content = webkit_user_content_manager_new();
    const char* const page_only[] = {"plimo://localhost/*", nullptr};
    for (const std::string& source : {s.options.init_script, bridge_script()}) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
        webkit_user_content_manager_add_script(s.content, script);
        webkit_user_script_unref(script);
    }
    const std::string channel(BRIDGE_CHANNEL);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(s.content, channel.c_str(), nullptr))
        throw std::runtime_error("cannot register the bridge channel");
    g_signal_connect(s.content, ("script-message-with-reply-received::" + channel).c_str(),
                     G_CALLBACK(&State::on_bridge_message), &s);

    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                                          s.content, nullptr));
    if (!s.view) throw std::runtime_error("cannot create the web view");
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(&State::on_decide_policy), &s);
    WebKitSettings* settings = webkit_web_view_get_settings(s.view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (s.options.mock_capture) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    g_signal_connect(s.view, "permission-request", G_CALLBACK(&State::on_permission_request), &s);
    g_signal_connect(s.view, "context-menu", G_CALLBACK(&State::on_context_menu), &s);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!s.window) throw std::runtime_error("cannot create the window");
    gtk_window_set_title(GTK_WINDOW(s.window), "Plimo");
    gtk_window_set_default_size(GTK_WINDOW(s.window), 1280, 800);
    // The smallest size at which the page shows its whole layout, the
    // footer with the sign-in and connection state below the composer
    // (shorter, the page folds the footer away); a window manager keeps the
    // window at least this large.
    GdkGeometry smallest{};
    smallest.min_width = MIN_WIDTH;
    smallest.min_height = MIN_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &smallest, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<State*>(data);
                         self->window = nullptr;
                         self->view = nullptr;
                     }),
                     &s);
    webkit_web_view_load_uri(s.view, std::string(PAGE_ENTRY).c_str());
    if (!s.options.show_later) gtk_widget_show_all(s.window);
}

MainWindow::~MainWindow() = default;

void MainWindow::show()
{
    if (state_->window && !gtk_widget_get_visible(state_->window)) gtk_widget_show_all(state_->window);
}

void MainWindow::wake()
{
    if (!state_->view) return;
    webkit_web_view_evaluate_javascript(state_->view, WAKE_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MainWindow::backend_gone(std::function<void(bool shown, const std::string& error)> told)
{
    State& s = *state_;
    if (!s.view) return;
    const char* const page_only[] = {"plimo://localhost/*", nullptr};
    WebKitUserScript* mark = webkit_user_script_new(BACKEND_GONE_MARK, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
    webkit_user_content_manager_add_script(s.content, mark);
    webkit_user_script_unref(mark);
    using Told = std::function<void(bool, const std::string&)>;
    webkit_web_view_evaluate_javascript(
        s.view, BACKEND_GONE_SCRIPT, -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Told> done(static_cast<Told*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!*done) return;
            if (!value) return (*done)(false, error ? error->message : "no value");
            (*done)(jsc_value_is_boolean(value) && jsc_value_to_boolean(value), "");
        },
        new Told(std::move(told)));
}

GtkWidget* MainWindow::widget() const { return state_->window; }
WebKitWebView* MainWindow::view() const { return state_->view; }

} // namespace plimo::desktop
