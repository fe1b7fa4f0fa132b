#pragma once

#include "HostParameterTable.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>

namespace tolv
{
namespace control
{
class ControlRuntime;
class ControlTarget;
} // namespace control

// The 47 automatable host parameters. They drive whichever loop is the
// active control loop: the audio thread applies a host's changes to it, and
// the editor writes its own edits of that loop back through the setters so a
// host can record them.
class HostParameters
{
public:
    // Creates the parameters and hands them to the processor, in index order.
    void addTo(juce::AudioProcessor& processor);

    // ---- any thread ----
    // The plain value; 0 for an unknown index.
    float getHostLoopAutomationValue(int param) const;
    float getHostPanForAutomation() const { return getHostLoopAutomationValue(kHostPan); }
    float getHostVolumeDbForAutomation() const { return getHostLoopAutomationValue(kHostVolumeDb); }
    juce::AudioParameterFloat* parameter(int param) const;

    // ---- message thread ----
    void setHostLoopAutomationValue(int param, float value);
    void beginHostLoopAutomationGesture(int param);
    void endHostLoopAutomationGesture(int param);
    void beginHostPanVolumeGesture();
    void endHostPanVolumeGesture();
    void setHostPanVolumeForAutomation(float pan, float volumeDb);

    // ---- audio thread, once per block before the control tick ----
    // Writes the values a host changed into the active loop; true when it
    // changed the loop's control state. The first block after the active loop
    // changes only takes note of the host's values.
    bool applyHostAutomationControl(control::ControlRuntime& runtime, control::ControlTarget& target);

    // Host values closer than this to the last seen one are not changes.
    // Parameters stepped this finely use half their step instead: in float a
    // one-step move at 10 s measures 0.0000992 and would be lost.
    static constexpr float kChangeThreshold = 0.0001f;

private:
    juce::AudioParameterFloat* hostParameters[kHostLoopAutomationParamCount] = {};
    // Bumped after every write to any of the parameters, from any thread: a
    // block with no write since the last finished look reads none of them.
    std::atomic<std::uint32_t> hostWrites{0};
    std::uint32_t hostWritesAtLastLook = 0;
    float changeThresholds[kHostLoopAutomationParamCount] = {};
    float minimumValues[kHostLoopAutomationParamCount] = {};
    float maximumValues[kHostLoopAutomationParamCount] = {};
    float lastHostAutomationValues[kHostLoopAutomationParamCount] = {};
    // The host's values as the last finished look (or the priming) read them.
    float valuesAtLastLook[kHostLoopAutomationParamCount] = {};
};

} // namespace tolv
