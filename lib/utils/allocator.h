// Process-wide malloc settings for processes that move large gRPC messages (the agent, and the
// tools that play agents).
//
// Call once at the start of main, before any thread exists. Not thread-safe.
#pragma once

#include <cstddef>

namespace zintra::utils {

// Blocks below this size come from malloc's heaps, not from mmap of their own.
inline constexpr size_t kMmapThreshold = 8 * 1024 * 1024;
// Free memory at the top of a heap is handed back to the system only beyond this size.
inline constexpr size_t kTrimThreshold = 16 * 1024 * 1024;

// A relayed file arrives and leaves in messages of about 1 MiB (4 MiB at most by default),
// each with a few buffers of its size (the message, its serialised bytes, the read buffers
// behind it). With glibc's defaults these are mapped and unmapped, or trimmed from the heap's
// top, around every message, and their pages fault in again each time: about a third of a
// receiving child's time and a fifth of the sending proxy's. Keeping blocks below
// kMmapThreshold in the heaps and up to kTrimThreshold free at each heap's top lets them be
// reused (8 MiB kept left a receiver trimming: the transport's read buffers come in bursts
// beyond one message). The cost is at most kTrimThreshold per malloc arena kept after a large
// transfer, nothing on an agent that moves no large messages. MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_ or their glibc tunables in the environment still decide when an
// operator sets them.
void KeepMessageBuffers();

}  // namespace zintra::utils
