/*
 * Replaces every global operator new and delete, so that tests can count heap allocations on one
 * thread and force some of them to fail. All state is thread_local, so counting and refusals set
 * on the test thread leave other threads untouched. Every form of new goes through allocate or
 * allocateAligned, which count first and may then refuse before calling malloc or aligned_alloc;
 * every form of delete hands the block to free. AllocationCounter's static methods only set and
 * read that state.
 */
#include "AllocationCounter.h"

#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <new>

namespace
{
thread_local bool counting = false;
thread_local std::int64_t allocationCount = 0;
// SIZE_MAX means no size is refused.
thread_local std::size_t largestAllowed = SIZE_MAX;
// One refusal armed: the allocation above refuseOnceBytes that comes after refuseOnceSkip others.
thread_local bool refuseOnceArmed = false;
thread_local std::size_t refuseOnceBytes = 0;
thread_local int refuseOnceSkip = 0;
thread_local bool refuseOnceFired = false;

bool refusedOnce(std::size_t size)
{
    if (!refuseOnceArmed || size <= refuseOnceBytes)
        return false;
    // Post-decrement: with skip 2, the first two qualifying allocations pass and the third fails.
    // Allocations at or below refuseOnceBytes neither fire the refusal nor use up the skip.
    if (refuseOnceSkip-- > 0)
        return false;
    refuseOnceArmed = false;
    refuseOnceFired = true;
    return true;
}

void* allocate(std::size_t size)
{
    // Counted before any refusal, so a refused allocation still counts as one call.
    if (counting)
        ++allocationCount;
    if (size > largestAllowed || refusedOnce(size))
        return nullptr;
    // malloc(0) may return null, which would read as a failure here, so a request for zero bytes
    // asks for one.
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (counting)
        ++allocationCount;
    if (size > largestAllowed || refusedOnce(size))
        return nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes at alignment 64
    // become 128, and 0 becomes one alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}
} // namespace

void* operator new(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

// Memory from the replaced operator new comes from malloc, so every form of
// operator delete is replaced too and hands it back to free: a library's own
// operator delete (a sanitizer's among them) must never see it.

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

// The size and alignment arguments of these forms go unused, since free needs neither.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace tolv::test
{

void AllocationCounter::begin()
{
    // Reset before counting starts, so each begin()/end() pair reports only its own calls.
    allocationCount = 0;
    counting = true;
}

std::int64_t AllocationCounter::end()
{
    counting = false;
    return allocationCount;
}

void AllocationCounter::refuseAbove(std::size_t bytes)
{
    largestAllowed = bytes;
}

void AllocationCounter::refuseNone()
{
    largestAllowed = SIZE_MAX;
}

void AllocationCounter::refuseOnceAbove(std::size_t bytes, int skip)
{
    // Re-arming also clears the fired flag left by an earlier refusal.
    refuseOnceArmed = true;
    refuseOnceBytes = bytes;
    refuseOnceSkip = skip;
    refuseOnceFired = false;
}

bool AllocationCounter::disarmRefusal()
{
    refuseOnceArmed = false;
    return refuseOnceFired;
}

bool AllocationCounter::replacementIsGlobal()
{
    void* (*ourNew)(std::size_t) = &::operator new;
    void (*ourDelete)(void*) noexcept = &::operator delete;
    // dlsym with RTLD_DEFAULT finds the definitions that a later-loaded library binds to. Both
    // must be this binary's own functions for a plug-in's calls to be counted here and freed here.
    return dlsym(RTLD_DEFAULT, "_Znwm") == reinterpret_cast<void*>(ourNew) &&
           dlsym(RTLD_DEFAULT, "_ZdlPv") == reinterpret_cast<void*>(ourDelete);
}

} // namespace tolv::test
