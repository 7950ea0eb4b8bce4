#pragma once

// Reading the input files whole and writing the aligned track, through JUCE's audio formats.
#include <juce_audio_formats/juce_audio_formats.h>

namespace aligner
{
struct AudioData
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
    bool floatingPoint = false;
    int bitsPerSample = 0;
    juce::String formatName;
};

// Reads a WAV, AIFF or FLAC file. Returns an error message naming the file, or empty on success.
juce::String readAudioFile (const juce::File& file, AudioData& data);

// Writes a WAV file, 32-bit float when `floatingPoint`, else 24-bit, through a temporary file
// so that a failed write never leaves a half-written output behind. Returns an error message or empty.
juce::String writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& samples,
                           double sampleRate, bool floatingPoint);
} // namespace aligner
