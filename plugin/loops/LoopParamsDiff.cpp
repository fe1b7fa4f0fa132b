#include "LoopParamsDiff.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolv
{

namespace
{
const unsigned char* bytesOf(const ImportLoopParams& params)
{
    return reinterpret_cast<const unsigned char*>(&params);
}

#if defined(__SSE2__)
// Bit 2k of halves is the low half of word k, bit 2k + 1 its high half:
// a word's bit in the result is set unless both its halves are.
std::uint64_t wordsWithUnequalHalves(std::uint64_t halves)
{
    std::uint64_t x = ~(halves & (halves >> 1)) & 0x5555555555555555ull;
    x = (x | (x >> 1)) & 0x3333333333333333ull;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    return (x | (x >> 16)) & 0x00000000FFFFFFFFull;
}
#endif
} // namespace

std::uint64_t differingParamWords(const ImportLoopParams& now, const ImportLoopParams& before)
{
    const unsigned char* a = bytesOf(now);
    const unsigned char* b = bytesOf(before);
    std::uint64_t differing = 0;
    int word = 0;
#if defined(__SSE2__)
    // Two words at a time, as the equal 32-bit halves of each: 32 words per
    // 64-bit mask, squeezed to a bit per word at the end.
    std::uint64_t equalHalves[2] = {};
#pragma GCC unroll 32
    for (; word + 2 <= kLoopParamWords; word += 2)
    {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * word));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * word));
        const auto same = static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, y))));
        equalHalves[word / 32] |= same << (2 * (word % 32));
    }
    differing = wordsWithUnequalHalves(equalHalves[0]) | (wordsWithUnequalHalves(equalHalves[1]) << 32);
    differing &= (std::uint64_t{1} << word) - 1;
#endif
    for (; word < kLoopParamWords; ++word)
        if (std::memcmp(a + 8 * word, b + 8 * word, 8) != 0)
            differing |= std::uint64_t{1} << word;
    return differing;
}

} // namespace tolv
