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

}  // namespace quorvane::shell
