#pragma once

namespace ulmo {

// Keeps what the heap holds after a stream ends bounded; called once at start, before threads run.
// The allocator otherwise raises its own thresholds whenever a large block is freed: after the
// first stream's pictures (megabytes each) go, every later stream's pictures come from the
// per-thread arenas instead of their own mappings, and what an arena frees at its end is kept for
// reuse, never handed back, not even by ReturnFreedMemory. Each stream would leave tens of
// megabytes resident behind it, up to a few hundred over the arenas of the encoding threads.
void KeepFreedMemoryBounded();

// Hands the heap's free pages back to the system. A finished stream frees its encoder's pictures
// and buffers, and what lay between blocks still in use stays resident until this is called.
void ReturnFreedMemory();

}  // namespace ulmo
