#pragma once
// What the allocator keeps of memory freed by the receiver's work.
//
// A "catalog", "check" or "verify" of a large library, and the fingerprints of a device folder,
// take tens of megabytes for a moment, on whichever of the receiver's threads did the work. The C
// library's allocator keeps freed memory for reuse, in one arena per thread that allocated at the
// same time as another, and by default raises its bound for returning large blocks to the system
// each time it frees one: so without help the app would stay at the size of the largest request
// it ever answered, on every thread, long after the phone has gone.
namespace quen::storage {

// Sets the allocator's bounds once per process (later calls do nothing): few arenas, blocks of
// 4 MiB and more always given back to the system when freed, and the top of the heap given back
// above 8 MiB.
void boundHeldMemory() noexcept;

// Gives the memory that is free in every arena back to the system (a phone has left, or a large
// reply has gone out).
void giveBackFreedMemory() noexcept;

}  // namespace quen::storage
