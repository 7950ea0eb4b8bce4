// The window's fixed layout, its controls' bindings to the parameters and the refresh tick.
#include "EditorTestSupport.h"

using namespace brisquel;   // the plug-in's own types

using namespace editortest;

namespace
{
// One row of the layout table below. The component pointer is borrowed from the editor, so a row
// is valid just as long as that editor lives.
struct Placed
{
    // Printed when a check fails, so that a wrong rectangle can be told from the others; nothing
    // is looked up by it.
    const char* name;
    juce::Component* component;
    juce::Rectangle<int> bounds;
};
}   // namespace

using EditorLayout = EditorFixture;

TEST_F (EditorLayout, everyRectangleHoldsAtTheFixedSizeAndTheWindowIsNotResizable)
{
    EXPECT_EQ (editor->getWidth(), 900);
    EXPECT_EQ (editor->getHeight(), 530);
    EXPECT_FALSE (editor->isResizable());
    EXPECT_EQ (editor->resizableCorner, nullptr);

    // A wrapper that forces another size keeps the window at its own.
    editor->setBoundsConstrained ({ 0, 0, 1000, 650 });
    // 1000 x 650 was asked for, so an editor that took the size over would show up in both checks.
    EXPECT_EQ (editor->getWidth(), 900);
    EXPECT_EQ (editor->getHeight(), 530);
    EXPECT_FALSE (editor->isResizable());

    // Rectangles are x, y, width, height. The cards keep a margin of 16 and gaps of 10: 16 + 290 +
    // 10 = 316, and 316 + 568 = 884 = 900 - 16. Downwards, 46 + 180 + 10 = 236, both columns end
    // at 392, and the controls end at 402 + 112 = 514 = 530 - 16. Changing one size means moving
    // its neighbours too.
    EXPECT_EQ (ui.offsetCard(), juce::Rectangle<int> (16, 46, 290, 180));
    EXPECT_EQ (ui.metersCard(), juce::Rectangle<int> (16, 236, 290, 156));
    EXPECT_EQ (ui.spectralCard(), juce::Rectangle<int> (316, 46, 568, 346));
    EXPECT_EQ (ui.controlsArea(), juce::Rectangle<int> (16, 402, 868, 112));

    // A caption has the x and width of its control and ends where the control starts: 402 + 18 =
    // 420 in the upper row, 462 + 18 = 480 in the lower. Neighbours are 10 apart, as in 16 + 100 +
    // 10 = 126, and the upper row ends at 736 + 148 = 884, level with the right edge of the
    // controls area.
    const Placed placed[] = {
        { "stereoBox", &ui.box ("stereo"), { 16, 420, 100, 28 } },
        { "groupBox", &ui.box ("group"), { 126, 420, 80, 28 } },
        { "roleBox", &ui.box ("role"), { 216, 420, 110, 28 } },
        { "modeBox", &ui.box ("mode"), { 336, 420, 150, 28 } },
        { "rangeBox", &ui.box ("range"), { 496, 420, 120, 28 } },
        { "polarityBox", &ui.box ("polarity"), { 626, 420, 100, 28 } },
        { "responseBox", &ui.box ("response"), { 736, 420, 148, 28 } },
        { "stereoLabel", &ui.caption ("stereo"), { 16, 402, 100, 18 } },
        { "groupLabel", &ui.caption ("group"), { 126, 402, 80, 18 } },
        { "roleLabel", &ui.caption ("role"), { 216, 402, 110, 18 } },
        { "modeLabel", &ui.caption ("mode"), { 336, 402, 150, 18 } },
        { "rangeLabel", &ui.caption ("range"), { 496, 402, 120, 18 } },
        { "polarityLabel", &ui.caption ("polarity"), { 626, 402, 100, 18 } },
        { "responseLabel", &ui.caption ("response"), { 736, 402, 148, 18 } },
        { "strengthLabel", &ui.caption ("strength"), { 16, 462, 300, 18 } },
        { "strengthSlider", &ui.strength(), { 16, 480, 300, 28 } },
        { "holdButton", &ui.hold(), { 326, 480, 110, 28 } },
        { "relearnButton", &ui.relearn(), { 446, 480, 110, 28 } },
        { "bypassAllButton", &ui.bypassAll(), { 566, 480, 130, 28 } },
    };
    for (const auto& p : placed)
    {
        // getBounds() is relative to the direct parent, so putting a control inside another
        // container changes these numbers even if it stays at the same place on screen.
        EXPECT_EQ (p.component->getBounds(), p.bounds) << p.name;
        // isVisible() reads the component's own flag, not whether it is showing on a desktop, so
        // the check needs no open window.
        EXPECT_TRUE (p.component->isVisible()) << p.name;
    }
}

TEST_F (EditorLayout, captionsTooltipsAndBoxItemsCarryTheirExactTexts)
{
    // "strength" is listed here but not among the box items further down, because its control is a
    // slider.
    const std::pair<const char*, const char*> captions[] = {
        { "mode", "MODE" },
        { "range", "RANGE" },
        { "polarity", "POLARITY" },
        { "response", "RESPONSE" },
        { "strength", "SPECTRAL AMOUNT" },
        { "group", "GROUP" },
        { "role", "ROLE" },
        { "stereo", "STEREO" },
    };
    for (const auto& [id, text] : captions)
    {
        auto& label = ui.caption (id);
        EXPECT_EQ (label.getText(), juce::String (text)) << id;
        EXPECT_EQ (label.findColour (juce::Label::textColourId), juce::Colour (0xff8a909c)) << id;
        EXPECT_EQ (label.getFont().getHeight(), 12.0f) << id;
        EXPECT_FALSE (label.getFont().isBold()) << id;
        EXPECT_EQ (label.getJustificationType(), juce::Justification::centred) << id;
    }

    // The order of the items is part of the contract: the bindings turn an item's index into a
    // parameter value, so a swapped pair would select the wrong setting even with every text
    // present.
    const std::pair<const char*, juce::StringArray> items[] = {
        { "mode", { "Time", "Time + Spectral" } },
        { "range", { "+/-2.5 ms", "+/-5 ms", "+/-10 ms", "+/-20 ms", "+/-50 ms", "+/-100 ms", "+/-200 ms" } },
        { "polarity", { "Auto", "Normal", "Invert" } },
        { "response", { "Fast", "Medium", "Slow" } },
        { "group", { "Off", "A", "B", "C", "D", "E", "F", "G", "H" } },
        { "role", { "Align", "Reference" } },
        { "stereo", { "Off", "R to L", "L to R" } },
    };
    for (const auto& [id, expected] : items)
    {
        auto& box = ui.box (id);
        // ASSERT rather than EXPECT, because the loop below indexes both lists. A wrong count ends
        // the whole test here, so the later boxes and the tooltips go unchecked in that run.
        ASSERT_EQ (box.getNumItems(), expected.size()) << id;
        for (int i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ (box.getItemText (i), expected[i]) << id;
            // Item ids start at 1 because a ComboBox uses id 0 for "nothing selected".
            EXPECT_EQ (box.getItemId (i), i + 1) << id;
        }
        EXPECT_EQ (box.findColour (juce::ComboBox::arrowColourId), juce::Colour (0xff35d0b0)) << id;
    }

    EXPECT_EQ (ui.box ("stereo").getTooltip(),
               juce::String ("Inside one stereo track: R to L aligns the right channel to the left one (left is the "
                             "reference), L to R the opposite."));
    EXPECT_EQ (ui.box ("group").getTooltip(),
               juce::String ("Off: use the side-chain input. A-H: align to the Reference instance of the same group, "
                             "no routing needed."));
    EXPECT_EQ (ui.box ("role").getTooltip(),
               juce::String ("Reference: this track is the target for its group. Align: this track is aligned to the "
                             "group reference."));
    EXPECT_EQ (ui.hold().getTooltip(),
               juce::String ("LIVE: follows the alignment continuously. HOLD: freezes the current alignment (saved "
                             "with the project)."));
    EXPECT_EQ (ui.relearn().getTooltip(), juce::String ("Forget the learned alignment and start analysing again."));
    EXPECT_EQ (ui.bypassAll().getTooltip(),
               juce::String ("Bypass every Brisquel in the project at once (stays in time), for A/B comparison."));
    EXPECT_EQ (ui.relearn().getButtonText(), juce::String ("Re-learn"));
    EXPECT_EQ (ui.bypassAll().getButtonText(), juce::String ("BYPASS ALL"));

    // The tooltips only ever appear because the editor carries its own tooltip window.
    EXPECT_EQ (ui.tooltipWindow().getParentComponent(), editor.get());
    EXPECT_TRUE (ui.logo().isValid());
}

TEST_F (EditorLayout, holdButtonFacesAreTheDarkenedAccentAndWarning)
{
    // The off face is the accent of the box arrows, 0xff35d0b0, with each colour channel scaled by
    // 0.625: 0xd0 = 208 becomes 130 = 0x82. buttonColourId is the face while the toggle is off,
    // buttonOnColourId the one while it is on.
    EXPECT_EQ (ui.hold().findColour (juce::TextButton::buttonColourId), juce::Colour (0xff21826e));
    EXPECT_EQ (ui.hold().findColour (juce::TextButton::buttonOnColourId), juce::Colour (0xffc47e2c));
    EXPECT_EQ (ui.hold().findColour (juce::TextButton::textColourOnId), juce::Colour (0xff000000));
    EXPECT_EQ (ui.bypassAll().findColour (juce::TextButton::buttonOnColourId), juce::Colour (0xffff5a5a));
    EXPECT_EQ (ui.bypassAll().findColour (juce::TextButton::textColourOnId), juce::Colour (0xffffffff));
}

using EditorBindings = EditorFixture;

TEST_F (EditorBindings, freshInstanceShowsTheParameterDefaults)
{
    EXPECT_EQ (ui.box ("mode").getText(), juce::String ("Time"));
    EXPECT_EQ (ui.box ("range").getText(), juce::String ("+/-10 ms"));
    EXPECT_EQ (ui.box ("polarity").getText(), juce::String ("Auto"));
    EXPECT_EQ (ui.box ("response").getText(), juce::String ("Medium"));
    EXPECT_EQ (ui.box ("group").getText(), juce::String ("Off"));
    EXPECT_EQ (ui.box ("role").getText(), juce::String ("Align"));
    EXPECT_EQ (ui.box ("stereo").getText(), juce::String ("Off"));

    // Slider has no public getter for its text box, so it is searched for among the children by
    // type. The assertion after the loop keeps a slider without a text box from being dereferenced
    // as null.
    juce::Label* textBox = nullptr;
    for (auto* child : ui.strength().getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            textBox = label;
    ASSERT_NE (textBox, nullptr);
    EXPECT_EQ (textBox->getText(), juce::String ("100 %"));

    // No text before the first tick; the tick writes the state.
    EXPECT_TRUE (ui.hold().getButtonText().isEmpty());
    tick (*editor);
    EXPECT_EQ (ui.hold().getButtonText(), juce::String ("LIVE"));
}

TEST_F (EditorBindings, choosingABoxItemSetsItsChoiceIndex)
{
    auto& groupBox = ui.box ("group");
    // Found by its text, so the expected 3 also proves the position: Off, A, B, C. Were "C"
    // missing, nothing would be selected and the parameter would stay at its default Off, 0.
    for (int i = 0; i < groupBox.getNumItems(); ++i)
        if (groupBox.getItemText (i) == "C")
            groupBox.setSelectedItemIndex (i, juce::sendNotificationSync);
    EXPECT_EQ (rawParameter (processor, "group"), 3.0f);

    // The synchronous notification runs the box's listeners before the call returns, which is why
    // the parameter can be read on the next line without a message loop.
    ui.box ("mode").setSelectedItemIndex (1, juce::sendNotificationSync);
    EXPECT_EQ (rawParameter (processor, "mode"), 1.0f);

    // And the other way: a host change shows in the box.
    auto* range = processor.apvts.getParameter ("range");
    // setValueNotifyingHost takes the normalised 0 to 1 value, so the choice index has to be
    // converted first.
    range->setValueNotifyingHost (range->convertTo0to1 (0.0f));
    EXPECT_EQ (ui.box ("range").getText(), juce::String ("+/-2.5 ms"));
}

// The Range box's seven items over "range" and "longrange": a near Range sets Long Range Off, a
// long one sets Long Range alone, and either parameter, changed by the host, shows in the box.
TEST_F (EditorBindings, theRangeBoxSetsAndShowsBothRangeParameters)
{
    auto& box = ui.box ("range");
    // Items 0 to 3 go to "range" as they are, items 4 to 6 to "longrange" as item - 3. The rows
    // build on each other: item 5 leaves "range" at its default 2, and items 6 and 4 leave it at
    // the 1 set by the second row. Reordering the rows changes the expected values.
    const struct
    {
        int item;
        float range, longRange;
    } choices[] = { { 5, 2.0f, 2.0f }, { 1, 1.0f, 0.0f }, { 6, 1.0f, 3.0f }, { 4, 1.0f, 1.0f }, { 3, 3.0f, 0.0f } };
    for (const auto& c : choices)
    {
        box.setSelectedItemIndex (c.item, juce::sendNotificationSync);
        EXPECT_EQ (rawParameter (processor, "range"), c.range) << box.getText();
        EXPECT_EQ (rawParameter (processor, "longrange"), c.longRange) << box.getText();
        // The settings fold both parameters back into one index from 0 to 6, the same numbering as
        // the box.
        EXPECT_EQ (processor.readSettings().rangeIndex, c.item);
    }

    auto* longRange = processor.apvts.getParameter ("longrange");
    longRange->setValueNotifyingHost (longRange->convertTo0to1 (2.0f));
    EXPECT_EQ (box.getText(), juce::String ("+/-100 ms"));
    auto* range = processor.apvts.getParameter ("range");
    // Changes the overridden parameter while Long Range is still 2. The box must not move now, but
    // the new 0 has to appear as +/-2.5 ms once Long Range goes back to Off.
    range->setValueNotifyingHost (range->convertTo0to1 (0.0f));
    EXPECT_EQ (box.getText(), juce::String ("+/-100 ms")) << "Long Range overrides Range";
    longRange->setValueNotifyingHost (longRange->convertTo0to1 (0.0f));
    EXPECT_EQ (box.getText(), juce::String ("+/-2.5 ms"));
}

TEST_F (EditorBindings, clickingHoldFlipsTheParameterAndItsFace)
{
    // This first tick writes LIVE; without it the text would still be empty at the check after the
    // click.
    tick (*editor);
    click (ui.hold());
    EXPECT_EQ (rawParameter (processor, "hold"), 1.0f);
    EXPECT_TRUE (ui.hold().getToggleState());   // the on face shows at once
    EXPECT_EQ (ui.hold().getButtonText(), juce::String ("LIVE"));
    tick (*editor);
    EXPECT_EQ (ui.hold().getButtonText(), juce::String ("HOLD"));

    click (ui.hold());
    EXPECT_EQ (rawParameter (processor, "hold"), 0.0f);
    EXPECT_FALSE (ui.hold().getToggleState());
    tick (*editor);
    EXPECT_EQ (ui.hold().getButtonText(), juce::String ("LIVE"));

    // Automation from the host turns the face at once and the text on the next tick.
    auto* hold = processor.apvts.getParameter ("hold");
    // An on/off parameter has 1 as its normalised "on" value, so no conversion is needed here.
    hold->setValueNotifyingHost (1.0f);
    EXPECT_TRUE (ui.hold().getToggleState());
    tick (*editor);
    EXPECT_EQ (ui.hold().getButtonText(), juce::String ("HOLD"));
}

TEST_F (EditorBindings, bypassAllFaceFollowsTheSharedFlagOnTheNextTickInEveryEditor)
{
    // The processor is declared before its editor and so is destroyed after it, as the editor
    // refers to its processor. createEditor() hands ownership to the caller, hence the unique_ptr.
    BrisquelProcessor otherProcessor;
    std::unique_ptr<BrisquelEditor> other (static_cast<BrisquelEditor*> (otherProcessor.createEditor()));
    EditorTestAccess otherUi { *other };
    // A reference to the one flag shared by all instances, not a copy, so each load() below sees
    // the latest click from either editor.
    auto& flag = GroupTable::instance().bypassAll;

    click (ui.bypassAll());
    EXPECT_TRUE (flag.load());
    EXPECT_FALSE (ui.bypassAll().getToggleState());   // the click does not toggle the face
    EXPECT_FALSE (otherUi.bypassAll().getToggleState());
    tick (*editor);
    tick (*other);
    EXPECT_TRUE (ui.bypassAll().getToggleState());
    EXPECT_TRUE (otherUi.bypassAll().getToggleState());

    click (otherUi.bypassAll());
    EXPECT_FALSE (flag.load());
    // The first editor still shows the old state, since this click came from the other one and
    // only the flag has changed so far.
    EXPECT_TRUE (ui.bypassAll().getToggleState());
    tick (*editor);
    tick (*other);
    EXPECT_FALSE (ui.bypassAll().getToggleState());
    EXPECT_FALSE (otherUi.bypassAll().getToggleState());

    // Two clicks within one tick cancel out.
    click (ui.bypassAll());
    // Each click inverts the flag itself: false, true, false. Deriving the new value from the
    // face, which still shows off, would set the flag twice and leave it on.
    click (ui.bypassAll());
    tick (*editor);
    EXPECT_FALSE (flag.load());
    EXPECT_FALSE (ui.bypassAll().getToggleState());

    // Closing an editor leaves the flag in force; a new one shows it after its first tick.
    click (ui.bypassAll());
    other.reset();
    std::unique_ptr<BrisquelEditor> reopened (static_cast<BrisquelEditor*> (otherProcessor.createEditor()));
    EditorTestAccess reopenedUi { *reopened };
    EXPECT_TRUE (flag.load());
    EXPECT_FALSE (reopenedUi.bypassAll().getToggleState());
    tick (*reopened);
    EXPECT_TRUE (reopenedUi.bypassAll().getToggleState());
}

TEST_F (EditorBindings, relearnSetsTheEnginesClearRequestAndNothingElse)
{
    // A recognisable offset is planted so that a click which cleared the result by itself would be
    // noticed.
    processor.engine.snapshot.publishedOffsetMs.store (1.5f);
    click (ui.relearn());
    EXPECT_TRUE (processor.engine.clearRequested.load());
    EXPECT_EQ (processor.engine.snapshot.publishedOffsetMs.load(), 1.5f);   // the engine clears at its next block
    // A second click leaves a pending request set; unlike BYPASS ALL, this is no toggle.
    click (ui.relearn());
    EXPECT_TRUE (processor.engine.clearRequested.load());

    // The request outlives the editor.
    editor.reset();
    EXPECT_TRUE (processor.engine.clearRequested.load());
}

using EditorTick = EditorFixture;

TEST_F (EditorTick, controlsThatDoNotApplyAreGreyedByTheCurrentSelections)
{
    // Selects and then ticks, so the enabled states are read after the refresh has seen the new
    // parameter value.
    auto select = [this] (const char* id, int index) {
        ui.box (id).setSelectedItemIndex (index, juce::sendNotificationSync);
        tick (*editor);
    };

    tick (*editor);
    EXPECT_TRUE (ui.box ("group").isEnabled());
    EXPECT_FALSE (ui.box ("role").isEnabled());   // group Off
    EXPECT_FALSE (ui.strength().isEnabled());     // mode Time

    select ("group", 2);   // B
    EXPECT_TRUE (ui.box ("group").isEnabled());
    EXPECT_TRUE (ui.box ("role").isEnabled());

    // Stereo takes precedence: both boxes go grey although the group is still B.
    select ("stereo", 2);   // L to R
    EXPECT_FALSE (ui.box ("group").isEnabled());
    EXPECT_FALSE (ui.box ("role").isEnabled());
    EXPECT_EQ (rawParameter (processor, "group"), 2.0f);   // greyed, but keeps its value

    select ("stereo", 0);
    // With the group Off the role is greyed again, but the group box itself must stay usable, or
    // no group could be chosen any more.
    select ("group", 0);
    EXPECT_TRUE (ui.box ("group").isEnabled());
    EXPECT_FALSE (ui.box ("role").isEnabled());

    // Set while the slider is greyed, which blocks the mouse but not setValue(). The 40 must
    // survive switching the mode there and back, and it is stored in percent, not as 0.4.
    ui.strength().setValue (40.0, juce::sendNotificationSync);
    select ("mode", 1);
    EXPECT_TRUE (ui.strength().isEnabled());
    select ("mode", 0);
    EXPECT_FALSE (ui.strength().isEnabled());
    EXPECT_EQ (rawParameter (processor, "strength"), 40.0f);
}

TEST_F (EditorTick, metersConvergeByThreeTenthsPerTick)
{
    processor.engine.snapshot.publishedConfidence.store (1.0f);
    // Each tick adds 0.3 of what is left to the target 1: 0.3, then 0.3 + 0.3 * 0.7 = 0.51, then
    // 0.51 + 0.3 * 0.49 = 0.657.
    const float expected[] = { 0.3f, 0.51f, 0.657f };
    for (const float e : expected)
    {
        tick (*editor);
        EXPECT_NEAR (ui.shownConfidence(), e, 1.0e-6f);
    }
    tick (*editor, 7);
    EXPECT_NEAR (1.0f - ui.shownConfidence(), 0.0282f, 1.0e-4f);   // 0.7^10 of the step remains

    // A reading that is not finite cannot stick in the meter.
    processor.engine.snapshot.publishedConfidence.store (std::numeric_limits<float>::quiet_NaN());
    // One tick is enough to tell: a NaN blended into the shown value would make it NaN, and each
    // later blend would keep it so.
    tick (*editor);
    EXPECT_TRUE (std::isfinite (ui.shownConfidence()));
}

TEST (EditorSmoothing, smoothTowardMovesTheFractionKOfTheRemainingStep)
{
    // The value is updated in place, so each call starts from the last result: 0.3 + 0.5 * (-1 -
    // 0.3) = -0.35. A fraction of 1 lands on the target whatever the start.
    float v = 0.0f;
    BrisquelEditor::smoothToward (v, 1.0f, 0.3f);
    EXPECT_FLOAT_EQ (v, 0.3f);
    BrisquelEditor::smoothToward (v, -1.0f, 0.5f);
    EXPECT_FLOAT_EQ (v, -0.35f);
    BrisquelEditor::smoothToward (v, 2.0f, 1.0f);
    EXPECT_FLOAT_EQ (v, 2.0f);
}
