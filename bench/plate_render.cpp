// Renders the plate and the plate with shimmer offline, writes what it renders
// as 32-bit float WAV files, and prints what says whether it sounds like a
// plate: the decay time at 48 and 96 kHz (the lengths scale with the rate, so
// they must agree), the echo density over the first 100 ms, and how much
// energy the shimmer adds an octave above a sine.
//
// Usage: plate_render [output folder]   (default: the current folder)

#include "dsp/ReverbAdapter.h"
#include "dsp/ReverbShimmer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr double kTwoPi = 6.283185307179586;

struct Stereo
{
    std::vector<double> left, right;
    explicit Stereo(std::size_t frames = 0) : left(frames, 0.0), right(frames, 0.0) {}
    std::size_t size() const { return left.size(); }
};

// Stereo 32-bit float WAV: RIFF header, a format chunk with the float tag, the
// fact chunk that non-PCM formats carry, and interleaved little-endian data.
bool writeWav(const std::string& path, const Stereo& audio, int rate)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    auto u32 = [file](std::uint32_t v)
    {
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::fwrite(b, 1, 4, file);
    };
    auto u16 = [file](std::uint16_t v)
    {
        const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
        std::fwrite(b, 1, 2, file);
    };
    const auto frames = static_cast<std::uint32_t>(audio.size());
    const std::uint32_t dataBytes = frames * 2 * 4;
    std::fwrite("RIFF", 1, 4, file);
    u32(4 + (8 + 18) + (8 + 4) + (8 + dataBytes));
    std::fwrite("WAVEfmt ", 1, 8, file);
    u32(18);
    u16(3); // IEEE float
    u16(2);
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * 2 * 4);
    u16(2 * 4);
    u16(32);
    u16(0);
    std::fwrite("fact", 1, 4, file);
    u32(4);
    u32(frames);
    std::fwrite("data", 1, 4, file);
    u32(dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (double sample : {audio.left[i], audio.right[i]})
        {
            const float f = static_cast<float>(sample);
            std::uint32_t bits;
            static_assert(sizeof bits == sizeof f);
            std::copy_n(reinterpret_cast<const unsigned char*>(&f), 4,
                        reinterpret_cast<unsigned char*>(&bits));
            u32(bits);
        }
    return std::fclose(file) == 0;
}

// The plate as the effects bus runs it (fixed settings, default controls),
// optionally with the shimmer on the same input added to the return. Half a
// second of silence first lets the plate's control smoothing settle.
Stereo renderWet(const Stereo& dry, int rate, double shimmerAmount)
{
    constexpr std::uint32_t kBlock = 256;
    tolv::ReverbAdapter plate;
    plate.prepare(rate, kBlock);
    tolv::ReverbShimmer shimmer;
    shimmer.prepare(rate);
    const std::size_t settle = static_cast<std::size_t>(rate) / 2;
    Stereo in(settle + dry.size()), out(in.size()), shimmerOut(in.size());
    std::copy(dry.left.begin(), dry.left.end(), in.left.begin() + static_cast<long>(settle));
    std::copy(dry.right.begin(), dry.right.end(), in.right.begin() + static_cast<long>(settle));
    for (std::size_t done = 0; done < in.size(); done += kBlock)
    {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBlock, in.size() - done));
        plate.processBlock(&in.left[done], &in.right[done], &out.left[done], &out.right[done], n);
        if (shimmerAmount > 0.0)
            shimmer.processBlock(&in.left[done], &in.right[done], &shimmerOut.left[done],
                                 &shimmerOut.right[done], n, shimmerAmount);
    }
    Stereo wet(dry.size());
    for (std::size_t i = 0; i < dry.size(); ++i)
    {
        wet.left[i] = out.left[settle + i] + shimmerOut.left[settle + i];
        wet.right[i] = out.right[settle + i] + shimmerOut.right[settle + i];
    }
    return wet;
}

Stereo impulse(int rate, double seconds)
{
    Stereo s(static_cast<std::size_t>(seconds * rate));
    s.left[0] = s.right[0] = 1.0;
    return s;
}

// Four hits a quarter second apart: a click, a noise snare, a low tom and a
// metallic tick, each with a short exponential decay.
Stereo percussiveFigure(int rate, double seconds)
{
    Stereo s(static_cast<std::size_t>(seconds * rate));
    std::mt19937 random(11);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (int hit = 0; hit < 4; ++hit)
    {
        const auto start = static_cast<std::size_t>(hit * 0.25 * rate);
        const double decay = hit == 2 ? 0.12 : 0.04;
        for (std::size_t i = 0; i < static_cast<std::size_t>(0.3 * rate) && start + i < s.size(); ++i)
        {
            const double t = static_cast<double>(i) / rate;
            const double envelope = 0.5 * std::exp(-t / decay);
            double x = 0.0;
            switch (hit)
            {
            case 0:
                x = i < 8 ? 1.0 : 0.0;
                break;
            case 1:
                x = noise(random);
                break;
            case 2:
                x = std::sin(kTwoPi * (90.0 + 60.0 * std::exp(-t / 0.03)) * t);
                break;
            default:
                x = std::sin(kTwoPi * 3100.0 * t) * std::sin(kTwoPi * 4700.0 * t);
                break;
            }
            s.left[start + i] += envelope * x * (hit == 3 ? 0.6 : 1.0);
            s.right[start + i] += envelope * x * (hit == 1 ? 0.6 : 1.0);
        }
    }
    return s;
}

Stereo mix(const Stereo& dry, const Stereo& wet)
{
    Stereo out(dry.size());
    for (std::size_t i = 0; i < dry.size(); ++i)
    {
        out.left[i] = dry.left[i] + 0.5 * wet.left[i];
        out.right[i] = dry.right[i] + 0.5 * wet.right[i];
    }
    return out;
}

std::size_t firstArrival(const Stereo& s)
{
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s.left[i] != 0.0 || s.right[i] != 0.0)
            return i;
    return s.size();
}

// RT60 from the Schroeder backward integral of both channels' energy: the
// line fitted to the decay curve between -5 and -35 dB, extended to -60 dB.
double rt60Seconds(const Stereo& response, int rate)
{
    std::vector<double> curve(response.size());
    double sum = 0.0;
    for (std::size_t i = response.size(); i-- > 0;)
    {
        sum += response.left[i] * response.left[i] + response.right[i] * response.right[i];
        curve[i] = sum;
    }
    const std::size_t start = firstArrival(response);
    double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t i = start; i < curve.size(); ++i)
    {
        const double db = 10.0 * std::log10(curve[i] / curve[start]);
        if (db > -5.0)
            continue;
        if (db < -35.0)
            break;
        const double t = static_cast<double>(i) / rate;
        n += 1.0;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    return -60.0 / slope;
}

// Normalised echo density: the share of samples in a 20 ms Hann window that
// lie more than one standard deviation from zero, over the share a Gaussian
// would have. Near 1 the tail is dense noise; isolated echoes give far less.
double echoDensity(const std::vector<double>& h, std::size_t centre, int rate)
{
    const auto half = static_cast<std::size_t>(0.010 * rate);
    const std::size_t begin = centre > half ? centre - half : 0;
    const std::size_t end = std::min(h.size(), centre + half);
    double weightSum = 0.0, variance = 0.0;
    for (std::size_t i = begin; i < end; ++i)
    {
        const double w =
            0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i - begin) / static_cast<double>(end - begin));
        weightSum += w;
        variance += w * h[i] * h[i];
    }
    const double sigma = std::sqrt(variance / weightSum);
    double outside = 0.0;
    for (std::size_t i = begin; i < end; ++i)
    {
        const double w =
            0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i - begin) / static_cast<double>(end - begin));
        if (std::fabs(h[i]) > sigma)
            outside += w;
    }
    return outside / weightSum / std::erfc(1.0 / std::sqrt(2.0));
}

// Largest normalised autocorrelation of a segment at lags of 1 to 50 ms: a
// wrong delay length shows up as a strong repeating echo.
double strongestRepeat(const std::vector<double>& h, std::size_t begin, std::size_t length, int rate,
                       double& lagMs)
{
    double zero = 0.0;
    for (std::size_t i = begin; i < begin + length; ++i)
        zero += h[i] * h[i];
    double best = 0.0;
    for (auto lag = static_cast<std::size_t>(0.001 * rate); lag <= static_cast<std::size_t>(0.050 * rate);
         ++lag)
    {
        double sum = 0.0;
        for (std::size_t i = begin; i + lag < begin + length; ++i)
            sum += h[i] * h[i + lag];
        if (std::fabs(sum / zero) > best)
        {
            best = std::fabs(sum / zero);
            lagMs = 1000.0 * static_cast<double>(lag) / rate;
        }
    }
    return best;
}

// Energy within +-20 Hz of a frequency (Goertzel filters 1 Hz apart over a
// Hann window).
double bandEnergy(const std::vector<double>& x, std::size_t begin, std::size_t length, double hz, int rate)
{
    double total = 0.0;
    for (double f = hz - 20.0; f <= hz + 20.0; f += 1.0)
    {
        const double coefficient = 2.0 * std::cos(kTwoPi * f / rate);
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t i = 0; i < length; ++i)
        {
            const double w =
                0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(length - 1));
            const double s = x[begin + i] * w + coefficient * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        total += s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    }
    return total;
}

double db(double ratio)
{
    return 10.0 * std::log10(ratio);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? std::string(argv[1]) + "/" : std::string();
    constexpr int kRate = 48000;
    bool ok = true;

    const Stereo hit = impulse(kRate, 8.0);
    const Stereo figure = percussiveFigure(kRate, 8.0);
    const Stereo plateImpulse = renderWet(hit, kRate, 0.0);
    const Stereo shimmerImpulse = renderWet(hit, kRate, 1.0);
    struct Output
    {
        const char* name;
        Stereo audio;
    };
    const Output outputs[] = {{"plate_impulse.wav", plateImpulse},
                              {"plate_shimmer_impulse.wav", shimmerImpulse},
                              {"plate_figure_dry.wav", figure},
                              {"plate_figure.wav", mix(figure, renderWet(figure, kRate, 0.0))},
                              {"plate_shimmer_figure.wav", mix(figure, renderWet(figure, kRate, 1.0))}};
    for (const auto& output : outputs)
    {
        const bool written = writeWav(folder + output.name, output.audio, kRate);
        std::printf("%-28s %s\n", output.name, written ? "written" : "NOT WRITTEN");
        ok = ok && written;
    }

    // Decay time at two rates, from 30 s responses.
    const double rt48 = rt60Seconds(renderWet(impulse(48000, 30.0), 48000, 0.0), 48000);
    const double rt96 = rt60Seconds(renderWet(impulse(96000, 30.0), 96000, 0.0), 96000);
    const double difference = std::fabs(rt96 - rt48) / rt48 * 100.0;
    std::printf("\nRT60 (T30, both channels)   48 kHz: %.3f s   96 kHz: %.3f s   difference %.2f %% (%s)\n",
                rt48, rt96, difference, difference <= 5.0 ? "within 5 %" : "OUTSIDE 5 %");
    ok = ok && difference <= 5.0;

    // Echo density over the first 100 ms after the first arrival, per channel.
    const std::size_t arrival = firstArrival(plateImpulse);
    std::printf("\nFirst arrival %.1f ms after the impulse (150 ms predelay)\n", 1000.0 * arrival / kRate);
    std::printf("Normalised echo density (1 = Gaussian-dense), 20 ms windows centred at:\n  ms    ");
    for (int ms = 10; ms <= 100; ms += 10)
        std::printf("%6d", ms);
    for (const auto* channel : {&plateImpulse.left, &plateImpulse.right})
    {
        std::printf("\n  %-6s", channel == &plateImpulse.left ? "left" : "right");
        double mean = 0.0;
        for (int ms = 10; ms <= 100; ms += 10)
        {
            const double density =
                echoDensity(*channel, arrival + static_cast<std::size_t>(ms * kRate / 1000), kRate);
            mean += density / 10.0;
            std::printf("%6.2f", density);
        }
        double lagMs = 0.0;
        const double repeat = strongestRepeat(*channel, arrival, kRate / 10, kRate, lagMs);
        std::printf("   mean %.2f   strongest repeat %.2f at %.1f ms", mean, repeat, lagMs);
    }
    std::printf("\n");

    // A 440 Hz sine through the plate alone and through plate + shimmer:
    // energy in the last two of four seconds around the sine and its octaves.
    Stereo sine(static_cast<std::size_t>(4 * kRate));
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine.left[i] = sine.right[i] = 0.5 * std::sin(kTwoPi * 440.0 * static_cast<double>(i) / kRate);
    const Stereo plateSine = renderWet(sine, kRate, 0.0);
    const Stereo shimmerSine = renderWet(sine, kRate, 1.0);
    const std::size_t from = 2 * kRate, length = 2 * kRate;
    std::printf(
        "\nShimmer at 100 %%, 440 Hz sine: band energy (+-20 Hz) over seconds 2 to 4, left channel\n");
    std::printf("  %-8s %14s %14s %22s\n", "Hz", "plate", "plate+shimmer", "shimmer adds");
    for (double hz : {440.0, 880.0, 1320.0, 1760.0, 3520.0})
    {
        const double plate = bandEnergy(plateSine.left, from, length, hz, kRate);
        const double both = bandEnergy(shimmerSine.left, from, length, hz, kRate);
        std::printf("  %-8.0f %14.4g %14.4g %19.1f dB\n", hz, plate, both, db(both / plate));
    }
    const double octaveGain = db(bandEnergy(shimmerSine.left, from, length, 880.0, kRate) /
                                 bandEnergy(plateSine.left, from, length, 880.0, kRate));
    std::printf("  octave-up (880 Hz) energy with the shimmer: %+.1f dB over the plate alone\n", octaveGain);
    ok = ok && octaveGain > 6.0;

    return ok ? 0 : 1;
}
