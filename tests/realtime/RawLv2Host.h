#pragma once

// A minimal LV2 host on the C interface alone, for tests that must see the module's own entry
// points without another framework in between: it opens the module, offers the three features
// JUCE's client requires (urid:map, options with the maximum block length, bounded block
// length), connects the ports of Brisquel.lv2's dsp.ttl by index, sets the parameters' control
// ports, writes the control input (parameter changes as patch:Set, the transport as
// time:Position) with LV2's atom forge, and saves and restores the state.
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <dlfcn.h>
#include <string>
#include <utility>
#include <vector>

namespace rawlv2
{
// The port indices of dsp.ttl (tests/lv2/check_bundle.py checks them against the bundle).
enum Port : uint32_t
{
    mainLeft,
    mainRight,
    sideLeft,
    sideRight,
    outLeft,
    outRight,
    controlIn,
    controlOut,
    latency,
    freeWheeling,
    enabled,
    firstParameter,   // the ten parameters' control ports follow, in the parameters' order
    portCount = firstParameter + 10
};

// The parameters as dsp.ttl lists their ports, with the defaults a host reads there.
struct PortParameter
{
    const char* id;
    float defaultValue;
};
inline constexpr PortParameter portParameters[] = {
    { "mode", 0.0f },
    { "range", 2.0f },
    { "hold", 0.0f },
    { "group", 0.0f },
    { "role", 0.0f },
    { "stereo", 0.0f },
    { "polarity", 0.0f },
    { "response", 1.0f },
    { "strength", 100.0f },
    { "longrange", 0.0f },
};
inline constexpr uint32_t portParameterCount = (uint32_t) std::size (portParameters);

// How the host gives the maximum block length: as LV2 describes an atom:Int, or as Audacity 3.2
// does, an atom:Int eight bytes long.
enum class BlockLengthForm
{
    int32,
    int64AsInt
};

// URIs to URIDs. Look-ups of known URIs allocate nothing; the module maps its URIs when it is
// instantiated.
struct UridMap
{
    UridMap() { uris.reserve (256); }

    LV2_URID map (const char* uri)
    {
        for (size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri)
                return (LV2_URID) (i + 1);
        uris.emplace_back (uri);
        return (LV2_URID) uris.size();
    }

    static LV2_URID mapUri (LV2_URID_Map_Handle handle, const char* uri) { return static_cast<UridMap*> (handle)->map (uri); }

    std::vector<std::string> uris;
    LV2_URID_Map feature { this, mapUri };
};

// The module, opened once for the process (its static objects are not ours to unload).
inline const LV2_Descriptor* descriptor (const char* modulePath)
{
    static void* module = dlopen (modulePath, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return nullptr;
    auto entry = reinterpret_cast<LV2_Descriptor_Function> (dlsym (module, "lv2_descriptor"));
    return entry != nullptr ? entry (0) : nullptr;
}

class Instance
{
public:
    static constexpr size_t atomCapacity = 16384;   // above the ports' rsz:minimumSize

    Instance (const char* modulePath, const char* pluginUri, double sampleRate, int maxBlock, UridMap& uridMap,
              BlockLengthForm form = BlockLengthForm::int32)
        : urids (uridMap), blockLength (maxBlock), wideBlockLength (maxBlock),
          audio ((size_t) (Port::controlIn), std::vector<float> ((size_t) maxBlock))
    {
        lv2_atom_forge_init (&forge, &urids.feature);
        const bool wide = form == BlockLengthForm::int64AsInt;
        options[0] = { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__maxBlockLength),
                       wide ? (uint32_t) sizeof (int64_t) : (uint32_t) sizeof (int32_t), urids.map (LV2_ATOM__Int),
                       wide ? (const void*) &wideBlockLength : (const void*) &blockLength };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
        features[0] = { LV2_URID__map, &urids.feature };
        features[1] = { LV2_OPTIONS__options, options };
        features[2] = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        const LV2_Feature* list[] = { &features[0], &features[1], &features[2], nullptr };

        plugin = descriptor (modulePath);
        if (plugin == nullptr || std::strcmp (plugin->URI, pluginUri) != 0)
            return;
        handle = plugin->instantiate (plugin, sampleRate, "", list);
        if (handle == nullptr)
            return;
        for (uint32_t p = 0; p < Port::controlIn; ++p)
            plugin->connect_port (handle, p, audio[p].data());
        plugin->connect_port (handle, Port::controlIn, input);
        plugin->connect_port (handle, Port::controlOut, output);
        plugin->connect_port (handle, Port::latency, &latencyValue);
        plugin->connect_port (handle, Port::freeWheeling, &freeWheelingValue);
        plugin->connect_port (handle, Port::enabled, &enabledValue);
        for (uint32_t k = 0; k < portParameterCount; ++k)
        {
            parameterValues[k] = portParameters[k].defaultValue;
            plugin->connect_port (handle, Port::firstParameter + k, &parameterValues[k]);
        }
        plugin->activate (handle);
        beginEvents();
    }

    ~Instance()
    {
        if (handle != nullptr)
        {
            plugin->deactivate (handle);
            plugin->cleanup (handle);
        }
    }

    bool valid() const { return handle != nullptr; }

    float* channel (Port port) { return audio[port].data(); }

    // Events for the next block, at its start: a parameter by its id, the transport.
    void setParameter (const char* id, float plainValue)
    {
        const auto property = urids.map ((uri + ":" + id).c_str());
        writeObject (LV2_PATCH__Set, [&] {
            lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__property));
            lv2_atom_forge_urid (&forge, property);
            lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__value));
            lv2_atom_forge_float (&forge, plainValue);
        });
    }

    // A parameter's control port, as a host's generic control or automation sets it.
    void setPort (const char* id, float plainValue)
    {
        for (uint32_t k = 0; k < portParameterCount; ++k)
            if (std::strcmp (portParameters[k].id, id) == 0)
                parameterValues[k] = plainValue;
    }

    // The state as the module stores it (each property's key and value), and a restore of it,
    // through its state interface.
    using StoredState = std::vector<std::pair<uint32_t, std::string>>;

    StoredState saveState()
    {
        StoredState state;
        const auto* iface = static_cast<const LV2_State_Interface*> (plugin->extension_data (LV2_STATE__interface));
        if (iface == nullptr)
            return state;
        iface->save (
            handle, [] (LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t, uint32_t) {
                static_cast<StoredState*> (h)->emplace_back (key, std::string (static_cast<const char*> (value), size));
                return (LV2_State_Status) LV2_STATE_SUCCESS;
            },
            &state, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
        return state;
    }

    bool restoreState (StoredState& state)
    {
        const auto* iface = static_cast<const LV2_State_Interface*> (plugin->extension_data (LV2_STATE__interface));
        if (iface == nullptr)
            return false;
        retrieving = &state;
        const auto status = iface->restore (
            handle, [] (LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
                auto& self = *static_cast<Instance*> (h);
                for (auto& [storedKey, value] : *self.retrieving)
                    if (storedKey == key)
                    {
                        *size = value.size();
                        *type = self.urids.map (LV2_ATOM__String);
                        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
                        return value.data();
                    }
                return nullptr;
            },
            this, 0, nullptr);
        retrieving = nullptr;
        return status == LV2_STATE_SUCCESS;
    }

    void setTransport (int64_t frame, bool playing)
    {
        writeObject (LV2_TIME__Position, [&] {
            lv2_atom_forge_key (&forge, urids.map (LV2_TIME__frame));
            lv2_atom_forge_long (&forge, frame);
            lv2_atom_forge_key (&forge, urids.map (LV2_TIME__speed));
            lv2_atom_forge_float (&forge, playing ? 1.0f : 0.0f);
        });
    }

    // The block itself: the module's run and nothing else, so that a caller can watch it alone.
    // prepareRun() before it closes the input's events and gives the output its room.
    void prepareRun()
    {
        lv2_atom_forge_pop (&forge, &sequence);
        auto* out = reinterpret_cast<LV2_Atom*> (output);
        out->type = urids.map (LV2_ATOM__Chunk);
        out->size = (uint32_t) atomCapacity;
    }

    void run (int numSamples) { plugin->run (handle, (uint32_t) numSamples); }

    // What a host does when it switches the plug-in off and on again.
    void reactivate()
    {
        plugin->deactivate (handle);
        plugin->activate (handle);
    }

    void finishRun() { beginEvents(); }

    float latencyValue = 0.0f;
    float freeWheelingValue = 0.0f;
    float enabledValue = 1.0f;
    std::string uri { "urn:dunmoor:brisquel" };

private:
    template <typename Properties>
    void writeObject (const char* type, Properties properties)
    {
        lv2_atom_forge_frame_time (&forge, 0);
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_object (&forge, &object, 0, urids.map (type));
        properties();
        lv2_atom_forge_pop (&forge, &object);
    }

    void beginEvents()
    {
        lv2_atom_forge_set_buffer (&forge, input, atomCapacity);
        lv2_atom_forge_sequence_head (&forge, &sequence, 0);
    }

    UridMap& urids;
    int32_t blockLength;
    int64_t wideBlockLength;
    float parameterValues[portParameterCount] {};
    StoredState* retrieving = nullptr;
    std::vector<std::vector<float>> audio;
    alignas (8) uint8_t input[atomCapacity] {};
    alignas (8) uint8_t output[atomCapacity] {};
    LV2_Atom_Forge forge {};
    LV2_Atom_Forge_Frame sequence {};
    LV2_Options_Option options[2] {};
    LV2_Feature features[3] {};
    const LV2_Descriptor* plugin = nullptr;
    LV2_Handle handle = nullptr;
};
}   // namespace rawlv2
