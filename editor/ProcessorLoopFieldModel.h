#pragma once

#include "loopfield/LoopFieldModel.h"

class TOLVProcessor;

// The loop field's view of the processor: the published loop order, control
// state and engine queries for reading; control intents for pan, volume and
// the active loop; the engine's command ring for the jump.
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
};
