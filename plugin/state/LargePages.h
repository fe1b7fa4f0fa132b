#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace tolv::state
{

// Asks the system to back the pages of [data, data + size) with large pages
// where it can. A session's chunk is hundreds of megabytes of fresh memory:
// with small pages its first touch costs more than the copy itself.
void adviseLargePages(void* data, std::size_t size);

// Large blocks aligned for large pages and advised to use them; and elements
// default-initialised, so a buffer about to be overwritten is not zeroed first.
void* allocateLargePageBlock(std::size_t bytes);
void freeLargePageBlock(void* block, std::size_t bytes) noexcept;

template <typename T> class LargePageAllocator
{
public:
    using value_type = T;

    LargePageAllocator() = default;
    template <typename U> LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(allocateLargePageBlock(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { freeLargePageBlock(p, n * sizeof(T)); }

    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U> bool operator==(const LargePageAllocator<U>&) const noexcept { return true; }
    template <typename U> bool operator!=(const LargePageAllocator<U>&) const noexcept { return false; }
};

template <typename T> using LargePageVector = std::vector<T, LargePageAllocator<T>>;

} // namespace tolv::state
