#pragma once

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace tolv
{

// Flushes subnormal floats and doubles to zero while in scope, then restores
// the caller's mode. Feedback networks decay into the subnormal range after a
// few seconds of silence, where every operation becomes many times slower.
class ScopedDenormalFlush
{
public:
    ScopedDenormalFlush()
    {
#if defined(__SSE__) || defined(_M_X64)
        saved = _mm_getcsr();
        _mm_setcsr(saved | kFlushToZero | kDenormalsAreZero);
#elif defined(__aarch64__)
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved));
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved | kFlushToZero));
#endif
    }

    ~ScopedDenormalFlush()
    {
#if defined(__SSE__) || defined(_M_X64)
        _mm_setcsr(saved);
#elif defined(__aarch64__)
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved));
#endif
    }

    ScopedDenormalFlush(const ScopedDenormalFlush&) = delete;
    ScopedDenormalFlush& operator=(const ScopedDenormalFlush&) = delete;

private:
#if defined(__SSE__) || defined(_M_X64)
    static constexpr unsigned int kFlushToZero = 0x8000u;
    static constexpr unsigned int kDenormalsAreZero = 0x0040u;
    unsigned int saved = 0;
#elif defined(__aarch64__)
    static constexpr unsigned long kFlushToZero = 1ul << 24;
    unsigned long saved = 0;
#endif
};

} // namespace tolv
