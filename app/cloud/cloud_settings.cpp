/*
 * Opens a URL through xdg-open and waits for it, so callers needing a prompt answer use another
 * thread.
 */
#include "cloud/cloud_settings.hpp"

#include "runtime/subprocess.hpp"

namespace quorvane::cloud {

void open_in_browser(const std::string& url) {
  SubprocessOptions options;
  options.program = "xdg-open";
  options.args = {url};
  options.stdout_opts.capture = false;
  options.stderr_opts.capture = false;
  (void)run(std::move(options));
}

}  // namespace quorvane::cloud
