// The floor for the desktop window's weight: the smallest WebKitGTK program that shows a page,
// with the web view's defaults. bench/window/window_weight.mjs starts it beside Zentrova.
//
//   window_floor [--never]   (--never: hardware acceleration policy "never")
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (argc > 1 && std::strcmp(argv[1], "--never") == 0) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view,
                            "<!doctype html><html><body style='font-family:sans-serif'>"
                            "<h1>Hello</h1><p>A small page.</p><button>Button</button></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
