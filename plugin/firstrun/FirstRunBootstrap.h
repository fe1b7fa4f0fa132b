#pragma once

#include "engine/core/VoiceHandle.h"

#include <juce_audio_processors/juce_audio_processors.h>

class TOLVProcessor;

namespace tolv
{

// The standalone app's first start: the embedded flute goes into the first
// loop once per machine, remembered by a marker in the settings folder. Only
// the standalone build imports it or applies a startup preset; plug-in builds
// never do either.
class FirstRunBootstrap
{
public:
    using WrapperType = juce::AudioProcessor::WrapperType;

    explicit FirstRunBootstrap(WrapperType instanceWrapperType) : instanceWrapperType(instanceWrapperType) {}

    // The instance's wrapper type, or the running build's when it is undefined.
    WrapperType resolvedWrapperTypeForStartupPolicy() const;

    static juce::File firstRunBootstrapMarkerFile();
    // A missing, unreadable or malformed marker counts as not done.
    static bool isFirstRunBootstrapComplete();
    static bool writeFirstRunBootstrapComplete();

    // Imports the flute into firstLoop (stopped at the start of the window
    // [15 s, 25 s]) when the policy and the marker allow it. Every outcome is
    // logged; none is an error of the caller.
    void runFirstRunImport(TOLVProcessor& processor, VoiceHandle firstLoop) const;

    // True at most once per instance, and only for the standalone build.
    bool consumeStartupPresetApplyToken();

private:
    bool importsAtStartup() const;
    juce::String policyDescription() const;

    const WrapperType instanceWrapperType;
    bool startupPresetApplyToken = true;
};

} // namespace tolv
