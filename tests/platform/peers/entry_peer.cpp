// A GTK window with one text entry, for the x11 tests. Prints "window XID" once the window is
// mapped and "text HEX" (the entry's UTF-8 text, hex-encoded) after every change. On SIGUSR1 it
// prints "busy" and keeps its main loop busy for 1.5 s, as an application does on a slow machine.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <string>

namespace {

void print_text(GtkEditable* entry, gpointer) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  std::string hex;
  char buf[3];
  for (const char* p = text; *p != '\0'; ++p) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(*p));
    hex += buf;
  }
  std::printf("text %s\n", hex.c_str());
  std::fflush(stdout);
}

gboolean print_window(GtkWidget* window, GdkEvent*, gpointer) {
  std::printf("window %lu\n", GDK_WINDOW_XID(gtk_widget_get_window(window)));
  std::fflush(stdout);
  return FALSE;
}

gboolean be_busy(gpointer) {
  std::printf("busy\n");
  std::fflush(stdout);
  g_usleep(1500 * 1000);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "sorvane entry peer");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(print_text), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(print_window), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  g_unix_signal_add(SIGUSR1, be_busy, nullptr);
  gtk_main();
  return 0;
}
