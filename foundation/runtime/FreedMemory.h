#pragma once

namespace ulmo {

// Hands the heap's free pages back to the system. The allocator keeps what a finished stream freed
// (its encoder's pictures and buffers, tens of megabytes spread over the arenas of threads that have
// ended) for later use, so without this a hub's size after its streams end only grows.
void ReturnFreedMemory();

}  // namespace ulmo
