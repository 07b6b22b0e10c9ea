#include "heap.h"

#include <cstdlib> // says whether the C library is glibc
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DYNFORM_SANITIZED 1
#endif

#if defined(__GLIBC__) && !defined(DYNFORM_SANITIZED)
#define DYNFORM_TUNE_HEAP 1
#include <cstdint>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace Heap {

#ifdef DYNFORM_TUNE_HEAP
namespace {
void prepare()
{
    // Address space only: pages are made when first touched.
    constexpr int kTop = 256 << 20;
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // glibc's ceiling; also ends its moving threshold
    mallopt(M_TRIM_THRESHOLD, 2 * kTop);
    mallopt(M_TOP_PAD, kTop);
    // One block past what the heap holds makes it grow by the pad; the
    // advice then covers the whole new top, whole huge pages only.
    void* block = std::malloc(kHugePage * 4);
    if (!block)
        return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(kHugePage - 1);
    if (start < end)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE); // a kernel without them says no
    std::free(block);
}
} // namespace
#endif

bool FreesAtExit()
{
#ifdef DYNFORM_SANITIZED
    return true;
#else
    return false;
#endif
}

void FreeAtExit(std::shared_ptr<void> object)
{
    static std::mutex guard;
    static std::vector<std::shared_ptr<void>> kept; // freed with the statics
    const std::lock_guard lock(guard);
    kept.push_back(std::move(object));
}

void PrepareForLargeReads()
{
#ifdef DYNFORM_TUNE_HEAP
    // Once a process: a caller that runs several commands (the tests) asks
    // again, and the top set aside the first time is still there.
    static std::once_flag prepared;
    std::call_once(prepared, prepare);
#endif
}

} // namespace Heap
