// The built VST3 module driven through the VST3 interfaces themselves, as Ardour drives it on a
// mono track with strict I/O: it activates the main input, the side-chain and the output, sets
// stereo everywhere (accepted), then asks for a stereo input and a mono output (refused, since the
// plug-in's input and output match) and processes anyway, with buses of two channels, the track
// on the first input channel in place with the first output channel. JUCE's own hosting keeps to
// the layout the plug-in accepts, so it cannot show this.
#include "HostTestSupport.h"

#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <random>

namespace
{
using namespace Steinberg;

// The module file: on Windows the tests are given it, on Linux the bundle that holds it.
juce::File moduleFile()
{
#if JUCE_WINDOWS
    return juce::File (BRISQUEL_VST3_PATH);
#else
    return juce::File (BRISQUEL_VST3_PATH).getChildFile ("Contents/x86_64-linux/Brisquel.so");
#endif
}

// The module opened and entered as a host does, and left again at the end.
struct Vst3Module
{
    Vst3Module()
    {
        if (! library.open (moduleFile().getFullPathName()))
            return;
#if JUCE_WINDOWS
        using Entry = bool (*)();
        if (auto entry = (Entry) library.getFunction ("InitDll"))
            entered = entry();
#else
        using Entry = bool (*) (void*);
        if (auto entry = (Entry) library.getFunction ("ModuleEntry"))
            entered = entry (library.getNativeHandle());
#endif
        using GetFactory = IPluginFactory* (*) ();
        if (auto get = (GetFactory) library.getFunction ("GetPluginFactory"))
            factory = get();
    }

    ~Vst3Module()
    {
        if (factory != nullptr)
            factory->release();
        if (! entered)
            return;
        using Exit = bool (*)();
#if JUCE_WINDOWS
        if (auto exit = (Exit) library.getFunction ("ExitDll"))
#else
        if (auto exit = (Exit) library.getFunction ("ModuleExit"))
#endif
            exit();
    }

    // The audio component, created and initialised; nullptr when the module has none.
    Vst::IComponent* createComponent() const
    {
        if (factory == nullptr)
            return nullptr;
        for (int32 i = 0; i < factory->countClasses(); ++i)
        {
            PClassInfo info;
            if (factory->getClassInfo (i, &info) != kResultOk || std::strcmp (info.category, kVstAudioEffectClass) != 0)
                continue;
            void* object = nullptr;
            if (factory->createInstance (info.cid, Vst::IComponent::iid, &object) != kResultOk || object == nullptr)
                return nullptr;
            auto* component = static_cast<Vst::IComponent*> (object);
            component->initialize (nullptr);
            return component;
        }
        return nullptr;
    }

    juce::DynamicLibrary library;
    bool entered = false;
    IPluginFactory* factory = nullptr;
};

constexpr int blockSize = 512;
constexpr int blocks = 60;
}   // namespace

TEST (HostedStrictIo, aMonoTrackProcessedWithTwoChannelBusesAfterARefusedMonoOutputIsAligned)
{
    const Vst3Module module;
    ASSERT_TRUE (module.entered) << moduleFile().getFullPathName();
    auto* component = module.createComponent();
    ASSERT_NE (component, nullptr);
    Vst::IAudioProcessor* processor = nullptr;
    ASSERT_EQ (component->queryInterface (Vst::IAudioProcessor::iid, (void**) &processor), kResultOk);

    component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
    component->activateBus (Vst::kAudio, Vst::kInput, 1, true);
    component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
    Vst::SpeakerArrangement inputs[2] = { Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kStereo };
    Vst::SpeakerArrangement output = Vst::SpeakerArr::kStereo;
    EXPECT_EQ (processor->setBusArrangements (inputs, 2, &output, 1), kResultTrue);
    output = Vst::SpeakerArr::kMono;
    EXPECT_NE (processor->setBusArrangements (inputs, 2, &output, 1), kResultTrue) << "the main input and output match";

    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, 48000.0 };
    ASSERT_EQ (processor->setupProcessing (setup), kResultOk);
    ASSERT_EQ (component->setActive (true), kResultOk);
    processor->setProcessing (true);
    const auto latency = (int) processor->getLatencySamples();
    EXPECT_EQ (latency, 498);

    // Noise on the track's channel; the second input channel and the side-chain are silent.
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    std::vector<float> input ((size_t) (blocks * blockSize)), output0 (input.size()), output1 (input.size());
    for (auto& x : input)
        x = dist (rng);
    std::vector<float> channels[4];
    for (auto& c : channels)
        c.resize ((size_t) blockSize);
    float* mainChannels[2] = { channels[0].data(), channels[1].data() };
    float* sideChannels[2] = { channels[2].data(), channels[3].data() };
    Vst::AudioBusBuffers in[2] {}, out {};
    in[0].numChannels = 2;
    in[0].channelBuffers32 = mainChannels;
    in[1].numChannels = 2;
    in[1].channelBuffers32 = sideChannels;
    out.numChannels = 2;
    out.channelBuffers32 = mainChannels;   // in place, as Ardour processes
    Vst::ProcessData data;
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = blockSize;
    data.numInputs = 2;
    data.numOutputs = 1;
    data.inputs = in;
    data.outputs = &out;
    for (int b = 0; b < blocks; ++b)
    {
        const size_t at = (size_t) (b * blockSize);
        std::copy_n (input.begin() + (long) at, blockSize, channels[0].begin());
        for (int c = 1; c < 4; ++c)
            std::fill (channels[c].begin(), channels[c].end(), 0.0f);
        ASSERT_EQ (processor->process (data), kResultTrue);
        std::copy (channels[0].begin(), channels[0].end(), output0.begin() + (long) at);
        std::copy (channels[1].begin(), channels[1].end(), output1.begin() + (long) at);
    }

    // With nothing to align to, the track leaves delayed by exactly its latency; the host's
    // second output channel stays silent.
    int wrong = 0, noisy = 0;
    for (size_t i = (size_t) latency; i < input.size(); ++i)
        wrong += std::abs (output0[i] - input[i - (size_t) latency]) > 1.0e-6f;
    for (auto y : output1)
        noisy += y != 0.0f;
    EXPECT_EQ (wrong, 0) << "samples of the track that are not its input delayed by the latency";
    EXPECT_EQ (noisy, 0) << "samples on the host's second output channel";

    processor->setProcessing (false);
    component->setActive (false);
    processor->release();
    component->terminate();
    component->release();
}
