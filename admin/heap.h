#pragma once
// The heap of a program that reads whole tables into memory, works on them
// and ends: dynform-admin.
#include <memory>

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

// Whether what is left at exit is freed there one piece at a time: only
// under the sanitizers, which report anything never freed.
bool FreesAtExit();
void FreeAtExit(std::shared_ptr<void> object);

// Hands an object over to the end of the process, and gives it back to use
// until then. Its memory goes back with the process, all at once, instead of
// piece by piece: a menu of 100,000 items takes 50 ms to free, for nothing.
template <class T>
T& KeepUntilExit(std::unique_ptr<T> object)
{
    T& kept = *object;
    if (FreesAtExit())
        FreeAtExit(std::shared_ptr<T>(std::move(object)));
    else
        object.release();
    return kept;
}

} // namespace Heap
