#pragma once
// The calling thread's stack as return addresses, without symbols.

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// Fills `out` with the return addresses of the calling thread's stack,
// innermost first: the first is where the caller returns to, then further
// out; returns how many it wrote. Allocates nothing once `warm_stack_capture` has run.
std::size_t capture_stack(std::span<std::uintptr_t> out);

// The C library's unwinder is loaded on first use; this loads it, so a later
// capture (in a panic, maybe out of memory) need not.
void warm_stack_capture();

}  // namespace base
