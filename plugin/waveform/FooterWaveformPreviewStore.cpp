/*
 * Keeps a 2048-point preview of one requested loop's left channel for the footer display. A
 * request, which may come from any thread, is stored as an integer key in an atomic. While a loop
 * is requested, the audio thread bumps a generation counter once per block. The message-thread
 * service call recomputes when the key or the generation has changed and the interval has passed.
 * It publishes into one of two slots under a spin lock, and readers take the same lock for their
 * copy. Clearing the request drops the published preview and resets the service bookkeeping under
 * that lock.
 */
#include "FooterWaveformPreviewStore.h"

#include "plugin/loops/LoopCollection.h"

#include "engine/facade/Engine.h"

#include <algorithm>
#include <cmath>

namespace tolv
{
namespace
{
// Stored in the preview when the processor reports a rate of 0 or less; the resampling below never
// uses the rate.
constexpr double kFallbackSampleRate = 48000.0;
// Below this peak a buffer counts as silent and is left unscaled.
constexpr float kSilentPeak = 0.000001f;

// Requested, serviced and published loops are all compared by this key, and computePreview finds
// the slot through the same conversion.
std::int64_t previewKey(VoiceHandle loop)
{
    return static_cast<std::int64_t>(runtimeLoopKey(loop));
}

// Clamping before narrowing makes a window past the buffer end read as 1 and a negative one read
// as 0.
float clampFraction(double value)
{
    return static_cast<float>(std::clamp(value, 0.0, 1.0));
}
} // namespace

void FooterWaveformPreviewStore::setFooterWaveformLoop(std::optional<VoiceHandle> loop)
{
    const std::int64_t key = loop ? previewKey(*loop) : kNoLoop;
    // exchange returns the old key, so setting the same loop again does not bump the generation.
    if (footerWaveformLoop.exchange(key) != key)
        requestedGeneration.fetch_add(1);
    // Setting a loop ends here; only clearing touches the state shared with readers.
    if (key != kNoLoop)
        return;

    // Uses the lock readers and publish use, so a reader sees either the old preview or none. A
    // publish that overlaps this fails its tryLock and drops its result.
    control::ScopedSpinLock hold(previewLock);
    previewValid = false;
    publishedKey = kNoLoop;
    // With servicedKey at kNoLoop, the next request for any loop, even the one just cleared,
    // computes at once.
    servicedKey.store(kNoLoop);
    servicedGeneration.store(requestedGeneration.load());
    nextServiceTime.store(0.0);
}

void FooterWaveformPreviewStore::countAudioBlock()
{
    // Relaxed is enough because only the count changes, and the counter is only compared for
    // equality, so wrapping does no harm.
    if (footerWaveformLoop.load(std::memory_order_relaxed) != kNoLoop)
        requestedGeneration.fetch_add(1, std::memory_order_relaxed);
}

void FooterWaveformPreviewStore::serviceFooterWaveformPreviewNonAudio(double processorSampleRate, double nowSeconds)
{
    const std::int64_t key = footerWaveformLoop.load();
    if (key == kNoLoop)
        return;
    // Read before the computation, so blocks that arrive during it leave the counter ahead and
    // cause another pass after the interval.
    const std::uint32_t generation = requestedGeneration.load();
    // A newly requested loop is computed at once; the same loop only when
    // audio moved on and the interval has passed.
    if (key == servicedKey.load() &&
        (generation == servicedGeneration.load() || nowSeconds < nextServiceTime.load()))
        return;

    updateFooterWaveformPreview(processorSampleRate);
    // Stored even when computePreview found no slot or no frames, so such a loop is retried only
    // when audio moves on and the interval has passed.
    servicedKey.store(key);
    servicedGeneration.store(generation);
    // Serviced at 10.00 s, the same loop is recomputed no earlier than 10.05 s.
    nextServiceTime.store(nowSeconds + kServiceIntervalSeconds);
}

void FooterWaveformPreviewStore::updateFooterWaveformPreview(double processorSampleRate)
{
    // Re-reads the request itself, so a direct call skips the throttle. publish checks the key
    // again before storing.
    const std::int64_t key = footerWaveformLoop.load();
    if (key == kNoLoop)
        return;
    FooterWaveformPreview preview;
    if (computePreview(key, processorSampleRate, preview))
        publish(key, preview);
}

bool FooterWaveformPreviewStore::computePreview(std::int64_t key, double processorSampleRate,
                                                FooterWaveformPreview& preview) const
{
    // Linear search. A loop no longer in the collection gives false and leaves the published
    // preview as it was.
    const auto& slots = loops.slots();
    const auto slot = std::find_if(slots.begin(), slots.end(),
                                   [key](const LoopSlot& s) { return previewKey(s.handle) == key; });
    if (slot == slots.end())
        return false;

    preview.sampleRate = processorSampleRate > 0.0 ? processorSampleRate : kFallbackSampleRate;
    // The shorter channel sets the length, although only the left is read.
    const std::size_t frames = std::min(slot->bufferLeft.size(), slot->bufferRight.size());
    if (frames == 0)
        return false;
    // One frame gives an end fraction of 0 unless the engine window below replaces it.
    if (frames == 1)
        preview.loopEndFraction = 0.0f;

    const auto window = engine.getLoopBoundaries(slot->handle);
    const auto snapshot = engine.getLoopSnapshot(slot->handle);
    // Both engine queries must succeed and the buffer length must be positive. Otherwise the
    // fractions stay at their defaults.
    if (window.status.ok() && snapshot.status == StatusCode::Ok && snapshot.bufferLengthSeconds > 0.0)
    {
        const double start = std::max(window.startSeconds, 0.0);
        preview.loopStartFraction = clampFraction(start / snapshot.bufferLengthSeconds);
        // The end is held at or after the start, so the end fraction is never below the start
        // fraction. Example: a window from 1 s to 3 s in a 4 s buffer gives 0.25 and 0.75.
        preview.loopEndFraction = clampFraction(std::max(window.endSeconds, start) / snapshot.bufferLengthSeconds);
    }

    // The audio thread may write the buffer meanwhile; a display can take a
    // mix of two blocks.
    const auto& left = slot->bufferLeft;
    const std::size_t last = frames - 1;
    // Spreads the points from frame 0 to the last frame inclusive. With 4096 frames, step = 4095 /
    // 2047 ≈ 2.0005.
    const double step = static_cast<double>(last) / (FooterWaveformPreview::kPointCount - 1);
    float peak = 0.0f;
    for (int i = 0; i < FooterWaveformPreview::kPointCount; ++i)
    {
        const double x = i * step;
        const std::size_t j = std::min(static_cast<std::size_t>(x), last);
        const float a = static_cast<float>(left[j]);
        const float b = static_cast<float>(left[std::min(j + 1, last)]);
        // Linear interpolation between frames j and j + 1. For i = 3 with step 2.0005, x = 6.0015,
        // so j = 6 and the weight is 0.0015. The min calls keep the last point on the last frame.
        const float value = a + (b - a) * static_cast<float>(x - static_cast<double>(j));
        preview.samples[static_cast<std::size_t>(i)] = value;
        peak = std::max(peak, std::abs(value));
    }
    // Normalises to a peak of 1: a peak of 0.5 gives scale 2. The clamp catches float rounding
    // past ±1.
    if (peak > kSilentPeak)
    {
        const float scale = 1.0f / peak;
        for (auto& value : preview.samples)
            value = std::clamp(value * scale, -1.0f, 1.0f);
    }
    return true;
}

void FooterWaveformPreviewStore::publish(std::int64_t key, const FooterWaveformPreview& preview)
{
    // Never waits: a reader holds the lock for one copy, and the next service
    // call computes again.
    if (!previewLock.tryLock())
        return;
    // A request changed or cleared during the computation must not get this loop's preview.
    if (footerWaveformLoop.load() == key)
    {
        // Fills the slot not currently published, then switches to it.
        const int target = 1 - publishedSlot;
        previewSlots[static_cast<std::size_t>(target)] = preview;
        publishedSlot = target;
        previewValid = true;
        publishedKey = key;
    }
    previewLock.unlock();
}

std::optional<FooterWaveformPreview> FooterWaveformPreviewStore::getFooterWaveformPreview(VoiceHandle loop) const
{
    control::ScopedSpinLock hold(previewLock);
    // A preview published for another loop is not returned.
    if (!previewValid || publishedKey != previewKey(loop))
        return std::nullopt;
    // Copies the whole 2048-float preview while the lock is held.
    return previewSlots[static_cast<std::size_t>(publishedSlot)];
}

} // namespace tolv
