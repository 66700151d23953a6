#pragma once
// Gives the allocator's free pages back to the system. glibc keeps the memory a thread freed in
// that thread's arena for its next allocations, so after a large read, a dropped set or a large
// request the process would otherwise stay at its peak, and a burst of large requests served by
// many threads at the sum of their peaks. The caller decides when the work was large enough to
// be worth the walk over the arenas (a few milliseconds).
namespace quorvane {

void return_free_memory();

// Once at start, before any thread: allocations from 8 MiB on (a large request body, its parse)
// get pages of their own, which go back to the system when freed. Otherwise glibc raises that
// size to the largest block freed so far, and such blocks then sit at the top of a thread's heap,
// which neither a free nor return_free_memory gives back.
void give_large_allocations_their_own_pages();

// The same, a moment after the last call: for a request, whose buffers (the request itself, its
// parse, a command's arguments on another thread) are still held when its reply is written. A
// burst of large requests is walked once, after its last one.
void return_free_memory_soon();

}  // namespace quorvane
