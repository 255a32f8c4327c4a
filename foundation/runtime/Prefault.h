#pragma once

#include <cstddef>

namespace ulmo {

// Maps every page of [base, base + bytes) into this process now, writable, so the first frames
// written into or read from fresh memory (a shared segment, a new picture) do not pay a page fault
// per 4 KiB on the way of a frame. Content is kept; on kernels without populate-on-request each
// page is read and written back, so only memory that nobody else writes yet may be given.
void Prefault(void* base, std::size_t bytes);

}  // namespace ulmo
