/*
 * Implements the plate reverberator declared in FVerbDSP.h. instanceConstants turns the
 * second-based lengths into whole samples at the given rate, then sizes a power-of-two line for
 * each path and carves every line out of one shared storage vector; instanceClear zeroes that
 * storage and the filter and modulation state. compute splits a block into chunks no longer than
 * the shortest feedback path it reads ahead of writing. Each chunk smooths the controls per
 * sample, scales, predelays and band-limits the input, runs the diffusers, reads both cross
 * delays, runs the two tank halves and sums the output taps. writeIndex is the single write
 * position shared by every line and advances only after all stages of a chunk have used it.
 */
#include "dsp/FVerbDSP.h"

#include "dsp/DspMetadata.h"
#include "dsp/DspUserInterface.h"
#include "dsp/ScopedDenormalFlush.h"
#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolv
{

namespace
{

constexpr double kTwoPi = 6.283185307179586;

// The published tank, tap and diffuser lengths (samples at 29761 Hz) in
// seconds; the diffusers are moved by a few percent, differently per channel,
// so that the two channels decorrelate.
constexpr double kRightDiffuserSeconds[4] = {0.0046282047, 0.0037031686, 0.013116831, 0.009028259};
constexpr double kLeftDiffuserSeconds[4] = {0.0049144854, 0.00348745, 0.012352743, 0.009586708};
constexpr double kModulatedCentreSecondsA = 0.030509727;
constexpr double kDelaySecondsA = 0.14169551;
constexpr double kAllpassSecondsA = 0.08924431;
constexpr double kCrossSecondsAToB = 0.1249958;
constexpr double kModulatedCentreSecondsB = 0.025603978;
constexpr double kDelaySecondsB = 0.14962535;
constexpr double kAllpassSecondsB = 0.06048184;
constexpr double kCrossSecondsBToA = 0.10628003;
constexpr double kLeftTapSeconds[7] = {0.008937872, 0.099929437,  0.067067638, 0.064278752,
                                       0.066866033, 0.0062833908, 0.035818688};
constexpr double kRightTapSeconds[7] = {0.01186116,  0.121870905, 0.089815527, 0.041262053,
                                        0.070931755, 0.011256342, 0.0040657236};
// Length of the glide between two modulation taps; at 48000 Hz it is 480 samples.
constexpr double kCrossfadeSeconds = 0.01;
constexpr float kOutputGain = 0.6f;

// Indices into the seven-entry tap arrays and into Chunk::taps, in the order DelayLengths lists
// them; layOutLines sizes lines by these slots and outputTaps pairs each slot with a line, so both
// depend on this order.
enum TapSlot
{
    kOwnDelayEarly,
    kOwnDelayLate,
    kOwnAllpassOut,
    kOwnDamped,
    kOtherDelay,
    kOtherDamped,
    kOtherAllpassOut
};

// Indexed by Control, so the rows must stay in enumerator order; setControl clamps to min and max,
// and buildUserInterface passes each row to one slider.
const FVerbDSP::ControlInfo kControlInfo[FVerbDSP::kControlCount] = {
    {"predelay", "Predelay", "ms", 0.0f, 0.0f, 300.0f, 1.0f, false},
    {"input", "Input amount", "%", 100.0f, 0.0f, 100.0f, 0.01f, false},
    {"input_lowpass", "Input low-pass cutoff", "Hz", 10000.0f, 1.0f, 20000.0f, 1.0f, true},
    {"input_highpass", "Input high-pass cutoff", "Hz", 100.0f, 1.0f, 1000.0f, 1.0f, true},
    {"input_diffusion_1", "Input diffusion 1", "%", 75.0f, 0.0f, 100.0f, 0.01f, false},
    {"input_diffusion_2", "Input diffusion 2", "%", 62.5f, 0.0f, 100.0f, 0.01f, false},
    {"tail_density", "Tail density", "%", 70.0f, 0.0f, 100.0f, 0.01f, false},
    {"decay", "Decay", "%", 50.0f, 0.0f, 100.0f, 0.01f, false},
    {"damping", "Damping", "Hz", 5500.0f, 10.0f, 20000.0f, 1.0f, true},
    {"mod_frequency", "Modulator frequency", "Hz", 1.0f, 0.01f, 4.0f, 0.01f, false},
    {"mod_depth", "Modulator depth", "ms", 0.5f, 0.0f, 10.0f, 0.1f, false},
};

int samplesFor(double seconds, double rate)
{
    const double samples = seconds * rate;
    // Truncates toward zero and caps at kMaxDelay so no length outgrows the lines laid out for it;
    // for example 0.14169551 s at 48000 Hz is 6801.38, giving 6801.
    return samples >= FVerbDSP::kMaxDelay ? FVerbDSP::kMaxDelay : static_cast<int>(samples);
}

// A lattice reads q[n - N] before it writes q[n], so N must be at least 1.
int latticeSamplesFor(double seconds, double rate)
{
    // At very low rates a diffuser length can truncate to 0; this raises it to 1.
    return std::max(1, samplesFor(seconds, rate));
}

// A chunk writes ahead of the oldest sample it still reads.
int lineSizeFor(int maxDelay, int chunk)
{
    // Smallest power of two holding maxDelay plus a full chunk, so masking can wrap indices; for
    // 6801 and 128 the sum 6929 gives 8192, and kMaxDelay gives 131072.
    int size = 1;
    while (size < maxDelay + chunk)
        size <<= 1;
    return size;
}

int tapDelay(int tap)
{
    // Taps below 1 read delay 0, the sample written at the same index just before; the modulated
    // lines are sized for kMaxDelay, so the upper clamp stays inside them.
    return tap < 1 ? 0 : std::min(tap, FVerbDSP::kMaxDelay);
}

float clampUnit(float x)
{
    return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}

} // namespace

const float* FVerbDSP::sineTable()
{
    static const std::vector<float> table = []
    {
        std::vector<float> values(kSineTableSize);
        for (int i = 0; i < kSineTableSize; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(kTwoPi * i / kSineTableSize));
        return values;
    }();
    return table.data();
}

const FVerbDSP::ControlInfo& FVerbDSP::controlInfo(Control control)
{
    // control must be a real control, not Control::Count, since the table has exactly
    // kControlCount rows.
    return kControlInfo[static_cast<int>(control)];
}

float FVerbDSP::secondAllpassGain(float decayGain)
{
    // For example K = 0.5 gives 0.65, clamped to 0.5; K = 0.2 gives 0.35; K = 0 gives 0.15, raised
    // to 0.25.
    return std::clamp(decayGain + 0.15f, 0.25f, 0.5f);
}

float FVerbDSP::onePolePole(float cutoffHz, float sampleRate)
{
    // A higher cutoff gives a smaller pole: 5500 Hz at 48000 Hz gives exp(-0.71995), about 0.487.
    return static_cast<float>(std::exp(-kTwoPi * cutoffHz / sampleRate));
}

void FVerbDSP::init(int newSampleRate)
{
    // Builds the shared table here so its first use does not fall inside compute.
    sineTable();
    instanceInit(newSampleRate);
}

void FVerbDSP::instanceInit(int newSampleRate)
{
    // Constants lay out the storage that instanceClear then zeroes, so this order is needed.
    instanceConstants(newSampleRate);
    instanceResetUserInterface();
    instanceClear();
}

void FVerbDSP::instanceConstants(int newSampleRate)
{
    sampleRate = newSampleRate;
    // Derived values use a rate clamped to 1..192000 Hz, while sampleRate keeps the requested
    // value for getSampleRate.
    const double fs = std::clamp(static_cast<double>(newSampleRate), 1.0, 192000.0);
    rate = static_cast<float>(fs);
    // The smoothing time constant is 1/44.1 s, about 22.7 ms, at any rate; at 48000 Hz the pole is
    // 1 - 44.1/48000, about 0.99908.
    smoothingPole = static_cast<float>(1.0 - 44.1 / fs);

    for (int i = 0; i < 4; ++i)
    {
        lengths.rightDiffusers[static_cast<std::size_t>(i)] = latticeSamplesFor(kRightDiffuserSeconds[i], fs);
        lengths.leftDiffusers[static_cast<std::size_t>(i)] = latticeSamplesFor(kLeftDiffuserSeconds[i], fs);
    }
    lengths.delayA = samplesFor(kDelaySecondsA, fs);
    lengths.delayB = samplesFor(kDelaySecondsB, fs);
    lengths.allpassA = latticeSamplesFor(kAllpassSecondsA, fs);
    lengths.allpassB = latticeSamplesFor(kAllpassSecondsB, fs);
    // The added sample keeps each cross length at least 1, so the cross read at writeIndex -
    // crossLength in computeChunk reaches only samples written by earlier chunks.
    lengths.crossAToB = std::min(kMaxDelay, samplesFor(kCrossSecondsAToB, fs) + 1);
    lengths.crossBToA = std::min(kMaxDelay, samplesFor(kCrossSecondsBToA, fs) + 1);
    for (int i = 0; i < 7; ++i)
    {
        lengths.leftTaps[static_cast<std::size_t>(i)] = samplesFor(kLeftTapSeconds[i], fs);
        lengths.rightTaps[static_cast<std::size_t>(i)] = samplesFor(kRightTapSeconds[i], fs);
    }
    // Can truncate to 0 at low rates; runTankHalf raises it to 1 before dividing.
    lengths.modulationCrossfade = static_cast<int>(kCrossfadeSeconds * fs);

    // Kept fractional; smoothControls adds the modulation depth before truncating to whole
    // samples.
    lengths.modulatedCentreA = static_cast<float>(kModulatedCentreSecondsA * fs);
    lengths.modulatedCentreB = static_cast<float>(kModulatedCentreSecondsB * fs);
    halfA.centreSamples = lengths.modulatedCentreA;
    halfA.delayLength = lengths.delayA;
    halfA.allpassLength = lengths.allpassA;
    halfA.crossLength = lengths.crossAToB;
    halfB.centreSamples = lengths.modulatedCentreB;
    halfB.delayLength = lengths.delayB;
    halfB.allpassLength = lengths.allpassB;
    halfB.crossLength = lengths.crossBToA;

    // Every length listed here is read before it is written within a chunk, so a chunk may not
    // exceed the shortest. At 48000 Hz the shortest is leftDiffusers[1], 167 samples, so chunks
    // are 128; at 22050 Hz it is 76.
    chunkSize =
        std::clamp(std::min({lengths.leftDiffusers[0], lengths.leftDiffusers[1], lengths.leftDiffusers[2],
                             lengths.leftDiffusers[3], lengths.rightDiffusers[0], lengths.rightDiffusers[1],
                             lengths.rightDiffusers[2], lengths.rightDiffusers[3], lengths.allpassA,
                             lengths.allpassB, lengths.crossAToB, lengths.crossBToA}),
                   1, kMaxChunk);
    // Needs lengths set above, so it must come last.
    layOutLines();
}

void FVerbDSP::layOutLines()
{
    const auto& l = lengths;
    // Each tank line is sized for the longest of its own feedback length and every output tap that
    // reads it from either channel: half A's damped line serves the left channel's own-damped tap
    // and the right channel's other-damped tap.
    const int dampedA = std::max(l.leftTaps[kOwnDamped], l.rightTaps[kOtherDamped]);
    const int dampedB = std::max(l.rightTaps[kOwnDamped], l.leftTaps[kOtherDamped]);
    const int delayA =
        std::max({l.delayA, l.leftTaps[kOwnDelayEarly], l.leftTaps[kOwnDelayLate], l.rightTaps[kOtherDelay]});
    const int delayB = std::max(
        {l.delayB, l.rightTaps[kOwnDelayEarly], l.rightTaps[kOwnDelayLate], l.leftTaps[kOtherDelay]});
    const int crossA = std::max({l.crossAToB, l.leftTaps[kOwnAllpassOut], l.rightTaps[kOtherAllpassOut]});
    const int crossB = std::max({l.crossBToA, l.rightTaps[kOwnAllpassOut], l.leftTaps[kOtherAllpassOut]});

    // The predelay and the modulated reads may reach the longest delay at
    // any rate; every other line only needs its own length.
    const std::pair<Line*, int> layout[] = {
        {&predelayLeft, kMaxDelay},
        {&predelayRight, kMaxDelay},
        {&diffuserLeft[0], l.leftDiffusers[0]},
        {&diffuserLeft[1], l.leftDiffusers[1]},
        {&diffuserLeft[2], l.leftDiffusers[2]},
        {&diffuserLeft[3], l.leftDiffusers[3]},
        {&diffuserRight[0], l.rightDiffusers[0]},
        {&diffuserRight[1], l.rightDiffusers[1]},
        {&diffuserRight[2], l.rightDiffusers[2]},
        {&diffuserRight[3], l.rightDiffusers[3]},
        {&halfA.modulated, kMaxDelay},
        {&halfA.delay, delayA},
        {&halfA.damped, dampedA},
        {&halfA.allpass, l.allpassA},
        {&halfA.cross, crossA},
        {&halfB.modulated, kMaxDelay},
        {&halfB.delay, delayB},
        {&halfB.damped, dampedB},
        {&halfB.allpass, l.allpassB},
        {&halfB.cross, crossB},
    };

    // Sizes are summed first so storage is allocated once; the pointers taken in the second pass
    // would dangle if storage were reallocated after them.
    std::size_t total = 0;
    for (const auto& [line, maxDelay] : layout)
        total += static_cast<std::size_t>(lineSizeFor(maxDelay, kMaxChunk));
    // assign also zeroes every line.
    storage.assign(total, 0.0f);

    std::size_t offset = 0;
    for (const auto& [line, maxDelay] : layout)
    {
        const int size = lineSizeFor(maxDelay, kMaxChunk);
        line->data = storage.data() + offset;
        // Valid as a mask because every size is a power of two. Since 2^32 is a multiple of each
        // size, writeIndex wrapping around as a uint32 stays consistent with every line.
        line->mask = static_cast<std::uint32_t>(size - 1);
        offset += static_cast<std::size_t>(size);
    }
}

void FVerbDSP::instanceResetUserInterface()
{
    for (int i = 0; i < kControlCount; ++i)
        controls[static_cast<std::size_t>(i)] = kControlInfo[i].defaultValue;
}

void FVerbDSP::instanceClear()
{
    std::fill(storage.begin(), storage.end(), 0.0f);
    // Line pointers and lengths in each half are kept; only the running state is reset.
    for (TankHalf* half : {&halfA, &halfB})
    {
        half->tapA = 0;
        half->tapB = 0;
        half->fade = 0.0f;
        half->fadeStep = 0.0f;
        half->modulatedRead = 0.0f;
        half->dampState = 0.0f;
    }
    // Zeroed, not set to the targets, so after init every control glides up from 0, the input gain
    // included.
    smoothed = Smoothed{};
    lowpassLeft = lowpassRight = 0.0f;
    highpassInLeft = highpassInRight = 0.0f;
    modPhase = 0.0f;
    writeIndex = 0;
}

Status FVerbDSP::setControl(Control control, float value)
{
    if (std::isnan(value))
        return makeStatus(StatusCode::InvalidArgument);
    const ControlInfo& info = controlInfo(control);
    // Takes effect at the next compute, which reads the controls once through targets().
    controls[static_cast<std::size_t>(control)] =
        static_cast<float>(clampToRange(value, ParameterRange{info.min, info.max}));
    return makeStatus(StatusCode::Ok);
}

void FVerbDSP::buildUserInterface(DspUserInterface* ui)
{
    ui->openVerticalBox("Plate");
    for (int i = 0; i < kControlCount; ++i)
    {
        const ControlInfo& info = kControlInfo[i];
        float* zone = &controls[static_cast<std::size_t>(i)];
        // Annotations precede addHorizontalSlider because the interface attaches them to the next
        // slider for that zone.
        ui->declare(zone, "symbol", info.symbol);
        if (info.logarithmic)
            ui->declare(zone, "scale", "log");
        ui->declare(zone, "unit", info.unit);
        ui->addHorizontalSlider(info.label, zone, info.defaultValue, info.min, info.max, info.step);
    }
    ui->closeBox();
}

void FVerbDSP::metadata(DspMetadata* meta)
{
    meta->declare("name", "FVerbDSP");
    meta->declare("description", "Stereo figure-eight plate reverberator");
}

std::unique_ptr<dsp> FVerbDSP::clone() const
{
    // A fresh instance with no storage, not a copy of this one; its compute does nothing until
    // init runs.
    return std::make_unique<FVerbDSP>();
}

std::unique_ptr<FVerbDSP> createFVerbDSP()
{
    return std::make_unique<FVerbDSP>();
}

void FVerbDSP::Line::read(std::uint32_t start, int count, float* destination) const
{
    const std::uint32_t first = start & mask;
    // head is the part up to the end of the buffer, the rest wraps to index 0: with mask 255,
    // start 250 and count 10, six values come from 250..255 and four from 0..3. count must not
    // exceed mask + 1.
    const int head = std::min(count, static_cast<int>(mask + 1 - first));
    std::copy_n(data + first, head, destination);
    std::copy_n(data, count - head, destination + head);
}

void FVerbDSP::Line::write(std::uint32_t start, int count, const float* source) const
{
    const std::uint32_t first = start & mask;
    const int head = std::min(count, static_cast<int>(mask + 1 - first));
    std::copy_n(source, head, data + first);
    std::copy_n(source + head, count - head, data);
}

// Per-sample values and signals of one chunk.
struct FVerbDSP::Chunk
{
    // Smoothed control values, one per sample of the chunk; only the first count entries are
    // filled and read.
    float inputGain[kMaxChunk];
    float lowpassPole[kMaxChunk];
    float highpassPole[kMaxChunk];
    float diffusion1[kMaxChunk];
    float diffusion2[kMaxChunk];
    float density[kMaxChunk];
    float decay[kMaxChunk];
    float secondAllpass[kMaxChunk];
    float dampingPole[kMaxChunk];
    // Predelay in whole samples, clamped to 0..kMaxDelay.
    int predelay[kMaxChunk];
    // Modulation tap targets of each tank half, already one sample short of the wanted delay.
    int targetA[kMaxChunk];
    int targetB[kMaxChunk];

    // Channel signals, processed in place stage by stage.
    float left[kMaxChunk];
    float right[kMaxChunk];
    float intoA[kMaxChunk];
    float intoB[kMaxChunk];
    // Scratch for values read from a line.
    float delayed[kMaxChunk];
    // Scratch for values to be written to a line.
    float work[kMaxChunk];
    // Output tap reads; runTankHalf also borrows taps[0] for the cross output before outputTaps
    // overwrites it.
    float taps[7][kMaxChunk];
};

namespace
{

// Glides between two whole-sample taps instead of interpolating fractionally:
// a new delay is faded in over the crossfade length once the previous fade
// has finished.
template <typename Half> void updateModulationTaps(Half& h, int target, float fadeIncrement)
{
    // A running fade stops once it reaches either end; clampUnit makes that end exactly 0 or 1.
    if (h.fadeStep != 0.0f && (h.fade <= 0.0f || h.fade >= 1.0f))
        h.fadeStep = 0.0f;
    // fade 0 plays tapA alone and fade 1 plays tapB alone. Target changes during a fade are
    // ignored until it ends.
    const float before = h.fade;
    if (h.fadeStep == 0.0f)
    {
        // Starts a glide toward the other tap only when the heard tap differs from the target.
        if (before == 0.0f && target != h.tapA)
            h.fadeStep = fadeIncrement;
        else if (before == 1.0f && target != h.tapB)
            h.fadeStep = -fadeIncrement;
    }
    // Only the tap not being heard is retargeted, judged by the fade before this step: at fade 1
    // tapA is silent. For example at fade 0 with tapA 1439 and target 1440, tapB becomes 1440 and
    // fade moves by 1/480 per sample until it reaches 1.
    if (before == 1.0f && target != h.tapB)
        h.tapA = target;
    if (before == 0.0f && target != h.tapA)
        h.tapB = target;
    h.fade = clampUnit(h.fade + h.fadeStep);
}

} // namespace

FVerbDSP::Smoothed FVerbDSP::targets() const
{
    // Percentages become 0..1 gains and cutoffs become poles here, so the smoothing acts on the
    // poles.
    auto control = [this](Control c) { return controls[static_cast<std::size_t>(c)]; };
    return {control(Control::Predelay),
            control(Control::InputAmount) / 100.0f,
            onePolePole(control(Control::InputLowpass), rate),
            onePolePole(control(Control::InputHighpass), rate),
            control(Control::InputDiffusion1) / 100.0f,
            control(Control::InputDiffusion2) / 100.0f,
            control(Control::TailDensity) / 100.0f,
            control(Control::Decay) / 100.0f,
            onePolePole(control(Control::Damping), rate),
            control(Control::ModulatorFrequency),
            control(Control::ModulatorDepth)};
}

void FVerbDSP::compute(int frames, const float* const* inputs, float* const* outputs)
{
    // Empty before init; the outputs are left untouched then.
    if (frames <= 0 || storage.empty())
        return;
    ScopedDenormalFlush flushDenormals;
    // Read once per call, so every chunk of this call glides toward the same targets.
    const Smoothed target = targets();
    for (int done = 0; done < frames;)
    {
        const int count = std::min(chunkSize, frames - done);
        computeChunk(count, inputs[0] + done, inputs[1] + done, outputs[0] + done, outputs[1] + done, target);
        done += count;
    }
}

void FVerbDSP::computeChunk(int count, const float* inLeft, const float* inRight, float* outLeft,
                            float* outRight, const Smoothed& target)
{
    // Left uninitialised; each stage fills the entries it later reads.
    Chunk c;
    smoothControls(c, count, target);
    inputStage(c, count, inLeft, inRight);

    for (std::size_t k = 0; k < 4; ++k)
    {
        // Four diffusers in series per channel: the first two use diffusion 1, the last two
        // diffusion 2.
        const float* gains = k < 2 ? c.diffusion1 : c.diffusion2;
        lattice(diffuserLeft[k], lengths.leftDiffusers[k], gains, c.left, c, count);
        lattice(diffuserRight[k], lengths.rightDiffusers[k], gains, c.right, c, count);
    }

    // Both cross reads come before either half writes: half A takes the right
    // channel, half B the left.
    halfB.cross.read(writeIndex - static_cast<std::uint32_t>(halfB.crossLength), count, c.work);
    // Half A's input is the right channel plus the decay gain times half B's cross output from
    // crossLength samples ago.
    for (int i = 0; i < count; ++i)
        c.intoA[i] = c.right[i] + c.decay[i] * c.work[i];
    halfA.cross.read(writeIndex - static_cast<std::uint32_t>(halfA.crossLength), count, c.work);
    for (int i = 0; i < count; ++i)
        c.intoB[i] = c.left[i] + c.decay[i] * c.work[i];
    // The order of the two halves does not matter, since they share data only through the cross
    // lines already read above.
    runTankHalf(halfA, c.intoA, c.targetA, c, count);
    runTankHalf(halfB, c.intoB, c.targetB, c, count);

    // Runs after both halves, since each channel taps lines of both.
    outputTaps(halfA, halfB, lengths.leftTaps, outLeft, c, count);
    outputTaps(halfB, halfA, lengths.rightTaps, outRight, c, count);
    // Advanced only after every stage has used the same base index.
    writeIndex += static_cast<std::uint32_t>(count);
}

void FVerbDSP::smoothControls(Chunk& c, int count, const Smoothed& target)
{
    const float w = smoothingPole;
    const float v = 1.0f - w;
    const float samplesPerMs = rate / 1000.0f;
    const float inverseRate = 1.0f / rate;
    const float* sine = sineTable();
    auto sineAt = [sine](float p)
    { return sine[std::clamp(static_cast<int>(p * kSineTableSize), 0, kSineTableSize - 1)]; };
    auto smooth = [w, v](float& value, float goal) { value = w * value + v * goal; };

    Smoothed s = smoothed;
    // Once every control sits on a value the smoothing maps to itself, the
    // values stay put for the whole chunk.
    auto settled = [w, v](float value, float goal) { return w * value + v * goal == value; };
    // Compared exactly: rounding makes a value reach a point the smoothing maps to itself, after
    // which the per-sample updates below are skipped and the arrays are filled once.
    const bool allSettled =
        settled(s.predelayMs, target.predelayMs) && settled(s.inputGain, target.inputGain) &&
        settled(s.lowpassPole, target.lowpassPole) && settled(s.highpassPole, target.highpassPole) &&
        settled(s.diffusion1, target.diffusion1) && settled(s.diffusion2, target.diffusion2) &&
        settled(s.density, target.density) && settled(s.decay, target.decay) &&
        settled(s.dampingPole, target.dampingPole) && settled(s.modFrequency, target.modFrequency) &&
        settled(s.modDepthMs, target.modDepthMs);
    if (allSettled)
    {
        std::fill_n(c.inputGain, count, s.inputGain);
        std::fill_n(c.lowpassPole, count, s.lowpassPole);
        std::fill_n(c.highpassPole, count, s.highpassPole);
        std::fill_n(c.diffusion1, count, s.diffusion1);
        std::fill_n(c.diffusion2, count, s.diffusion2);
        std::fill_n(c.density, count, s.density);
        std::fill_n(c.decay, count, s.decay);
        std::fill_n(c.secondAllpass, count, secondAllpassGain(s.decay));
        std::fill_n(c.dampingPole, count, s.dampingPole);
        std::fill_n(c.predelay, count,
                    std::clamp(static_cast<int>(s.predelayMs * samplesPerMs), 0, kMaxDelay));
    }

    // The modulator phase still advances every sample, settled or not.
    float phase = modPhase;
    for (int i = 0; i < count; ++i)
    {
        if (!allSettled)
        {
            smooth(s.predelayMs, target.predelayMs);
            smooth(s.inputGain, target.inputGain);
            smooth(s.lowpassPole, target.lowpassPole);
            smooth(s.highpassPole, target.highpassPole);
            smooth(s.diffusion1, target.diffusion1);
            smooth(s.diffusion2, target.diffusion2);
            smooth(s.density, target.density);
            smooth(s.decay, target.decay);
            smooth(s.dampingPole, target.dampingPole);
            smooth(s.modFrequency, target.modFrequency);
            smooth(s.modDepthMs, target.modDepthMs);

            c.inputGain[i] = s.inputGain;
            c.lowpassPole[i] = s.lowpassPole;
            c.highpassPole[i] = s.highpassPole;
            c.diffusion1[i] = s.diffusion1;
            c.diffusion2[i] = s.diffusion2;
            c.density[i] = s.density;
            c.decay[i] = s.decay;
            c.secondAllpass[i] = secondAllpassGain(s.decay);
            c.dampingPole[i] = s.dampingPole;
            c.predelay[i] = std::clamp(static_cast<int>(s.predelayMs * samplesPerMs), 0, kMaxDelay);
        }

        phase += s.modFrequency * inverseRate;
        // Keeps the phase in [0, 1) by dropping its integer part.
        phase -= static_cast<float>(static_cast<int>(phase));
        // Half A runs a quarter cycle ahead of half B, so the two modulations are in quadrature.
        float phaseA = phase + 0.25f;
        if (phaseA >= 1.0f)
            phaseA -= 1.0f;
        // The wanted delay, less the one sample that sits in the feedback step.
        const float depth = s.modDepthMs * samplesPerMs;
        // At 48000 Hz, centre A is 1464.47 samples and 0.5 ms depth is 24 samples, so targetA
        // ranges from 1439 to 1487.
        c.targetA[i] = static_cast<int>(halfA.centreSamples + depth * sineAt(phaseA)) - 1;
        c.targetB[i] = static_cast<int>(halfB.centreSamples + depth * sineAt(phase)) - 1;
    }
    smoothed = s;
    modPhase = phase;
}

void FVerbDSP::inputStage(Chunk& c, int count, const float* inLeft, const float* inRight)
{
    for (int i = 0; i < count; ++i)
    {
        // The gain is applied before the predelay, so a gain change reaches the output one
        // predelay later.
        c.left[i] = c.inputGain[i] * inLeft[i];
        c.right[i] = c.inputGain[i] * inRight[i];
    }
    // The whole chunk is written before the reads below, so predelay 0 reads the current input
    // sample.
    predelayLeft.write(writeIndex, count, c.left);
    predelayRight.write(writeIndex, count, c.right);
    for (int i = 0; i < count; ++i)
    {
        const std::uint32_t at = writeIndex + static_cast<std::uint32_t>(i - c.predelay[i]);
        c.left[i] = predelayLeft.at(at);
        c.right[i] = predelayRight.at(at);
    }

    // One-pole low-pass, then a one-pole high-pass with unity gain at Nyquist.
    float uLeft = lowpassLeft;
    float uRight = lowpassRight;
    float vLeft = highpassInLeft;
    float vRight = highpassInRight;
    // Together H = (1 - F)/(1 - F z^-1) times (1 + E)/2 (1 - z^-1)/(1 - E z^-1): u is the unscaled
    // low-pass state, v carries the scaled low-pass through the high-pass pole, and the difference
    // of v gives zero at DC and unity high-pass gain at Nyquist.
    for (int i = 0; i < count; ++i)
    {
        const float F = c.lowpassPole[i];
        const float E = c.highpassPole[i];
        uLeft = c.left[i] + F * uLeft;
        uRight = c.right[i] + F * uRight;
        const float vLeftNew = (1.0f - F) * uLeft + E * vLeft;
        const float vRightNew = (1.0f - F) * uRight + E * vRight;
        c.left[i] = (1.0f + E) * 0.5f * (vLeftNew - vLeft);
        c.right[i] = (1.0f + E) * 0.5f * (vRightNew - vRight);
        vLeft = vLeftNew;
        vRight = vRightNew;
    }
    // Filter state carries across chunks and compute calls.
    lowpassLeft = uLeft;
    lowpassRight = uRight;
    highpassInLeft = vLeft;
    highpassInRight = vRight;
}

// q[n] = in - g q[n - N]; out = g q[n] + q[n - N]. The chunk is never longer
// than N, so every q[n - N] was written before it.
void FVerbDSP::lattice(const Line& line, int length, const float* gains, float* signal, Chunk& c,
                       int count) const
{
    // Read in one block before the loop because the chunk never exceeds length, and the signal is
    // replaced in place by the lattice output.
    line.read(writeIndex - static_cast<std::uint32_t>(length), count, c.delayed);
    for (int i = 0; i < count; ++i)
    {
        const float q = signal[i] - gains[i] * c.delayed[i];
        c.work[i] = q;
        signal[i] = gains[i] * q + c.delayed[i];
    }
    line.write(writeIndex, count, c.work);
}

void FVerbDSP::runTankHalf(TankHalf& half, const float* input, const int* targets, Chunk& c, int count) const
{
    // The modulated allpass reads taps as short as 0 while its taps settle,
    // so it runs sample by sample.
    TankHalf h = half;
    // For example a 480-sample crossfade moves fade by 1/480 per sample.
    const float fadeIncrement = 1.0f / static_cast<float>(std::max(1, lengths.modulationCrossfade));
    for (int i = 0; i < count; ++i)
    {
        const std::uint32_t n = writeIndex + static_cast<std::uint32_t>(i);
        // The read taken on the previous sample: the one-sample lag is why smoothControls
        // subtracts 1 from the targets.
        const float r = h.modulatedRead;
        const float q = input[i] + c.density[i] * r;
        // Written before the taps are read, so a tap of delay 0 reads this very q.
        h.modulated.at(n) = q;
        c.work[i] = r - c.density[i] * q;

        updateModulationTaps(h, targets[i], fadeIncrement);
        const float a = h.modulated.at(n - static_cast<std::uint32_t>(tapDelay(h.tapA)));
        const float b = h.modulated.at(n - static_cast<std::uint32_t>(tapDelay(h.tapB)));
        // Blends by fade, so tapA is heard at fade 0 and tapB at fade 1.
        h.modulatedRead = a + h.fade * (b - a);
    }

    // Written before the read, so a delay length shorter than the chunk would read samples of this
    // chunk.
    h.delay.write(writeIndex, count, c.work);
    h.delay.read(writeIndex - static_cast<std::uint32_t>(h.delayLength), count, c.delayed);
    float state = h.dampState;
    for (int i = 0; i < count; ++i)
    {
        // One-pole low-pass with unity DC gain: state = x + p state, output (1 - p) state.
        state = c.delayed[i] + c.dampingPole[i] * state;
        c.work[i] = (1.0f - c.dampingPole[i]) * state;
    }
    h.dampState = state;
    h.damped.write(writeIndex, count, c.work);

    // Second allpass on K x damped; its output feeds the cross delay.
    h.allpass.read(writeIndex - static_cast<std::uint32_t>(h.allpassLength), count, c.delayed);
    // Cross output is staged in taps[0], which outputTaps refills only after both halves have run.
    float* crossOut = c.taps[0];
    for (int i = 0; i < count; ++i)
    {
        // Unlike lattice, the input term here is K times the damped signal and the feedback term
        // has a plus sign; the read above precedes the write because allpassLength is at least the
        // chunk size.
        const float q2 = c.decay[i] * c.work[i] + c.secondAllpass[i] * c.delayed[i];
        c.work[i] = q2;
        crossOut[i] = c.delayed[i] - c.secondAllpass[i] * q2;
    }
    h.allpass.write(writeIndex, count, c.work);
    // Read later by the other half through crossLength, and by the output taps.
    h.cross.write(writeIndex, count, crossOut);
    half = h;
}

void FVerbDSP::outputTaps(const TankHalf& own, const TankHalf& other, const std::array<int, 7>& taps,
                          float* out, Chunk& c, int count) const
{
    // Listed in TapSlot order, so taps[k] and lines[k] describe the same tap.
    const Line* lines[7] = {&own.delay,   &own.delay,    &own.cross,  &own.damped,
                            &other.delay, &other.damped, &other.cross};
    // Tap lengths are not bounded by the chunk size; a tap shorter than the chunk reads samples
    // the halves wrote in this chunk.
    for (std::size_t k = 0; k < 7; ++k)
        lines[k]->read(writeIndex - static_cast<std::uint32_t>(taps[k]), count, c.taps[k]);
    for (int i = 0; i < count; ++i)
    {
        const float plus = c.taps[kOwnDelayEarly][i] + c.taps[kOwnDelayLate][i] + c.taps[kOwnAllpassOut][i];
        const float minus = c.taps[kOwnDamped][i] + c.taps[kOtherDelay][i] + c.taps[kOtherDamped][i] +
                            c.taps[kOtherAllpassOut][i];
        // The first three taps add and the other four subtract, all scaled by kOutputGain.
        out[i] = kOutputGain * (plus - minus);
    }
}

} // namespace tolv
