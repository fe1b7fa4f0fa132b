#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tolv
{

// Which pages of a loop's buffer were written since a reader last looked.
// The audio thread marks pages after writing their frames; another thread
// takes the marks and copies those pages again. Marking never allocates or
// waits; a page already marked costs one relaxed load.
class BufferWriteJournal
{
public:
    static constexpr std::uint32_t kPageFrames = 4096;

    // Sizes the marks for a buffer and clears them; not while the audio thread marks.
    void reset(std::uint32_t bufferFrames);

    std::uint32_t pageCount() const { return pages; }

    // Audio thread: frames first to last (inclusive) were written.
    void markRange(std::uint32_t first, std::uint32_t last) noexcept;

    // Any thread: the pages marked now (they may grow as the audio thread runs).
    std::uint32_t markedPageCount() const noexcept;
    // Clears the marks and calls visit(page) for each page that was marked.
    template <typename Visit> void takeMarkedPages(Visit&& visit) noexcept
    {
        for (std::uint32_t w = 0; w < wordCount(); ++w)
        {
            std::uint64_t bits = words[w].exchange(0, std::memory_order_acquire);
            while (bits != 0)
            {
                const int bit = __builtin_ctzll(bits);
                bits &= bits - 1;
                visit(w * 64 + static_cast<std::uint32_t>(bit));
            }
        }
    }

private:
    std::uint32_t wordCount() const { return (pages + 63) / 64; }
    void markPages(std::uint32_t firstPage, std::uint32_t lastPage) noexcept;

    std::unique_ptr<std::atomic<std::uint64_t>[]> words;
    std::uint32_t pages = 0;
    std::uint32_t frames = 0;
};

} // namespace tolv
