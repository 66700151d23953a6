#pragma once
// How many processors this process may run on: the affinity set a container, cgroup cpuset or
// `taskset` leaves it, else the online count; never below 1. Thread pools for compute size
// themselves from this, since more busy threads than processors spin against each other.
//
// How many of those are idle now: the part of `sample` each one spent idle (from /proc/stat),
// summed and rounded; never below 1 nor above usable_processors(), and usable_processors() when
// /proc/stat cannot be read. Inference pools take this at the start of a run: their threads meet
// at a barrier after every step, so one thread that the scheduler puts behind another program
// holds all the others, and on a machine with no idle processor a single thread finishes first.
#include <chrono>

namespace quorvane {

int usable_processors();

int idle_processors(std::chrono::milliseconds sample = std::chrono::milliseconds(100));

}  // namespace quorvane
