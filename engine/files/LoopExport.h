#pragma once

#include "engine/facade/LoopEditing.h"
#include "engine/core/Status.h"

#include <cstdint>
#include <string>
#include <vector>

// A loop leaves the engine as two files: its whole buffer as a stereo 32-bit
// float WAV, and a JSON file saying where the region and the recorded
// material lie in it and at which rates. Each file is written whole (see
// WholeFileWriter): a failure leaves no partial file and keeps the old one.
// Sample rates are written rounded to whole Hz; a rate that rounds to 0 or
// whose byte rate (8 per frame) overflows 32 bits is refused. These write
// files and allocate: message thread only, never inside a block.

namespace tolv
{

// InvalidArgument for an empty path, a rate not above 0, channels of
// different lengths or a file that cannot be created; CapacityExceeded when
// the data does not fit a RIFF file; InvalidState when writing fails.
Status writeStereoPcmWav(const std::string& path, const std::vector<double>& left,
                         const std::vector<double>& right, double sampleRateHz);

// InvalidArgument for an empty path, a rate not above 0 or a file that cannot
// be created; InvalidState when writing fails.
Status writeLoopExportMetadataJson(const std::string& path, const LoopEditing::ExportSnapshot& snapshot,
                                   double sampleRateHz, double sourceSampleRateHz);

// Both files of an export, with the statuses of the two writers above (the
// WAV's first). All arguments are checked before anything is written, and
// neither file replaces its old version until both are written, so that a
// failure does not leave a new WAV beside an old JSON.
Status writeLoopExportFiles(const std::string& wavPath, const std::string& jsonPath,
                            const LoopEditing::ExportSnapshot& snapshot, double sampleRateHz,
                            double sourceSampleRateHz);

// Recorded frames before the loop start; 0 when the recording starts inside it.
std::uint32_t loopExportPreRollFrames(const LoopEditing::ExportSnapshot& snapshot);
// Recorded frames after the loop end; 0 when the recording ends inside it.
std::uint32_t loopExportPostRollFrames(const LoopEditing::ExportSnapshot& snapshot);
// The rate of the audio before it was loaded: a loop plays its buffer at the
// base rate so that loaded audio keeps its pitch.
double loopExportSourceSampleRate(double engineSampleRateHz, double basePlaybackRate);

} // namespace tolv
