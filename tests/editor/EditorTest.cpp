/*
 * Drives the full TOLVEditor, on a FakeLoopFieldModel or on a real TOLVProcessor, and checks it
 * through snapshots of what it paints. The tests cover size and buttons, the theme cycle,
 * fallbacks when resources are missing, each loop's outline colour, and the notch following the
 * phase. Helpers build editors with injected services, lay loops out on a grid, advance fake
 * playback and read pixels back from the pictures. Pictures are also saved as PNG files under
 * TOLV_EDITOR_SCREENSHOT_DIR. The last test connects the editor to a prepared processor and checks
 * that a rim click and a drag reach the engine with the next audio block.
 */
#include "FakeLoopFieldModel.h"
#include "MouseEvents.h"
#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

using tolv::ui::ThemeMode;

namespace
{
// Installs itself as JUCE's current logger for as long as it lives and records each line, so tests
// can count warnings. It clears the current logger when destroyed, so it must not outlive the test
// that made it.
class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger() { juce::Logger::setCurrentLogger(this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger(nullptr); }
    void logMessage(const juce::String& message) override { lines.add(message); }
    // Counts the lines that contain the text, not the occurrences, so a line naming it twice still
    // counts once.
    int count(const juce::String& text) const
    {
        int n = 0;
        for (const auto& line : lines)
            n += line.contains(text) ? 1 : 0;
        return n;
    }
    juce::StringArray lines;
};

// A resource lookup that finds nothing, returning size 0 and null for every name, so the editor
// has to use its fallbacks.
const char* noResources(const juce::String&, int& size)
{
    size = 0;
    return nullptr;
}

// A single processor shared by every editor from makeEditor, created on first use and kept until
// the program exits.
TOLVProcessor& sharedProcessor()
{
    static TOLVProcessor processor;
    return processor;
}

// The model is moved into the services, so callers that still need the fake take a raw pointer to
// it before calling this.
std::unique_ptr<TOLVEditor> makeEditor(std::unique_ptr<LoopFieldModel> model,
                                       tolv::ResourceLookup resources = &tolv::loadBinaryResourceByOriginalFilename)
{
    TOLVEditor::Services services;
    services.loopFieldModel = std::move(model);
    services.resources = resources;
    return std::make_unique<TOLVEditor>(sharedProcessor(), std::move(services));
}

// A snapshot of the whole editor at scale 1, children included, so picture pixels match component
// coordinates one to one.
juce::Image render(TOLVEditor& editor)
{
    return editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
}

void savePicture(const juce::Image& image, const juce::String& name)
{
    const juce::File folder(TOLV_EDITOR_SCREENSHOT_DIR);
    folder.createDirectory();
    const auto file = folder.getChildFile(name + ".png");
    // FileOutputStream appends to an existing file, so an older picture with the same name is
    // deleted first.
    file.deleteFile();
    juce::FileOutputStream stream(file);
    ASSERT_TRUE(stream.openedOk());
    juce::PNGImageFormat().writeImageToStream(image, stream);
}

// Distance is measured per channel in 0–255 units and alpha is ignored. The default of 40 leaves
// room for antialiased edges.
bool near(juce::Colour a, juce::Colour b, int tolerance = 40)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

// The colour a circle's outline shows on the picture, by its contour pixels.
enum class OutlineSeen
{
    Foreground,
    Muted,
    Neither
};

// Samples the outline at 48 phases, each in the middle of its 1/48 slice, at the loop's position
// plus the notch offset for that phase. At least 36 of the 48 samples (three quarters) must agree,
// and the foreground colour is tested first.
OutlineSeen outlineSeen(const juce::Image& image, const Loop& loop, ThemeMode theme)
{
    const auto palette = tolv::ui::paletteFor(theme);
    int foreground = 0;
    int muted = 0;
    constexpr int kSamples = 48;
    for (int i = 0; i < kSamples; ++i)
    {
        const auto notch = loop.computeNotchStateForPhase((i + 0.5) / kSamples);
        const auto point = (loop.getPosition().toFloat() + juce::Point<float>(notch.x, notch.y)).toInt();
        const auto pixel = image.getPixelAt(point.x, point.y);
        if (theme == ThemeMode::Smile)
        {
            // Black over the pastel fill: solid when selected, at 0.62 otherwise.
            foreground += pixel.getBrightness() < 0.15f ? 1 : 0;
            muted += pixel.getBrightness() >= 0.15f && pixel.getBrightness() < 0.55f ? 1 : 0;
        }
        else
        {
            foreground += near(pixel, palette.foreground) ? 1 : 0;
            muted += near(pixel, palette.muted) ? 1 : 0;
        }
    }
    if (foreground >= kSamples * 3 / 4)
        return OutlineSeen::Foreground;
    if (muted >= kSamples * 3 / 4)
        return OutlineSeen::Muted;
    return OutlineSeen::Neither;
}

// Loops of different lengths on a grid below the top bar, some playing
// through note heads, one recording and one armed.
std::unique_ptr<FakeLoopFieldModel> gridOfLoops(int count)
{
    auto model = std::make_unique<FakeLoopFieldModel>();
    for (int i = 0; i < count; ++i)
    {
        // The first argument grows by 0.35 per loop, and the second, 0.13·i wrapped into [0, 1),
        // spreads the loops around the circle.
        const auto handle = model->addLoop(0.4 + 0.35 * i, std::fmod(0.13 * i, 1.0));
        auto& snapshot = model->snapshotOf(handle);
        snapshot.recording = i == 1;
        snapshot.recordPrimed = i == 2;
        // Every third loop gets three heads, whose phases sit 0, 0.5 and 0.3 of a turn after the
        // loop's own phase, wrapped.
        if (i % 3 == 0)
        {
            snapshot.headCount = 3;
            snapshot.heads[0] = {0, 2, snapshot.phase, 1.0, 1.0, 0, false};
            snapshot.heads[1] = {1, 3, std::fmod(snapshot.phase + 0.5, 1.0), 1.0, 0.5, 0, false};
            snapshot.heads[2] = {2, 2, std::fmod(snapshot.phase + 0.3, 1.0), -1.0, 0.8, 0, false};
        }
    }
    return model;
}

// Columns = ceil(√count) and rows = ceil(count / columns), so 4 loops make a 2 × 2 grid and 16
// make 4 × 4. Each loop sits at the centre of a cell below a 60 px band left for the top bar.
void spreadOnGrid(LoopManager& field)
{
    const int count = field.getNumLoops();
    const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    const int rows = (count + columns - 1) / columns;
    const float top = 60.0f;
    for (int i = 0; i < count; ++i)
    {
        const float x = field.getWidth() * (i % columns + 0.5f) / columns;
        const float y = top + (field.getHeight() - top) * (i / columns + 0.5f) / rows;
        field.positionLoopAt(*field.getLoop(i), {x, y});
    }
}

// Moves every playhead on a little, a frame at a time, as playback would.
void play(FakeLoopFieldModel& model, LoopManager& field, int frames)
{
    for (int frame = 0; frame < frames; ++frame)
    {
        for (const auto handle : model.getLoopHandles())
        {
            auto& snapshot = model.snapshotOf(handle);
            // Each phase moves on 0.004 per frame and wraps, so the 90 frames used by the picture
            // test move it by 0.36 of a turn.
            snapshot.phase = std::fmod(snapshot.phase + 0.004, 1.0);
            for (int h = 0; h < snapshot.headCount; ++h)
                snapshot.heads[static_cast<std::size_t>(h)].phase =
                    std::fmod(snapshot.heads[static_cast<std::size_t>(h)].phase + 0.004, 1.0);
        }
        // reconcileLoops runs before advanceFrame on every frame, so each loop moves toward the
        // phases just written to the model.
        field.reconcileLoops();
        for (int i = 0; i < field.getNumLoops(); ++i)
            field.getLoop(i)->advanceFrame();
    }
}
} // namespace

// The editor opens at the size its UI scale gives, with the first loop selected.
TEST(Editor, OpensAtItsScaledSizeWithTheLoopsSelectedAndItsButtons)
{
    auto model = std::make_unique<FakeLoopFieldModel>();
    model->addLoop(10.0);
    model->addLoop(5.0);
    auto editor = makeEditor(std::move(model));
    EXPECT_EQ(juce::Point<int>(editor->getWidth(), editor->getHeight()),
              tolv_editor_detail::editorWindowSize(editor->getUiScale(), {}));
    EXPECT_EQ(editor->getLoopField().getBounds(), editor->getLocalBounds());
    EXPECT_EQ(editor->getLoopField().getNumLoops(), 2);
    EXPECT_EQ(editor->getLoopField().getSelectedLoopHandle(), editor->getLoopField().getLoop(0)->getLoopHandle());
    EXPECT_NE(editor->getRegularTypeface(), nullptr);
    for (const char* name : {"theme-toggle", "tape-play", "tape-stop", "tape-fast-forward", "tape-rewind", "tape-record"})
    {
        auto* button = editor->findButton(name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_TRUE(button->isVisible()) << name;
        EXPECT_FALSE(button->getBounds().isEmpty()) << name;
        EXPECT_TRUE(button->hitTest(1, 1)) << name;
    }
    // Not the standalone app: no full-screen button; no grid connected.
    EXPECT_FALSE(editor->findButton("standalone-fullscreen")->isVisible());
    // In a plug-in build the full-screen and grid-status buttons exist but are hidden.
    EXPECT_FALSE(editor->findButton("monome-status")->isVisible());
    // At the scale the editor opens with, a text height of 4 becomes 10.
    EXPECT_FLOAT_EQ(editor->scaledTextHeight(4.0f), 10.0f);
}

// onClick is called directly, so the cycle goes Dark, Smile, Light and back to Dark. At each step
// the field follows the theme, the tooltip names the next theme, and a pixel near the bottom-left
// shows that theme's background.
TEST(Editor, TheThemeButtonStepsDarkSmileLightAndAnnouncesTheNext)
{
    auto editor = makeEditor(std::make_unique<FakeLoopFieldModel>());
    auto* button = editor->findButton("theme-toggle");
    struct Step
    {
        ThemeMode theme;
        const char* tooltip;
    };
    const Step steps[] = {{ThemeMode::Dark, "Switch to smile mode"},
                          {ThemeMode::Smile, "Switch to light mode"},
                          {ThemeMode::Light, "Switch to dark mode"},
                          {ThemeMode::Dark, "Switch to smile mode"}};
    for (const auto& step : steps)
    {
        EXPECT_EQ(editor->getThemeMode(), step.theme);
        EXPECT_EQ(editor->getLoopField().getThemeMode(), step.theme);
        EXPECT_EQ(button->getTooltip(), step.tooltip);
        EXPECT_EQ(render(*editor).getPixelAt(2, editor->getHeight() - 3), tolv::ui::paletteFor(step.theme).background);
        button->onClick();
    }
}

TEST(Editor, OpensWithFallbacksWhenItsResourcesAreMissing)
{
    CapturingLogger log;
    auto model = std::make_unique<FakeLoopFieldModel>();
    model->addLoop(3.0);
    auto editor = makeEditor(std::move(model), &noResources);
    // With noResources the editor must still size itself to at least kMinWindowSide. Each missing
    // icon and the font are then logged exactly once.
    EXPECT_GE(editor->getWidth(), tolv_editor_detail::kMinWindowSide);
    EXPECT_GE(editor->getHeight(), tolv_editor_detail::kMinWindowSide);
    EXPECT_EQ(editor->getRegularTypeface(), nullptr);
    for (const char* file : {"play.svg", "square.svg", "fast-forward.svg", "rewind.svg", "circle.svg", "x.svg",
                             "smile.svg"})
        EXPECT_EQ(log.count(juce::String("[theme] missing svg resource ") + file), 1) << file;
    EXPECT_EQ(log.count("missing font resource Poppins-Regular.ttf"), 1);
    // Still paints: the field and its circle.
    const auto picture = render(*editor);
    EXPECT_EQ(outlineSeen(picture, *editor->getLoopField().getLoop(0), ThemeMode::Dark), OutlineSeen::Foreground);
}

// Nine pictures, each theme with 1, 4 and 16 loops. The random source is seeded from the count, so
// any random choices the field makes repeat from run to run.
TEST(Editor, PicturesShowEveryCircleInItsThemesColours)
{
    for (const auto theme : {ThemeMode::Dark, ThemeMode::Smile, ThemeMode::Light})
        for (const int count : {1, 4, 16})
        {
            auto model = gridOfLoops(count);
            auto* fake = model.get();
            auto editor = makeEditor(std::move(model));
            juce::Random random(count);
            auto& field = editor->getLoopField();
            field.setRandomSource(random);
            editor->setThemeMode(theme, false);
            spreadOnGrid(field);
            play(*fake, field, 90);
            const auto picture = render(*editor);
            const auto name = juce::String("editor-") + tolv::ui::themeModeName(theme) + "-" + juce::String(count);
            savePicture(picture, name);

            const auto palette = tolv::ui::paletteFor(theme);
            // The bottom-left corner, and the right edge at y = 45, lie away from circles and
            // buttons, so they must show the bare background.
            EXPECT_EQ(picture.getPixelAt(2, picture.getHeight() - 3), palette.background) << name;
            EXPECT_EQ(picture.getPixelAt(picture.getWidth() - 3, 45), palette.background) << name;
            int selected = 0;
            int others = 0;
            for (int i = 0; i < field.getNumLoops(); ++i)
            {
                const auto seen = outlineSeen(picture, *field.getLoop(i), theme);
                selected += seen == OutlineSeen::Foreground ? 1 : 0;
                others += seen == OutlineSeen::Muted ? 1 : 0;
            }
            EXPECT_EQ(selected, 1) << name;
            EXPECT_EQ(others, count - 1) << name;
            // The transport buttons are drawn in the muted colour.
            const auto play = editor->findButton("tape-play")->getBounds();
            // Some pixel inside the play button must come within 12 of the muted colour, a closer
            // match than the outline check's 40.
            bool mutedSeen = false;
            for (int y = play.getY(); y < play.getBottom(); ++y)
                for (int x = play.getX(); x < play.getRight(); ++x)
                    mutedSeen = mutedSeen || near(picture.getPixelAt(x, y), palette.muted, 12);
            EXPECT_TRUE(mutedSeen) << name;
        }
}

// The loop starts at phase 0.1, so the notch is drawn there first and must not yet cover the spot
// at 0.4.
TEST(Editor, TheNotchMovesBetweenFrames)
{
    auto model = std::make_unique<FakeLoopFieldModel>();
    const auto handle = model->addLoop(8.0, 0.1);
    auto* fake = model.get();
    auto editor = makeEditor(std::move(model));
    juce::Random random(1);
    editor->getLoopField().setRandomSource(random);
    auto& loop = *editor->getLoopField().getLoop(0);

    // A point beside the rim that only the notch triangle covers.
    const auto besideRim = [&loop](double phase) {
        // outward is the unit vector at the notch angle and backward is that vector turned a
        // quarter turn. The probe lies 2.8 px outward and 2 px back along the rim, where only the
        // notch triangle is drawn.
        const auto notch = loop.computeNotchStateForPhase(phase);
        const juce::Point<float> outward(std::cos(notch.angle), std::sin(notch.angle));
        const juce::Point<float> backward(std::sin(notch.angle), -std::cos(notch.angle));
        return (loop.getPosition().toFloat() + juce::Point<float>(notch.x, notch.y) + outward * 2.8f +
                backward * 2.0f)
            .toInt();
    };
    const auto notchColour = tolv::ui::paletteFor(ThemeMode::Dark).foreground;
    const auto first = render(*editor);
    savePicture(first, "notch-frame-1");
    EXPECT_TRUE(near(first.getPixelAt(besideRim(0.1).x, besideRim(0.1).y), notchColour, 60));
    EXPECT_FALSE(near(first.getPixelAt(besideRim(0.4).x, besideRim(0.4).y), notchColour, 60));

    // A phase written to the model only shows after reconcileLoops and a full kPhaseRampTicks of
    // frames. Only then must the notch sit at 0.4 and no longer at 0.1.
    fake->snapshotOf(handle).phase = 0.4;
    editor->getLoopField().reconcileLoops();
    for (int i = 0; i < Loop::kPhaseRampTicks; ++i)
        loop.advanceFrame();
    const auto second = render(*editor);
    savePicture(second, "notch-frame-2");
    EXPECT_TRUE(near(second.getPixelAt(besideRim(0.4).x, besideRim(0.4).y), notchColour, 60));
    EXPECT_FALSE(near(second.getPixelAt(besideRim(0.1).x, besideRim(0.1).y), notchColour, 60));
}

TEST(Editor, TheLoopFieldActsOnTheProcessor)
{
    // A real processor prepared at 48 kHz with 512-frame blocks. The editor uses its default
    // services, which open with one selected loop.
    TOLVProcessor processor;
    processor.setRateAndBufferSizeDetails(48000.0, 512);
    processor.prepareToPlay(48000.0, 512);
    TOLVEditor editor(processor);
    auto& field = editor.getLoopField();
    ASSERT_EQ(field.getNumLoops(), 1);
    auto& loop = *field.getLoop(0);
    const auto handle = loop.getLoopHandle();
    ASSERT_EQ(field.getSelectedLoopHandle(), handle);

    // Processes one silent stereo block, which is when the engine applies the changes asked for
    // from the loop field.
    const auto renderBlock = [&processor] {
        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        processor.processBlock(buffer, midi);
    };

    // A rim click at half way round: the jump is scheduled, and lands with the next block.
    MouseEvents mouse(field);
    const auto notch = loop.computeNotchStateForPhase(0.5);
    const auto rim = loop.getPosition().toFloat() + juce::Point<float>(notch.x, notch.y);
    // Right after the click the loop is still at 0; the jump to 0.5 shows after the next block,
    // within 1e-3.
    mouse.click(rim);
    EXPECT_NEAR(processor.getEngine().getLoopSnapshot(handle).normalizedPosition, 0.0, 1e-9);
    renderBlock();
    EXPECT_NEAR(processor.getEngine().getLoopSnapshot(handle).normalizedPosition, 0.5, 1e-3);

    // A drag to a quarter from the left and three quarters down: pan -0.5, -6 dB.
    const auto centre = loop.centreInParent();
    // Dragging from the circle's centre to a quarter of the width gives a pan of -0.5. Ending
    // three quarters of the way down gives half amplitude, 20·log10(0.5) ≈ -6.02 dB.
    const juce::Point<float> target(field.getWidth() * 0.25f, field.getHeight() * 0.75f);
    mouse.down(centre);
    mouse.drag(target);
    mouse.up(target);
    renderBlock();
    const auto snapshot = processor.getEngine().getLoopSnapshot(handle);
    EXPECT_NEAR(snapshot.panTarget, -0.5, 0.01);
    EXPECT_NEAR(snapshot.volumeDbTarget, 20.0 * std::log10(0.5), 0.05);
}
