#!/usr/bin/python3
"""Renders assets/audio/flute.wav: a short flute phrase from a small model of
our own (harmonic tone, breath noise, vibrato, tongued attacks) in a synthetic
room. Deterministic: the same script gives the same bytes.

Usage: /usr/bin/python3 assets/tools/render_flute.py assets/audio/flute.wav
Needs Debian's python3-numpy.
"""
import sys
import wave

import numpy as np

SAMPLE_RATE = 48000
FRAMES = 1423755  # the length the program expects of this file
SEED = 20261213

# (MIDI note, beats); 0 is a rest. A slow phrase in D major pentatonic.
TEMPO_BPM = 66.0
PHRASE = [
    (74, 1.5), (76, 0.5), (78, 1.0), (81, 1.0), (78, 2.0), (0, 0.5),
    (76, 0.5), (74, 0.5), (71, 0.5), (74, 2.5), (0, 0.5),
    (69, 1.0), (71, 0.5), (74, 0.5), (76, 1.0), (78, 0.5), (76, 0.5), (74, 3.0), (0, 0.5),
    (78, 1.5), (81, 0.5), (83, 1.0), (81, 0.5), (78, 0.5), (76, 2.0), (0, 0.5),
    (74, 0.5), (76, 0.5), (78, 1.0), (76, 0.5), (71, 0.5), (74, 4.0),
]

# Relative amplitudes of the harmonics of a soft flute tone.
HARMONICS = [1.0, 0.42, 0.18, 0.09, 0.045, 0.02]


def note_frequency(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


def envelope(frames, attack, release):
    env = np.ones(frames)
    a = min(int(attack * SAMPLE_RATE), frames // 2)
    r = min(int(release * SAMPLE_RATE), frames - a)
    if a > 0:
        env[:a] = np.sin(np.linspace(0.0, np.pi / 2, a)) ** 2
    if r > 0:
        env[frames - r:] *= np.cos(np.linspace(0.0, np.pi / 2, r)) ** 2
    return env


def lowpass(signal, cutoff_hz):
    # One-pole low-pass through a short FIR of its impulse response.
    k = np.exp(-2.0 * np.pi * cutoff_hz / SAMPLE_RATE)
    taps = (1.0 - k) * k ** np.arange(512)
    return np.convolve(signal, taps)[: len(signal)]


def render_note(rng, note, seconds):
    frames = int(seconds * SAMPLE_RATE)
    t = np.arange(frames) / SAMPLE_RATE
    f0 = note_frequency(note)
    # Vibrato fades in after the attack, as players do.
    vibrato_depth = 0.0045 * np.clip((t - 0.25) / 0.6, 0.0, 1.0)
    vibrato = vibrato_depth * np.sin(2.0 * np.pi * 5.1 * t + rng.uniform(0, 2 * np.pi))
    drift = 0.0008 * np.cumsum(rng.standard_normal(frames)) / np.sqrt(SAMPLE_RATE)
    phase = 2.0 * np.pi * np.cumsum(f0 * (1.0 + vibrato + drift)) / SAMPLE_RATE
    brightness = 0.6 + 0.4 * envelope(frames, 0.12, seconds * 0.6)
    tone = np.zeros(frames)
    for index, amplitude in enumerate(HARMONICS, start=1):
        if f0 * index < SAMPLE_RATE * 0.45:
            tone += amplitude * brightness ** (index - 1) * np.sin(index * phase)
    breath = lowpass(rng.standard_normal(frames), 2500.0) * 0.35
    breath *= 0.05 + 0.1 * (1.0 + np.sin(phase)) / 2.0
    chiff = lowpass(rng.standard_normal(frames), 4000.0) * np.exp(-t / 0.03) * 0.5
    swell = 1.0 + 0.08 * np.sin(np.pi * np.clip(t / max(seconds, 1e-3), 0.0, 1.0))
    return (tone * swell + breath + chiff) * envelope(frames, 0.06, min(0.12, seconds / 3))


def render_phrase(rng, total_frames):
    out = np.zeros(total_frames)
    beat = 60.0 / TEMPO_BPM
    position = int(0.4 * SAMPLE_RATE)
    while position < total_frames:
        for note, beats in PHRASE:
            seconds = beats * beat
            if note:
                # Notes are held a little short, leaving a breath between them.
                voice = render_note(rng, note, seconds * 0.94)
                end = min(total_frames, position + len(voice))
                out[position:end] += voice[: end - position]
            position += int(seconds * SAMPLE_RATE)
            if position >= total_frames:
                break
        position += int(beat * SAMPLE_RATE)
    return out


def room_response(rng, seconds, decay_seconds):
    frames = int(seconds * SAMPLE_RATE)
    t = np.arange(frames) / SAMPLE_RATE
    ir = rng.standard_normal(frames) * np.exp(-6.9 * t / decay_seconds)
    ir = lowpass(ir, 6000.0)
    ir[: int(0.012 * SAMPLE_RATE)] = 0.0
    return ir / np.sqrt(np.sum(ir ** 2))


def fft_convolve(signal, ir):
    size = 1 << int(np.ceil(np.log2(len(signal) + len(ir))))
    wet = np.fft.irfft(np.fft.rfft(signal, size) * np.fft.rfft(ir, size), size)
    return wet[: len(signal)]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: render_flute.py OUTPUT.wav")
    rng = np.random.default_rng(SEED)
    dry = render_phrase(rng, FRAMES)
    left = 0.82 * dry + 0.35 * fft_convolve(dry, room_response(rng, 2.2, 1.8))
    right = 0.82 * dry + 0.35 * fft_convolve(dry, room_response(rng, 2.2, 1.8))
    # Fade the very ends so the file starts and stops without a click.
    fade = envelope(FRAMES, 0.05, 0.4)
    stereo = np.stack([left * fade, right * fade], axis=1)
    stereo *= 10 ** (-3.0 / 20.0) / np.max(np.abs(stereo))
    pcm = np.round(stereo * 32767.0).astype("<i2")
    with wave.open(sys.argv[1], "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE)
        out.writeframes(pcm.tobytes())


if __name__ == "__main__":
    main()
