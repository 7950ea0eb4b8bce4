// Prints the URIs that an LV2 module itself announces, one line each: "plugin URI" for every
// lv2_descriptor and "ui URI" for every lv2ui_descriptor. Hosts instantiate by these, so they
// must equal the URIs in the bundle's Turtle files (tests/lv2/check-bundle.sh compares them).
//
//   lv2_descriptor_uris path/to/Brisquel.lv2/libBrisquel.so
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>

#include <cstdio>
#include <dlfcn.h>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s MODULE.so\n", argv[0]);
        return 2;
    }
    void* module = dlopen (argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        std::fprintf (stderr, "cannot open %s: %s\n", argv[1], dlerror());
        return 1;
    }
    auto plugins = reinterpret_cast<LV2_Descriptor_Function> (dlsym (module, "lv2_descriptor"));
    auto uis = reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (module, "lv2ui_descriptor"));
    if (plugins == nullptr)
    {
        std::fprintf (stderr, "%s exports no lv2_descriptor\n", argv[1]);
        return 1;
    }
    for (uint32_t i = 0; const auto* d = plugins (i); ++i)
        std::printf ("plugin %s\n", d->URI);
    if (uis != nullptr)
        for (uint32_t i = 0; const auto* d = uis (i); ++i)
            std::printf ("ui %s\n", d->URI);
    // The module stays loaded: its static objects belong to a message thread that is not ours to stop.
    return 0;
}
