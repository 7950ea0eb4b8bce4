#include "plugin/PluginProcessor.h"
#include <gtest/gtest.h>

TEST (ProcessorShell, freshInstanceReportsDefaultLatency)
{
    BrisquelProcessor p;
    EXPECT_EQ (p.getName(), juce::String ("Brisquel"));
    EXPECT_EQ (p.getLatencySamples(), 498);
}
