/*
 * Keeps the quit request in one atomic flag, usable from several threads without a lock.
 */
#include "runtime/quitting.hpp"

#include <atomic>

namespace quorvane {
namespace {

std::atomic<bool> asked{false};

}  // namespace

void mark_quitting() { asked.store(true); }
bool quitting() { return asked.load(); }

}  // namespace quorvane
