#pragma once
// The echo-cancellation comparison recording: the microphone recorded twice for the same time,
// once plainly and once with echo cancellation, into two CAF files in a private folder, with a
// report of the paths, the formats before and after cancelling is enabled, and the input in use.
// It records nothing into the library.
//
// The folder is "quorvane-aec-spike" in $XDG_RUNTIME_DIR, or "quorvane-aec-spike-{uid}" in the
// temporary folder when there is none; it is created 0700 and refused unless it is a real
// folder owned by this user and closed to others, so nobody else can plant or read the takes.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quorvane::capture {

// Creates (or checks) the private folder; errors are "mkdir {folder}: {why}".
Result<std::filesystem::path> aec_spike_folder();

// The report object, keys in order: plain_path, vp_path, preferred_mic, effective_default_input,
// device_pinned, plain_format, vp_format_before_enable, vp_format_after_enable, secs, container.
// Runs on a worker thread of its own and waits for it; a negative, non-finite or too large
// `secs`, or any other failure of the worker, is "aec-spike worker thread panicked".
Result<nlohmann::ordered_json> aec_spike_record(double secs);

}  // namespace quorvane::capture
