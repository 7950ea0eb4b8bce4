#include "AudioFiles.h"

namespace aligner
{
namespace
{
// Anything longer is almost certainly not one take of a track, and would need gigabytes.
constexpr juce::int64 longestFileSamples = (juce::int64) 1 << 31;
} // namespace

juce::String readAudioFile (const juce::File& file, AudioData& data)
{
    const auto name = "'" + file.getFullPathName() + "'";
    if (! file.exists())
        return name + ": no such file";
    if (file.isDirectory())
        return name + " is a directory, not an audio file";

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return name + ": not a readable WAV, AIFF or FLAC file";

    if (! (reader->sampleRate > 1000.0 && reader->sampleRate <= 768000.0))
        return name + ": unsupported sample rate " + juce::String (reader->sampleRate) + " Hz";
    if (reader->numChannels < 1)
        return name + ": the file has no audio channels";
    if (reader->lengthInSamples < 1)
        return name + ": the file holds no audio";
    if (reader->lengthInSamples >= longestFileSamples)
        return name + ": the file is too long";

    const int length = (int) reader->lengthInSamples;
    const int channels = (int) reader->numChannels;
    data.samples.setSize (channels, length);
    if (! reader->read (&data.samples, 0, length, 0, true, true))
        return name + ": reading the audio failed";
    data.sampleRate = reader->sampleRate;
    data.floatingPoint = reader->usesFloatingPointData;
    data.bitsPerSample = (int) reader->bitsPerSample;
    data.formatName = reader->getFormatName();
    return {};
}

juce::String writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& samples,
                           double sampleRate, bool floatingPoint)
{
    const auto name = "'" + file.getFullPathName() + "'";
    if (file.isDirectory())
        return name + " is a directory";
    if (! file.getParentDirectory().isDirectory())
        return "cannot write " + name + ": its folder does not exist";

    juce::TemporaryFile temporary (file);
    {
        auto stream = std::make_unique<juce::FileOutputStream> (temporary.getFile());
        if (! stream->openedOk())
            return "cannot write " + name + ": " + stream->getStatus().getErrorMessage();

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), sampleRate, (unsigned int) samples.getNumChannels(),
                                 floatingPoint ? 32 : 24, {}, 0));
        if (writer == nullptr)
            return "cannot write " + name + ": the WAV writer refused the format";
        stream.release();   // the writer owns the stream now

        if (! writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()))
            return "cannot write " + name + ": writing the audio failed (disk full?)";
    }
    if (! temporary.overwriteTargetFileWithTemporary())
        return "cannot write " + name + ": replacing the file failed";
    return {};
}
} // namespace aligner
