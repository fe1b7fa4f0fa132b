// Recording control: the message thread's door and the host transport.

#include "PluginProcessor.h"

// Only posts the request to recordingControl. The result is whatever the post reports, not whether
// recording changed.
bool TOLVProcessor::toggleRecordingFromKeyboard(tolv::VoiceHandle loop)
{
    return recordingControl.postToggleRecording(loop);
}

bool TOLVProcessor::stopRecordingForLoopFromUser(tolv::VoiceHandle loop)
{
    return recordingControl.postStopRecordingFromUser(loop);
}

void TOLVProcessor::syncLoopsToHostTransport()
{
    // Stays empty when the host gives no play head or no position, so recordingControl learns the
    // transport state is unknown rather than stopped.
    std::optional<bool> playing;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            playing = position->getIsPlaying();
    recordingControl.syncLoopsToHostTransport(playing);
}
