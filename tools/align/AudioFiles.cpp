/*
 * Opens audio files for reading in blocks and writes WAV files by way of a temporary one. An input
 * is checked once when opened and can then be read at any position, even outside the file. An
 * output must be opened, written block by block and finished, in that order, since the target is
 * replaced only in the last step. Failures come back as message strings, and an empty string means
 * success.
 */
#include "AudioFiles.h"

namespace aligner
{
namespace
{
// Anything longer is almost certainly not one take of a track.
constexpr juce::int64 longestFileSamples = (juce::int64) 1 << 31;
constexpr int fallbackBits = 24;   // for depths the WAV writer lacks (20-bit FLAC, 12-bit AIFF)
}   // namespace

// The block is silenced first, then the part that overlaps the file is copied in. With position
// -100 and count 512, samples 0 to 411 of a long file land at index 100 of the block; past the end
// nothing is read. The block must have room for count samples.
void AudioInput::read (juce::AudioBuffer<float>& block, juce::int64 position, int count) const
{
    block.clear (0, count);
    const juce::int64 from = juce::jmax<juce::int64> (0, position);
    const juce::int64 to = juce::jmin (length, position + count);
    if (reader != nullptr && to > from)
        reader->read (&block, (int) (from - position), (int) (to - from), from, true, true);
}

juce::String openAudioFile (const juce::File& file, AudioInput& input)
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

    // Written as a negated range so that a NaN rate, for which both comparisons are false, is
    // rejected too.
    if (! (reader->sampleRate > 1000.0 && reader->sampleRate <= 768000.0))
        return name + ": unsupported sample rate " + juce::String (reader->sampleRate) + " Hz";
    if (reader->numChannels < 1)
        return name + ": the file has no audio channels";
    if (reader->lengthInSamples < 1)
        return name + ": the file holds no audio";
    // An accepted length is at most 2147483647 samples, which still fits an int.
    if (reader->lengthInSamples >= longestFileSamples)
        return name + ": the file is too long";

    // The input is filled only after every check has passed, so a failed call leaves it as it was.
    input.file = file;
    input.sampleRate = reader->sampleRate;
    input.channels = (int) reader->numChannels;
    input.length = reader->lengthInSamples;
    input.bitsPerSample = (int) reader->bitsPerSample;
    input.floatingPoint = reader->usesFloatingPointData;
    input.reader = std::move (reader);
    return {};
}

// A depth of 20 bits becomes 24, so no precision is lost; 32-bit integer input keeps 32, which the
// writer stores as float.
int outputBitsFor (const AudioInput& input)
{
    if (input.floatingPoint)
        return 32;
    const int bits = input.bitsPerSample;
    return bits == 8 || bits == 16 || bits == 24 || bits == 32 ? bits : fallbackBits;
}

juce::String AudioOutput::open (const juce::File& file, double sampleRate, int channels, int bitsPerSample,
                                bool floatingPoint)
{
    // Kept before any check, because the later steps name the target in their messages.
    target = file;
    const auto name = "'" + file.getFullPathName() + "'";
    if (file.isDirectory())
        return name + " is a directory";
    if (! file.getParentDirectory().isDirectory())
        return "cannot write " + name + ": its folder does not exist";

    // The temporary file sits in the target's folder and is deleted with this object, so an output
    // dropped before finish leaves the target alone. The writer is declared after it and so is
    // destroyed first, closing the file before the deletion.
    temporary = std::make_unique<juce::TemporaryFile> (file);
    auto stream = std::make_unique<juce::FileOutputStream> (temporary->getFile());
    if (! stream->openedOk())
        return "cannot write " + name + ": " + stream->getStatus().getErrorMessage();

    const int bits = floatingPoint ? 32 : bitsPerSample;
    integerFormat = bits < 32;
    juce::WavAudioFormat wav;
    writer.reset (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) channels, bits, {}, 0));
    // On a refusal the stream still belongs to the local pointer, which closes it; ownership is
    // given up only after this check.
    if (writer == nullptr)
        return "cannot write " + name + ": the WAV writer refused the format";
    stream.release();   // the writer owns the stream now
    return {};
}

juce::String AudioOutput::write (const juce::AudioBuffer<float>& block, int start, int count)
{
    // Counts each channel's samples separately and only above full scale: 1.0 itself is not
    // counted. The audio is passed on unchanged.
    if (integerFormat)
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            for (int i = start; i < start + count; ++i)
                if (std::abs (block.getSample (ch, i)) > 1.0f)
                    ++clippedSamples;
    if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (block, start, count))
        return "cannot write '" + target.getFullPathName() + "': writing the audio failed (disk full?)";
    return {};
}

juce::String AudioOutput::finish()
{
    // Has to come before the replacement, so that the complete data is on disk when the file takes
    // the target's place. Later writes then fail with a message, as the writer is gone.
    writer.reset();   // flushes and closes the temporary file
    if (temporary == nullptr || ! temporary->overwriteTargetFileWithTemporary())
        return "cannot write '" + target.getFullPathName() + "': replacing the file failed";
    temporary.reset();
    return {};
}
}   // namespace aligner
