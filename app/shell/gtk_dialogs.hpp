#pragma once
// Native dialogs the windowed shell offers its pages.
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace quorvane::shell {

// An open dialog over parent (may be null): args {multiple?, title?, directory? (pick
// folders), defaultPath? (the folder it opens in)}; answer(true, json) gets the
// chosen paths as a JSON list, or null when the user cancels. Names that are not valid UTF-8
// cannot travel as JSON text and are left out.
void open_file_dialog(GtkWindow* parent, const nlohmann::json& args, std::function<void(bool, std::string)> answer);

// The windowed app could not start: the reason in a modal message box, on the main thread,
// until the user closes it. The title names it for the desktop (and for tests that find it).
inline constexpr const char* kStartFailureTitle = "quorvane could not start";
void show_start_failure(const std::string& reason);

}  // namespace quorvane::shell
