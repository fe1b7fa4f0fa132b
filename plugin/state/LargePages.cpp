/*
 * Allocates byte blocks of 2 MiB or more aligned to 2 MiB and asks the kernel to back them with
 * large pages. Smaller requests go through plain operator new. The free path chooses its release
 * by the same size test, so a block must be freed with the byte count it was allocated with.
 */
#include "LargePages.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tolv::state
{
namespace
{
constexpr std::size_t kLargePageBytes = 2 * 1024 * 1024;
} // namespace

void adviseLargePages(void* data, std::size_t size)
{
#if defined(MADV_HUGEPAGE)
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // Only whole large pages inside the range are advised: the start rounds up and the end rounds
    // down to 2 MiB, so a range shorter than one aligned page advises nothing.
    const std::uintptr_t first = (begin + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
    const std::uintptr_t last = (begin + size) & ~(kLargePageBytes - 1);
    // Only a hint: a refusal leaves ordinary pages.
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void* allocateLargePageBlock(std::size_t bytes)
{
    if (bytes < kLargePageBytes)
        return ::operator new(bytes);
    // Rounds up to a whole number of large pages, because aligned_alloc needs a size that is a
    // multiple of the alignment; 3 MiB becomes 4 MiB.
    const std::size_t rounded = (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
    void* block = std::aligned_alloc(kLargePageBytes, rounded);
    if (block == nullptr)
        throw std::bad_alloc();
    adviseLargePages(block, rounded);
    return block;
}

void freeLargePageBlock(void* block, std::size_t bytes) noexcept
{
    if (bytes < kLargePageBytes)
        ::operator delete(block);
    else
        std::free(block);
}

} // namespace tolv::state
