#pragma once

#include <memory>

namespace tolv
{

class DspUserInterface;
class DspMetadata;

// Abstract stereo-or-more signal processor: initialised with a sample rate,
// then computed block by block over arrays of channel pointers. Everything
// but compute runs outside the audio callback.
class dsp
{
public:
    virtual ~dsp() = default;

    virtual int getNumInputs() const = 0;
    virtual int getNumOutputs() const = 0;
    virtual int getSampleRate() const = 0;

    // Class-wide setup, then instanceInit.
    virtual void init(int sampleRate) = 0;
    // instanceConstants, instanceResetUserInterface, instanceClear.
    virtual void instanceInit(int sampleRate) = 0;
    virtual void instanceConstants(int sampleRate) = 0;
    virtual void instanceResetUserInterface() = 0;
    virtual void instanceClear() = 0;

    virtual void compute(int frames, const float* const* inputs, float* const* outputs) = 0;

    virtual void buildUserInterface(DspUserInterface* ui) = 0;
    virtual void metadata(DspMetadata* meta) = 0;
    // A new instance of the same class, not initialised.
    virtual std::unique_ptr<dsp> clone() const = 0;
};

} // namespace tolv
