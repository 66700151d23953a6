#include "shell/library_events.hpp"

#include <string>

namespace quorvane::shell {

void emit_library_changed(Shell& app, std::string_view reason) {
  // Nobody is told about a failed emission; the change itself already happened.
  (void)app.emit_all("library:changed", nlohmann::json{{"reason", std::string(reason)}});
  auto refresher = app.state().get<ManifestRefresher>();
  if (refresher && refresher->request_manifest_refresh) refresher->request_manifest_refresh();
}

}  // namespace quorvane::shell
