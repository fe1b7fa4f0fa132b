/*
 * Keeps one bit per 4096-frame page of a buffer in atomic 64-bit words. markRange turns a frame
 * range into pages and sets their bits word by word; takeMarkedPages swaps each word to zero and
 * visits the bits that were set.
 */
#include "engine/core/BufferWriteJournal.h"

#include <algorithm>

namespace tolv
{

void BufferWriteJournal::reset(std::uint32_t bufferFrames)
{
    frames = bufferFrames;
    pages = (bufferFrames + kPageFrames - 1) / kPageFrames;
    words = std::make_unique<std::atomic<std::uint64_t>[]>(wordCount());
    for (std::uint32_t w = 0; w < wordCount(); ++w)
        words[w].store(0, std::memory_order_relaxed);
}

void BufferWriteJournal::markPages(std::uint32_t firstPage, std::uint32_t lastPage) noexcept
{
    // Clamps to the last page; pages is nonzero here because markRange checks it.
    lastPage = std::min(lastPage, pages - 1);
    for (std::uint32_t page = firstPage; page <= lastPage;)
    {
        const std::uint32_t w = page / 64;
        const std::uint32_t low = page % 64;
        const std::uint32_t high = std::min<std::uint32_t>(63, low + (lastPage - page));
        // Example: low 3 and high 5 give the mask 0b111000, bits 3 to 5.
        const std::uint64_t mask = (high == 63 ? ~0ULL : ((1ULL << (high + 1)) - 1)) & ~((1ULL << low) - 1);
        // Release: a reader that takes the mark also sees the frames written before it.
        if ((words[w].load(std::memory_order_relaxed) & mask) != mask)
            words[w].fetch_or(mask, std::memory_order_release);
        // Jumps to the first page of the next word, or past lastPage.
        page = w * 64 + high + 1;
    }
}

void BufferWriteJournal::markRange(std::uint32_t first, std::uint32_t last) noexcept
{
    if (pages == 0 || first > last || first >= frames)
        return;
    // Example: with 10000 frames, the range 5000 to 20000 clamps its end to 9999 and marks pages 1
    // and 2.
    markPages(first / kPageFrames, std::min(last, frames - 1) / kPageFrames);
}

std::uint32_t BufferWriteJournal::markedPageCount() const noexcept
{
    std::uint32_t marked = 0;
    for (std::uint32_t w = 0; w < wordCount(); ++w)
        marked += static_cast<std::uint32_t>(__builtin_popcountll(words[w].load(std::memory_order_relaxed)));
    return marked;
}

} // namespace tolv
