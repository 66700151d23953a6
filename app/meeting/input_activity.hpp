#pragma once
// The audio input devices and whether some program records from each: the sound server's
// sources (monitors of outputs are not inputs) and the recording streams attached to them.
// Streams of this process are not counted: its own recordings hold the detector quiet anyway.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane::meeting {

struct InputDevice {
  std::uint32_t id = 0;
  std::string name;      // the description, or "<device {id}>" without one
  bool running = false;  // some other program records from it
};

class InputActivity {
 public:
  virtual ~InputActivity() = default;
  // Starts watching; on_change runs (on the source's own thread) after any change of the
  // devices or their streams. Fails when the sound server cannot be watched.
  virtual Status watch(std::function<void()> on_change) = 0;
  // The input devices now, ascending id; empty when they cannot be read.
  virtual std::vector<InputDevice> devices() = 0;
};

// PulseAudio (and PipeWire's PulseAudio service), at the default server.
std::unique_ptr<InputActivity> pulse_input_activity();

}  // namespace quorvane::meeting
