#pragma once

#include "plugin/control/SpinLock.h"

#include "engine/core/VoiceHandle.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace tolv
{

class Engine;
class LoopCollection;

// One loop's whole buffer (left channel) as the footer draws it.
struct FooterWaveformPreview
{
    static constexpr int kPointCount = 2048;

    // Resampled, normalised to peak 1 and clamped to [-1, 1]; all 0 for silence.
    std::array<float, kPointCount> samples{};
    double sampleRate = 48000.0;
    // The loop window as fractions of the buffer length.
    float loopStartFraction = 0.0f;
    float loopEndFraction = 1.0f;
};

// Keeps the preview of the one loop asked for. The audio thread only counts
// blocks; the message thread recomputes at most every 50 ms while they keep
// coming (never while audio is stopped and nothing changed) and publishes
// into a double buffer that readers copy under a short spin lock.
class FooterWaveformPreviewStore
{
public:
    static constexpr double kServiceIntervalSeconds = 0.05;

    FooterWaveformPreviewStore(const Engine& engine, const LoopCollection& loops) : engine(engine), loops(loops) {}

    // Any thread. Clearing the request (no loop) empties the preview at once.
    void setFooterWaveformLoop(std::optional<VoiceHandle> loop);
    // Audio thread, once per block: never locks.
    void countAudioBlock();

    // Message thread. processorSampleRate <= 0 is reported as 48 kHz.
    void serviceFooterWaveformPreviewNonAudio(double processorSampleRate, double nowSeconds);
    void updateFooterWaveformPreview(double processorSampleRate);

    // Any thread: a copy of the published preview when it belongs to that loop.
    std::optional<FooterWaveformPreview> getFooterWaveformPreview(VoiceHandle loop) const;

private:
    static constexpr std::int64_t kNoLoop = -1;

    // False when the loop has no audio (nothing is published then).
    bool computePreview(std::int64_t key, double processorSampleRate, FooterWaveformPreview& preview) const;
    void publish(std::int64_t key, const FooterWaveformPreview& preview);

    const Engine& engine;
    const LoopCollection& loops;

    std::atomic<std::int64_t> footerWaveformLoop{kNoLoop};
    // Moves when the request changes and with every audio block while a loop is requested.
    std::atomic<std::uint32_t> requestedGeneration{0};

    // Written by the service call and by clearing the request, which may come from another thread.
    std::atomic<std::int64_t> servicedKey{kNoLoop};
    std::atomic<std::uint32_t> servicedGeneration{0};
    std::atomic<double> nextServiceTime{0.0};

    mutable control::SpinLock previewLock;
    std::array<FooterWaveformPreview, 2> previewSlots{};
    int publishedSlot = 0;
    bool previewValid = false;
    std::int64_t publishedKey = kNoLoop;
};

} // namespace tolv
