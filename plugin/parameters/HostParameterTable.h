#pragma once

#include <string>

namespace tolv
{

inline constexpr int kHostLoopAutomationParamCount = 47;
// The 15 routing slots "Input Loop 1" to "Input Loop 15" start here.
inline constexpr int kHostInputSlotFirstParam = 28;

enum HostLoopAutomationParam : int
{
    kHostPan = 0,
    kHostVolumeDb = 1,
    kHostLoopStart = 2,
    kHostLoopLength = 3,
    kHostBassFreq = 10,
    kHostPostHpfHz = 15,
    kHostTapeStopMode = 23,
    kHostDawSync = 24,
    kHostMidiChannelMode = 25,
    kHostNoteMode = 26,
    kHostRecordMode = 27,
    kHostInputLive = 46,
};

// One host parameter as the host sees it. Values are plain (not 0..1).
struct HostParameterSpec
{
    std::string id;
    std::string name;
    float minimum = 0.0f;
    float maximum = 1.0f;
    float interval = 0.0f;
    float defaultValue = 0.0f;
    // The unit the host shows beside the value ("" for none).
    std::string unit;
};

// The host parameters in index order.
const HostParameterSpec& hostParameterSpec(int index);

// "loop_post_hpf_hz" at its range minimum means the filter is off: a loop is
// created with its high-pass bypassed, and a host's reset to default gives it
// that loop back.
bool hostPostHighpassMeansOff(float hz);

// The bass frequency parameter is a note number; the loop holds Hz.
double bassFrequencyHzForNote(float note);

} // namespace tolv
