/*
 * Connects a monome grid host to the processor. The first start installs the grid log sink and
 * builds the host with two callbacks: one turns key presses into queued events stamped with a time
 * and a tile, and the other fills the envelope level grid. dispatchQueuedMonomeEvents later pops
 * the queued events. getMonomeConnectionState turns the host's connection state into a status and
 * a display label.
 */
#include "PluginProcessor.h"

#include "grid/GridLog.h"

namespace
{
void writeGridLogLine(const std::string& line)
{
    juce::Logger::writeToLog(line);
}

// Tiles are 8x8 blocks numbered row by row. For cols=16, tilesPerRow=(16+7)/8=2, so key (9,10)
// lands in tile 9/8 + 2*(10/8) = 1 + 2 = 3. A column count below 1 puts every key in tile 0.
std::uint32_t tileOfKey(std::uint32_t x, std::uint32_t y, std::int32_t cols)
{
    if (cols < 1)
        return 0;
    const auto tilesPerRow = (static_cast<std::uint32_t>(cols) + 7) / 8;
    return x / 8 + tilesPerRow * (y / 8);
}
} // namespace

void TOLVProcessor::maybeStartMonomeRuntime()
{
    // The host is built once. Later calls only start the existing host again, so the callbacks
    // stay bound to this processor.
    if (monomeHost == nullptr)
    {
        tolv::monome::setGridLogSink(&writeGridLogLine);
        monomeHost = std::make_unique<JuceMonomeHost>(
            [this](std::uint32_t x, std::uint32_t y, bool pressed) { enqueueMonomeNoteEvent(x, y, pressed); },
            [this](int cols, int rows, std::vector<float>& levels) { fillMonomeEnvelopeGrid(cols, rows, levels); });
    }
    monomeHost->start();
}

void TOLVProcessor::enqueueMonomeNoteEvent(std::uint32_t x, std::uint32_t y, bool pressed)
{
    MonomeQueuedEvent event;
    event.x = x;
    event.y = y;
    event.pressed = pressed;
    // The packed word, not the editor's copy: that takes a lock and copies strings on the way to the queue.
    event.tile = tileOfKey(x, y, monomeHost != nullptr ? monomeHost->getRtConnectionState().cols : 0);
    event.timeSeconds = juce::Time::getMillisecondCounterHiRes() / 1000.0;
    monomeEventQueue.push(event);
}

void TOLVProcessor::fillMonomeEnvelopeGrid(int cols, int rows, std::vector<float>& levels)
{
    // Sized to cols*rows zeros, with negative dimensions counted as zero. A request of 8 by -1
    // gives an empty vector rather than a huge allocation.
    levels.assign(static_cast<std::size_t>(std::max(cols, 0)) * static_cast<std::size_t>(std::max(rows, 0)), 0.0f);
    // The grid pages draw here.
}

void TOLVProcessor::dispatchQueuedMonomeEvents()
{
    MonomeQueuedEvent event;
    while (monomeEventQueue.pop(event))
    {
        // Only events of kind 0 are handled here; any other kind is popped and dropped.
        if (event.kind != 0)
            continue;
        // Each key is routed to its tile's page here.
    }
}

TOLVProcessor::MonomeConnectionStatus TOLVProcessor::getMonomeConnectionState() const
{
    MonomeConnectionStatus status;
    if (monomeHost == nullptr)
        return status;
    const auto state = monomeHost->getConnectionState();
    status.connected = state.connected;
    status.cols = state.cols;
    status.rows = state.rows;
    if (!state.connected)
    {
        // A disconnected host that does not own the runtime is reported as taken by another
        // instance rather than as disconnected.
        status.label = state.ownsRuntime ? "monome: disconnected" : "monome: owned by another instance";
        return status;
    }
    status.label = "monome " + juce::String(state.cols) + "x" + juce::String(state.rows);
    if (!state.name.empty())
        status.label += " | " + juce::String(state.name);
    if (!state.serial.empty())
        status.label += " | serial=" + juce::String(state.serial);
    return status;
}
