#pragma once
// The calling thread's stack as return addresses, without symbols.

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// Fills `out` with the return addresses of the calling thread's stack,
// innermost first, then further out; returns how many it wrote. The first is
// `from` when the stack holds it (a return address further out, such as the
// one a panic names, which leaves the frames in between out), otherwise
// where the caller returns to. Allocates nothing once `warm_stack_capture`
// has run.
std::size_t capture_stack(std::span<std::uintptr_t> out, const void* from = nullptr);

// The C library's unwinder is loaded on first use; this loads it, so a later
// capture (in a panic, maybe out of memory) need not.
void warm_stack_capture();

}  // namespace base
