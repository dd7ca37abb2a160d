// The floor for the desktop window's weight and start: the smallest WebKitGTK program that
// shows a page, with the web view's defaults. bench/window/window_weight.mjs and
// window_paint.mjs start it beside Zentrova.
//
//   window_floor [--never] [--paint]
//     --never: hardware acceleration policy "never"
//     --paint: print "paint [navigation start, first paint]" (ms since the epoch) once the
//              page's first content is painted
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "paint_probe.hpp"

int main(int argc, char** argv) {
  bool never = false;
  bool paint = false;
  for (int i = 1; i < argc; ++i) {
    never = never || std::strcmp(argv[i], "--never") == 0;
    paint = paint || std::strcmp(argv[i], "--paint") == 0;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (never) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (paint) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       webkit_web_view_call_async_javascript_function(
                           v, zv::bench::kFirstPaintScript, -1, nullptr, nullptr, nullptr, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer) {
                             JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                                 WEBKIT_WEB_VIEW(source), result, nullptr);
                             char* text = value ? jsc_value_to_json(value, 0) : nullptr;
                             std::printf("paint %s\n", text ? text : "[-1,-1]");
                             std::fflush(stdout);
                             g_free(text);
                             if (value) g_object_unref(value);
                           },
                           nullptr);
                     }),
                     nullptr);
  }
  webkit_web_view_load_html(view,
                            "<!doctype html><html><body style='font-family:sans-serif'>"
                            "<h1>Hello</h1><p>A small page.</p><button>Button</button></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
