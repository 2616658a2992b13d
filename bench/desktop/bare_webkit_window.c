/* The least a window of the desktop's own toolkit does to show the page: a
 * GTK 3 window of the desktop's size holding one WebKitGTK view that loads
 * URL, with no scheme handler, bridge, sandbox or data folders of its own.
 * desktop_bench.py builds it with the system compiler into its scratch
 * folder and times it against plimo-desktop.
 *   bare_webkit_window TITLE URL
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        g_printerr("usage: bare_webkit_window TITLE URL\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[1]);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
