#pragma once
// The process-wide fact that the app was asked to quit. From then on nothing new starts: an HTTP
// transfer (every download) is refused as cancelled, and the job starters look here too. Only
// the app's entry marks it; nothing clears it.
namespace quorvane {

void mark_quitting();
bool quitting();

}  // namespace quorvane
