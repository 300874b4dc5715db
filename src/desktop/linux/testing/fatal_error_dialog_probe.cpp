// The fatal-error dialog as the user sees it: shown for real, read back from GTK while it is
// up (its caption, text, icon and buttons), then closed with its button. Exits 0 when all of
// it is as it must be. Run inside scripts/with_desktop_session.sh.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "desktop/fatal_error.h"
#include "desktop/texts.h"

namespace {

// Text that must reach the user as it is: neither a format nor markup.
constexpr const char* kMessage = "web view: %s <b>not</b> found & \"gone\"";

struct Seen {
  bool found = false;
  std::string title;
  std::string text;
  bool error_icon = false;
  bool markup = true;
  int other_buttons = 0;
  bool ok_button = false;
};

// Runs inside the dialog's own loop: reads the dialog and answers it with its button.
gboolean ReadAndClose(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
      dialog = GTK_WIDGET(l->data);
    }
  }
  g_list_free(toplevels);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;  // not on screen yet

  seen->found = true;
  seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  gboolean markup = TRUE;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(dialog, "text", &text, "use-markup", &markup, "message-type", &type, nullptr);
  seen->text = text ? text : "";
  g_free(text);
  seen->markup = markup;
  seen->error_icon = type == GTK_MESSAGE_ERROR;
  for (int response :
       {GTK_RESPONSE_CANCEL, GTK_RESPONSE_CLOSE, GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    if (gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)) ++seen->other_buttons;
  }
  seen->ok_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_button_clicked(
      GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)));
  return G_SOURCE_REMOVE;
}

int Check(bool ok, const char* what) {
  if (!ok) std::printf("wrong: %s\n", what);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Seen seen;
  g_timeout_add(20, ReadAndClose, &seen);
  torvik::desktop::ShowFatalError(torvik::desktop::kStartFailedTitle, kMessage);

  int wrong = 0;
  wrong += Check(seen.found, "the dialog was shown");
  wrong += Check(seen.title == "torvik.lan не удалось запустить", "its caption");
  wrong += Check(seen.text == kMessage, "its text, as given");
  wrong += Check(!seen.markup, "its text is not markup");
  wrong += Check(seen.error_icon, "the error icon");
  wrong += Check(seen.ok_button && seen.other_buttons == 0, "the OK button alone");
  if (wrong == 0) std::printf("fatal error dialog: ok\n");
  std::fflush(stdout);
  return wrong == 0 ? 0 : 1;
}
