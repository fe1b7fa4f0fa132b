#include "LoopParamsDiff.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOLV_PARAM_DIFF_AVX2 1
#endif

namespace tolv
{

namespace
{
// The words from the first given one on, one at a time.
std::uint64_t differingWordsFrom(const unsigned char* a, const unsigned char* b, int word)
{
    std::uint64_t differing = 0;
    for (; word < kLoopParamWords; ++word)
        if (std::memcmp(a + 8 * word, b + 8 * word, 8) != 0)
            differing |= std::uint64_t{1} << word;
    return differing;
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

#if TOLV_PARAM_DIFF_AVX2
// Four words at a time, each compared whole.
__attribute__((target("avx2"))) std::uint64_t differingWordsAvx2(const unsigned char* a, const unsigned char* b)
{
    std::uint64_t differing = 0;
    int word = 0;
#pragma GCC unroll 16
    for (; word + 4 <= kLoopParamWords; word += 4)
    {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * word));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * word));
        const int same = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(x, y)));
        differing |= static_cast<std::uint64_t>(same ^ 0xF) << word;
    }
    return differing | differingWordsFrom(a, b, word);
}

// Read once at start-up; until then the portable path runs.
const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif
} // namespace

namespace paramwords
{
std::uint64_t differingWordsPortable(const ImportLoopParams& now, const ImportLoopParams& before)
{
    const auto* a = reinterpret_cast<const unsigned char*>(&now);
    const auto* b = reinterpret_cast<const unsigned char*>(&before);
    int word = 0;
    std::uint64_t differing = 0;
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
    return differing | differingWordsFrom(a, b, word);
}
} // namespace paramwords

std::uint64_t differingParamWords(const ImportLoopParams& now, const ImportLoopParams& before)
{
#if TOLV_PARAM_DIFF_AVX2
    if (kHasAvx2)
        return differingWordsAvx2(reinterpret_cast<const unsigned char*>(&now),
                                  reinterpret_cast<const unsigned char*>(&before));
#endif
    return paramwords::differingWordsPortable(now, before);
}

} // namespace tolv
