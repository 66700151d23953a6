/*
 * Shows the native GTK dialogs of the windowed shell. The file dialog does not block: it is shown,
 * the function returns, and the response handler later delivers the answer and releases what the
 * dialog held. The start failure box instead runs its own loop and returns once it is closed.
 */
#include "shell/gtk_dialogs.hpp"

#include <memory>

#include "ipc/command_index.hpp"
#include "ipc/shell_command_args.hpp"

namespace quorvane::shell {

void open_file_dialog(GtkWindow* parent, const nlohmann::json& value, std::function<void(bool, std::string)> answer) {
  auto args = read_value<ipc::OpenDialogArgs>(value);
  if (!args) {
    // Bad arguments are answered before the function returns, with false and the message as a JSON
    // string; no dialog is created.
    answer(false, nlohmann::json("invalid args for command `" + std::string(ipc::kOpenDialogCommand) + "`: " + args.error()).dump());
    return;
  }
  const std::string title = args->title.value_or("Open");
  const bool multiple = args->multiple.value_or(false);
  const bool directory = args->directory.value_or(false);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      directory ? "_Choose" : "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (args->defaultPath) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), args->defaultPath->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // A plain C signal handler cannot capture, so the callback moves to the heap and travels as the
  // signal's data. The handler's unique_ptr takes it back, which makes it good for one response
  // only.
  auto* pending = new std::function<void(bool, std::string)>(std::move(answer));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(bool, std::string)>> reply(
                         static_cast<std::function<void(bool, std::string)>*>(data));
                     // Stays null for every response but accept. An accepted choice gives a list,
                     // even an empty one when no name could be kept, so callers can tell it from a
                     // cancel.
                     nlohmann::json paths = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       paths = nlohmann::json::array();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* item = files; item != nullptr; item = item->next) {
                         auto* name = static_cast<char*>(item->data);
                         // dump() throws on text that is not UTF-8, so such a name must be dropped
                         // before it gets there. It is freed either way.
                         if (g_utf8_validate(name, -1, nullptr)) paths.push_back(name);
                         g_free(name);
                       }
                       g_slist_free(files);
                     }
                     (*reply)(true, paths.dump());
                     // Drops the reference taken when the chooser was created, which kept it alive
                     // while it was showing.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_start_failure(const std::string& reason) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             kStartFailureTitle);
  // The reason goes in as an argument, so a percent sign in it is not read as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kStartFailureTitle);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace quorvane::shell
