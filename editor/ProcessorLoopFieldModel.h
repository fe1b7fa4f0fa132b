#pragma once

#include "loopfield/LoopFieldModel.h"

class TOLVProcessor;

// The loop field's view of the processor: the loop list and the engine's
// published queries for reading; the engine's command ring for the jump.
class ProcessorLoopFieldModel : public LoopFieldModel
{
public:
    explicit ProcessorLoopFieldModel(TOLVProcessor& processor);

    bool isReady() const override;
    std::vector<tolv::VoiceHandle> getLoopHandles() const override;
    bool readLoopSnapshot(tolv::VoiceHandle handle, LoopVisualSnapshot& out) const override;
    std::optional<tolv::VoiceHandle> getActiveControlLoop() const override;

    bool requestCutToNormalizedPosition(tolv::VoiceHandle handle, double fraction) override;
    void requestPanVolume(tolv::VoiceHandle handle, double pan, double volumeDb) override;
    void requestActiveControlLoop(tolv::VoiceHandle handle) override;

private:
    TOLVProcessor& processor;
    std::optional<tolv::VoiceHandle> activeControlLoop;
};
