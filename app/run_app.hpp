#pragma once
// Builds the shell (windowed, or headless with --headless / QUORVANE_HEADLESS=1), the command
// surface and the setup hook, then runs the event loop until the application quits.
namespace quorvane {

int run_app(int argc, char** argv);

}  // namespace quorvane
