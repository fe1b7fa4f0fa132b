#pragma once

#include <cstdint>
#include <optional>

namespace tolv
{

// The global settings as they stand now. Its defaults are the one table of
// global defaults: what the footer shows and a preset stores, what the engine
// starts with and what every reader falls back to.
struct GlobalUiSnapshot
{
    double inputDb = -6.0;
    double dryDb = -6.0;
    double wetDb = -6.0;
    std::uint8_t lengthQuantizeMode = 0;
    std::uint8_t rateScaleMode = 0;
    double quantizeBpm = 120.0;
    double reverbPredelayMs = 0.0;
    double reverbInputAmountPercent = 100.0;
    double reverbInputLowpassHz = 18000.0;
    double reverbInputHighpassHz = 20.0;
    double reverbDampingHz = 6000.0;
    double reverbModFrequencyHz = 0.7;
    double reverbModDepthMs = 8.0;
    double reverbShimmerPercent = 0.0;
    bool recordChainEnabled = false;
    bool autoTruncationEnabled = false;
    double recordThresholdDb = -120.0;
};

inline constexpr GlobalUiSnapshot kGlobalDefaults{};

// Some fields of the global snapshot at once.
struct RuntimeGlobalUiState
{
    std::optional<double> inputDb, dryDb, wetDb;
    std::optional<std::uint8_t> lengthQuantizeMode, rateScaleMode;
    std::optional<double> quantizeBpm;
    std::optional<double> reverbPredelayMs, reverbInputAmountPercent, reverbInputLowpassHz, reverbInputHighpassHz,
        reverbDampingHz, reverbModFrequencyHz, reverbModDepthMs, reverbShimmerPercent;
    std::optional<bool> recordChainEnabled, autoTruncationEnabled;
    std::optional<double> recordThresholdDb;
};

inline constexpr double kRecordThresholdMinDb = -120.0;
inline constexpr double kRecordThresholdMaxDb = 0.0;

// Writes every set field with its clamp (bpm to a whole 1..300, threshold to
// -120..0 dB); the other fields are stored as given.
void applyRuntimeGlobalUiState(GlobalUiSnapshot& snapshot, const RuntimeGlobalUiState& state);

} // namespace tolv
