#include "desktop/fatal_error.h"

#include <gtk/gtk.h>

namespace torvik::desktop {

void ShowFatalError(const std::string& title, const std::string& message) {
  gchar* text = g_utf8_make_valid(message.c_str(), -1);
  // "%s": the message is shown as it is, never read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text);
  g_free(text);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace torvik::desktop
