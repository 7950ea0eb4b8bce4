// Shared by the aligner's tests: running brisquel-align in process, writing and reading the
// files it works on, and a fresh folder per test.
#pragma once

#include "AlignerApp.h"
#include "SignalKit.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <sstream>

namespace alignertest
{
namespace signals = brisquel::signals;

// What one in-process run leaves behind. Refusals are looked for in `err`, results in `out`, and a
// failing check can print either text as its message.
struct Run
{
    // Outside the codes 0 to 4 that the tests expect, so a Run that was not filled in cannot pass
    // for a finished one.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Calls the tool's entry function directly instead of starting a process. Each call has its own
// pair of streams, so a test can run the tool several times without the texts mixing.
inline Run runAligner (const juce::StringArray& arguments)
{
    std::ostringstream out, err;
    Run r;
    r.exitCode = aligner::runAligner (arguments, out, err, false);
    r.out = out.str();
    r.err = err.str();
    return r;
}

enum class Format
{
    wav16,
    wav24,
    wavFloat,
    aiff,
    flac,
};

inline void writeFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, Format format)
{
    std::unique_ptr<juce::AudioFormat> type;
    int bits = 24;
    switch (format)
    {
        case Format::wav16:
            type = std::make_unique<juce::WavAudioFormat>();
            bits = 16;
            break;
        case Format::wav24: type = std::make_unique<juce::WavAudioFormat>(); break;
        case Format::wavFloat:
            type = std::make_unique<juce::WavAudioFormat>();
            bits = 32;
            break;
        case Format::aiff: type = std::make_unique<juce::AiffAudioFormat>(); break;
        case Format::flac: type = std::make_unique<juce::FlacAudioFormat>(); break;
    }
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    ASSERT_TRUE (stream->openedOk());
    std::unique_ptr<juce::AudioFormatWriter> writer (
        type->createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream.release();
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
}

// Gives an empty buffer for a file that is missing or unreadable and leaves the optional results
// untouched. Callers therefore check the channel or sample count before they take a read pointer,
// or start a flag at the value that fails the test.
inline juce::AudioBuffer<float> readFile (const juce::File& file, double* rate = nullptr, bool* floatingPoint = nullptr,
                                          int* bits = nullptr)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    juce::AudioBuffer<float> audio;
    if (reader == nullptr)
        return audio;
    audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    if (rate != nullptr)
        *rate = reader->sampleRate;
    if (floatingPoint != nullptr)
        *floatingPoint = reader->usesFloatingPointData;
    if (bits != nullptr)
        *bits = (int) reader->bitsPerSample;
    return audio;
}

// Copies a mono signal into `channels` channels; the second one a little quieter, so that a
// stereo file is not just the same channel twice.
inline juce::AudioBuffer<float> toBuffer (const std::vector<float>& mono, int channels)
{
    juce::AudioBuffer<float> audio (channels, (int) mono.size());
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample (ch, i, mono[(size_t) i] * (ch == 0 ? 1.0f : 0.8f));
    return audio;
}

class AlignerFiles : public ::testing::Test
{
protected:
    juce::File folder;

    void SetUp() override
    {
        // A name of its own: CTest runs these tests as parallel processes, and a "next free
        // name" picked by two of them at once would be shared.
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("brisquel-align-test-" + juce::Uuid().toString());
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
        // folder.
        ASSERT_TRUE (folder.createDirectory());
    }
    // Runs after a failed ASSERT in the body too, so failing tests do not leave their audio
    // behind.
    void TearDown() override { folder.deleteRecursively(); }

    juce::File path (const char* name) const { return folder.getChildFile (name); }

    // A late, inverted musical pair of `seconds`, written as files.
    signals::Pair writePair (double lag, double rate, double seconds, int referenceChannels, int trackChannels,
                             Format format = Format::wav24, const char* referenceName = "ref.wav",
                             const char* trackName = "track.wav")
    {
        signals::PairRecipe pairRecipe;
        pairRecipe.sampleRate = rate;
        pairRecipe.seconds = seconds;
        pairRecipe.lagSamples = lag;
        pairRecipe.inverted = true;
        pairRecipe.musical = true;
        pairRecipe.seed = 5;
        auto pair = signals::makePair (pairRecipe);
        writeFile (path (referenceName), toBuffer (pair.reference, referenceChannels), rate, format);
        writeFile (path (trackName), toBuffer (pair.track, trackChannels), rate, format);
        return pair;
    }

    // Two unrelated noises of `seconds` at 48 kHz as ref.wav and track.wav: nothing to find.
    void writeUnrelatedPair (double seconds)
    {
        signals::PairRecipe a, b;
        a.seconds = b.seconds = seconds;
        a.seed = 1;
        b.seed = 2;
        writeFile (path ("ref.wav"), toBuffer (signals::makePair (a).reference, 1), 48000.0, Format::wav24);
        writeFile (path ("track.wav"), toBuffer (signals::makePair (b).reference, 1), 48000.0, Format::wav24);
    }

    // Expects the default names of writePair. The order matters: tests replace entries by index, 3
    // being the track's path and 5 the output's.
    juce::StringArray filesArguments (const char* out = "out.wav") const
    {
        return { "--reference", path ("ref.wav").getFullPathName(), "--track", path ("track.wav").getFullPathName(),
                 "--out", path (out).getFullPathName() };
    }
};

inline double correlation (const float* a, const float* b, int from, int to)
{
    return signals::correlationAtLag (a, b, to, 0, from, to);
}
}   // namespace alignertest
