// A service for the session bus test, started by the bus: it owns the name it is given, says so
// on standard error (which goes to the bus's log), and ignores SIGTERM and the bus closing, as a
// stuck service would, so that only SIGKILL ends it.
//
//   session_bus_probe <bus name>
#include <gio/gio.h>
#include <signal.h>
#include <stdio.h>

static void on_acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)data;
  fprintf(stderr, "session_bus_probe: owns %s\n", name);
}

static void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)data;
  fprintf(stderr, "session_bus_probe: lost %s, staying\n", name);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: session_bus_probe <bus name>\n");
    return 2;
  }
  // GDBus raises SIGTERM in its own process when the bus goes away: this one stays.
  signal(SIGTERM, SIG_IGN);
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_STARTER, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, NULL, on_acquired, on_lost, NULL, NULL);
  g_main_loop_run(loop);
  return 0;
}
