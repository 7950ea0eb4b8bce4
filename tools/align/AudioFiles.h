#pragma once

// The files are streamed, a block at a time, through JUCE's audio formats: a session of long
// tracks never has to fit in memory.
#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace aligner
{
struct AudioInput
{
    juce::File file;
    std::unique_ptr<juce::AudioFormatReader> reader;
    double sampleRate = 0.0;
    int channels = 0;
    juce::int64 length = 0;
    int bitsPerSample = 0;
    bool floatingPoint = false;

    // Reads `count` samples of every channel from `position` into `block` (channels as the file),
    // silence where the file has none.
    void read (juce::AudioBuffer<float>& block, juce::int64 position, int count) const;
};

// Opens a WAV, AIFF or FLAC file. Returns an error message naming the file, or empty on success.
juce::String openAudioFile (const juce::File& file, AudioInput& input);

// A WAV file written block by block into a temporary file, which replaces the target only when
// it is complete: a failed run never leaves a half-written output behind.
class AudioOutput
{
public:
    // 8, 16 or 24 bits, or 32-bit float when `floatingPoint` (the WAV writer's 32 bits are float).
    juce::String open (const juce::File& target, double sampleRate, int channels, int bitsPerSample, bool floatingPoint);
    juce::String write (const juce::AudioBuffer<float>& block, int start, int count);
    juce::String finish();

    int clippedSamples = 0;   // beyond full scale, in an integer format

private:
    juce::File target;
    std::unique_ptr<juce::TemporaryFile> temporary;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    bool integerFormat = true;
};

// The bit depth an aligned track is written with: its input's, where the WAV writer has it.
int outputBitsFor (const AudioInput& input);
}   // namespace aligner
