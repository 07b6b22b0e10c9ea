#pragma once
// The heap of a program that reads whole tables into memory, works on them
// and ends: dynform-admin.

namespace Heap {

// Nearly everything such a program touches is memory it never touched
// before, and a first touch is a page fault: on the virtual machines we run
// on, about 12 µs for each 4 KiB page, a third of `dynform-admin menu`'s time
// on 10,000 rows. So the heap
// - sets aside a large top at once and asks the kernel for transparent huge
//   pages there (honoured where the kernel allows them for memory that asks,
//   Debian's default): one fault maps 2 MiB;
// - keeps what is freed, large blocks included, to serve again instead of
//   handing it back and faulting it in anew;
// - is one for every thread, so that what the driver frees after a statement,
//   on the data session's own thread, serves the build that follows.
//
// Call it before any thread starts. Not for a program that reads on several
// threads at once: they would queue for the one heap. Nothing happens under
// the sanitizers, whose allocator is their own, or without glibc.
void PrepareForLargeReads();

} // namespace Heap
