#pragma once

#include <cstdint>

namespace tolv
{

// Turns one input frame into as many buffer frames as the head covered
// (0 to 8), so recording at any rate writes a continuous path on the tape.
// One per channel.
class WriteResampler
{
public:
    static constexpr int kMaxOutput = 8;

    void reset();
    void setStep(double absoluteRate);
    // Returns how many samples were placed in output().
    int processFrame(double input);
    const double* output() const { return out; }

private:
    // k = 0 is the newest sample, k = 3 the oldest.
    double history(int k) const { return ring[(historyIndex - 1 - k) & 3]; }
    bool historyFull() const { return historyCount >= 4; }

    double ring[4] = {0.0, 0.0, 0.0, 0.0};
    double out[kMaxOutput] = {};
    std::uint32_t historyIndex = 0;
    std::uint32_t historyCount = 0;
    double fraction = 0.0;
    double step = 1.0;
    double inverseStep = 1.0;
};

} // namespace tolv
