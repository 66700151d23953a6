#pragma once
// How many processors this process may run on: the affinity set a container, cgroup cpuset or
// `taskset` leaves it, else the online count; never below 1. Thread pools for compute size
// themselves from this, since more busy threads than processors spin against each other.
namespace quorvane {

int usable_processors();

}  // namespace quorvane
