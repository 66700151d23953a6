/*
 * Counts processors from the affinity mask of the calling thread, and estimates the idle ones by
 * reading the kernel's tick counters twice with a sleep between. Each processor contributes the
 * fraction of its elapsed ticks that were idle. A failure on the way falls back to the usable
 * count, so callers get a positive number in every case.
 */
#include "runtime/processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quorvane {
namespace {

struct Ticks {
  unsigned long long idle = 0, total = 0;
};

// Per processor of `allowed`, its idle and total ticks so far; nullopt when unreadable.
std::optional<std::map<int, Ticks>> read_ticks(const cpu_set_t& allowed) {
  std::ifstream stat("/proc/stat");
  if (!stat) return std::nullopt;
  std::map<int, Ticks> ticks;
  std::string line;
  while (std::getline(stat, line)) {
    // A digit must follow "cpu": this passes over the summary line of all processors, which has a
    // space there, and the lines that are not about processors.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
    // user nice system idle iowait irq softirq steal (guest time is within user already)
    unsigned long long value[8] = {};
    for (auto& v : value) fields >> v;
    if (!fields) continue;
    Ticks t;
    // Time spent waiting for I/O counts as idle, since the processor could run something else
    // meanwhile.
    t.idle = value[3] + value[4];
    for (auto v : value) t.total += v;
    ticks[cpu] = t;
  }
  if (ticks.empty()) return std::nullopt;
  return ticks;
}

}  // namespace

int usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    if (const int count = CPU_COUNT(&allowed); count > 0) return count;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Blocks the caller for the length of `sample`, unless the mask or the first reading cannot be
// had.
int idle_processors(std::chrono::milliseconds sample) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) == 0) return usable_processors();
  const int usable = CPU_COUNT(&allowed);
  const auto before = read_ticks(allowed);
  if (!before) return usable;
  std::this_thread::sleep_for(sample);
  const auto after = read_ticks(allowed);
  if (!after) return usable;
  double idle = 0;
  for (const auto& [cpu, now] : *after) {
    const auto then = before->find(cpu);
    // A processor absent from the first reading, or whose counters did not advance, adds nothing;
    // the second test also prevents a division by zero.
    if (then == before->end() || now.total <= then->second.total) continue;
    idle += double(now.idle - then->second.idle) / double(now.total - then->second.total);
  }
  // Two processors idle for 0.9 and 0.7 of the sample sum to 1.6, which rounds to 2.
  return std::clamp(static_cast<int>(std::lround(idle)), 1, usable);
}

}  // namespace quorvane
