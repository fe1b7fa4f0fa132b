#pragma once

#include <juce_core/juce_core.h>

namespace tolv
{

// The bytes compiled into the program for a file of assets/ (by its file
// name, e.g. "flute.wav"), or null with size 0 when there is none.
const char* loadBinaryResourceByOriginalFilename(const juce::String& fileName, int& size);

// Where the editor finds its assets; tests give it another.
using ResourceLookup = const char* (*)(const juce::String& fileName, int& size);

} // namespace tolv
