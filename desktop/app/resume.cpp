/*
 * Connects to the system bus without blocking, subscribes to logind's sleep signal and calls
 * on_resume when the signal says sleep has ended. The State is passed as a raw pointer to both
 * callbacks, so its destructor must cut off each of them.
 */
#include "desktop/app/resume.hpp"

#include <gio/gio.h>

namespace plimo::desktop {

struct ResumeWatch::State {
    std::function<void()> on_resume;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    guint subscription = 0;

    ~State()
    {
        // Covers destruction while the connection is still pending: the cancelled request finishes
        // with an error, and on_bus returns before it touches the freed State.
        g_cancellable_cancel(cancellable);
        if (bus && subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (bus) g_object_unref(bus);
        g_object_unref(cancellable);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                          gpointer data)
    {
        // g_variant_get requires a matching type, so a signal with other arguments is dropped
        // first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = TRUE;
        g_variant_get(parameters, "(b)", &sleeping);
        if (!sleeping) static_cast<State*>(data)->on_resume();
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data)
    {
        g_autoptr(GError) error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) return; // no system bus, or the watch was stopped
        auto* self = static_cast<State*>(data);
        // The reference from g_bus_get_finish is kept here and released by the destructor.
        self->bus = bus;
        // With a well-known sender name the bus delivers only what the
        // name's current owner sends, so no other peer can fake a resume.
        self->subscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, self, nullptr);
    }
};

ResumeWatch::ResumeWatch(std::function<void()> on_resume) : state_(std::make_unique<State>())
{
    // Set before the bus is requested, so the callback is in place before any signal can arrive.
    state_->on_resume = std::move(on_resume);
    g_bus_get(G_BUS_TYPE_SYSTEM, state_->cancellable, &State::on_bus, state_.get());
}

ResumeWatch::~ResumeWatch() = default;

} // namespace plimo::desktop
