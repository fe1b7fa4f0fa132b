// Writes the fuzzer's seed corpus: chunks as the encoder writes them, so
// that mutations start from valid layouts of every part.

#include "plugin/state/StateChunk.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace
{
using tolv::state::StateChunkLoopV2;
using tolv::state::StateChunkV2;

// Derives every frame field from frames: 24 frames give a loop from frame 6 to 23 and a reference
// from 0 to 24, while 1 frame gives loop bounds of 0 and 0.
StateChunkLoopV2 makeLoop(std::int32_t frames, std::int32_t number, bool playing)
{
    StateChunkLoopV2 loop;
    loop.frames = frames;
    loop.sampleRate = 48000;
    loop.recordingRate = 44100;
    loop.loopStartFrame = frames / 4;
    loop.loopEndFrame = frames - 1;
    loop.referenceStartFrame = 0;
    loop.referenceEndFrame = frames;
    loop.loopNumber = number;
    loop.playing = playing;
    loop.samples.resize(2 * static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < loop.samples.size(); ++i)
        loop.samples[i] = static_cast<float>(i % 2 == 0 ? 0.01 * static_cast<double>(i) : -0.5 / (1.0 + i));
    return loop;
}

// Encodes before opening the file, so a chunk the encoder refuses creates no file and only its
// name and reason reach stderr. The result is also false when the file cannot be opened or
// written.
bool write(const std::string& folder, const char* name, const StateChunkV2& chunk)
{
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!tolv::state::encodeStateChunkV2(chunk, bytes, error))
    {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return false;
    }
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];

    StateChunkV2 session;
    session.controlJson = "{\n  \"schemaVersion\": 5,\n  \"activeLoopNumber\": 1,\n  \"loops\": [\n"
                          "    {\"loopNumber\": 1, \"volumeDb\": -160.0, \"playbackRate\": 1.0}\n  ]\n}";
    session.gridPatternsJson = "{}";
    session.gridAssignmentsJson = "{}";
    // Two loops of different lengths, one playing and one stopped, so the seed carries more than
    // one loop layout.
    session.loops = {makeLoop(24, 1, true), makeLoop(5, 3, false)};

    StateChunkV2 empty;
    empty.controlJson = "{}";

    StateChunkV2 single;
    single.loops = {makeLoop(1, 16, false)};

    // The && chain stops at the first failed seed, leaving later seeds unwritten and exiting with
    // 1. A wrong argument count exits with 2.
    const bool ok = write(folder, "session", session) && write(folder, "empty", empty) && write(folder, "single", single);
    return ok ? 0 : 1;
}
