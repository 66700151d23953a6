#pragma once
// "library:changed": the one announcement that the library's content changed, and the hand-off
// that keeps the manifests of shared items in step with it.
#include <functional>
#include <string_view>

#include "shell/shell.hpp"

namespace quorvane::shell {

// Sharing's service: one more pass over the manifests of shared items, run on sharing's own
// thread; the call returns at once. Sharing registers it as managed state under this type (a
// service is a struct of functions, see app/startup/subsystem_record.hpp); until it does, a
// library change asks nothing of it.
struct ManifestRefresher {
  std::function<void()> request_manifest_refresh;
};

// Sends "library:changed" with {reason} to every window, ignoring a failed emission, then
// asks for a manifest refresh whether or not the emission went out.
void emit_library_changed(Shell& app, std::string_view reason);

}  // namespace quorvane::shell
