// Drives the client's token store as the desktop run does: opened on the main thread, which
// then runs a GLib main loop as the window's thread does, while another thread (standing for
// the bridge's) makes the calls. Runs the steps of its command line in order:
//   token_store_probe [server ORIGIN | save TOKEN | load | forget]...
// `server` makes ORIGIN the server the later steps act on (at first "https://a.example");
// `load` prints its token on a line of standard output; the store's log goes to standard
// error.
#include <glib.h>

#include <cstdio>
#include <string>
#include <thread>

#include "store/secret_token_store.h"

namespace {

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace torvik;
  auto store = store::OpenTokenStore(
      LogFunc([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }));

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  std::thread calls([&] {
    std::string server = "https://a.example";
    for (int i = 1; i < argc && status == 0; ++i) {
      const std::string step = argv[i];
      if (step == "server" && i + 1 < argc) {
        server = argv[++i];
      } else if (step == "save" && i + 1 < argc) {
        if (Error err = store->Save(server, argv[++i])) {
          std::fprintf(stderr, "save: %s\n", err.Text().c_str());
          status = 1;
        }
      } else if (step == "load") {
        std::printf("%s\n", store->Load(server).c_str());
      } else if (step == "forget") {
        store->Forget(server);
      } else {
        std::fprintf(stderr,
                     "usage: token_store_probe [server ORIGIN | save TOKEN | load | forget]...\n");
        status = 2;
      }
    }
    std::fflush(stdout);
    // A source of the loop's context: it quits the loop once that runs, even when the steps
    // were done before it started.
    g_idle_add(Quit, loop);
  });
  g_main_loop_run(loop);
  calls.join();
  g_main_loop_unref(loop);
  return status;
}
