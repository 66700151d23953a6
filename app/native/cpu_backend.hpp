#pragma once
// ggml's CPU back end is a set of modules, one per processor generation; the best one this
// processor runs is loaded once, before whisper, llama or the VAD first need a device.
#include <string>

namespace quorvane::native {

// Loads ggml's back ends from the native prefix (else from beside the executable or the
// working folder) on the first call; later calls return at once. Logs the CPU module chosen.
// False when no CPU back end could be loaded: every model load then fails with its own error.
bool load_cpu_backend();

// The file name of the loaded CPU module ("libggml-cpu-icelake.so"), or "" before a load
// or when none was found.
std::string cpu_backend_module();

}  // namespace quorvane::native
