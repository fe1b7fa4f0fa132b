/*
 * Tests the plain sizing helpers behind the editor window without creating any component. They
 * cover fitting a UI scale to the display area, turning that scale into a text scale and a window
 * size, and parsing the standalone app's environment overrides. They also cover placing the
 * buttons of the top bar. Each test is a table of inputs and expected outputs. The window size is
 * an 840 × 760 base times the scale, replaced by explicit width and height overrides where given,
 * and then clamped to kMinWindowSide and kMaxWindowSide.
 */
#include "editor/EditorScale.h"
#include "editor/TopBarLayout.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolv_editor_detail;

// Without a display the scale stays at 1.0, and a 3840 × 2160 display is capped there as well.
// Several small areas come out at the fixed 0.68.
TEST(EditorScale, AreaFitFollowsTheSmallestRatio)
{
    struct Case
    {
        std::optional<DisplayArea> display;
        float expected;
    };
    const Case cases[] = {
        {std::nullopt, 1.0f},
        // min(0.75, 0.747, 1.543, 1.066)
        {DisplayArea{1.0, 96.0, 1440, 900}, 900.0f / 1205.0f},
        {DisplayArea{1.0, 96.0, 3000, 700}, 0.68f},
        {DisplayArea{1.0, 96.0, 1280, 740}, 0.68f},
        {DisplayArea{1.0, 96.0, 3840, 2160}, 1.0f},
        // A display reporting no area gets the small-screen size, not zero.
        {DisplayArea{1.0, -1.0, 0, 0}, 0.68f},
        {DisplayArea{1.0, -1.0, -10, -10}, 0.68f},
        // Narrow and tall: the width limits it, but never below 0.5.
        {DisplayArea{1.0, 96.0, 600, 2000}, 0.5f},
    };
    // The failure message prints the area as width x height, or -1x-1 when there is no display.
    for (const auto& c : cases)
        EXPECT_NEAR(fitScaleForDisplayArea(c.display), c.expected, 1e-6f)
            << (c.display ? c.display->userWidth : -1) << "x" << (c.display ? c.display->userHeight : -1);
}

// At 1440 × 900 the fit is about 0.747. That gives 840 × 0.747 ≈ 627 and 760 × 0.747 ≈ 568 px,
// while text shrinks less, to about 0.873.
TEST(EditorScale, The1440By900DisplayGivesItsWindowAndTextScale)
{
    const float scale = fitScaleForDisplayArea(DisplayArea{1.0, 96.0, 1440, 900});
    EXPECT_NEAR(scale, 0.747f, 0.0005f);
    EXPECT_EQ(editorWindowSize(scale, {}), juce::Point<int>(627, 568));
    EXPECT_NEAR(textScaleForUiScale(scale), 0.873f, 0.0005f);
}

TEST(EditorScale, TextScaleAndDisplayScaleRules)
{
    EXPECT_FLOAT_EQ(textScaleForUiScale(0.25f), 0.7f);
    EXPECT_FLOAT_EQ(textScaleForUiScale(0.8f), 0.9f);
    EXPECT_FLOAT_EQ(textScaleForUiScale(2.0f), 1.0f);
    EXPECT_DOUBLE_EQ(effectiveDisplayScaleForSizing(2.0, 110.0), 1.0);
    EXPECT_DOUBLE_EQ(effectiveDisplayScaleForSizing(2.0, 220.0), 2.0);
    EXPECT_DOUBLE_EQ(effectiveDisplayScaleForSizing(2.0, -1.0), 2.0);
    EXPECT_DOUBLE_EQ(effectiveDisplayScaleForSizing(1.5, 110.0), 1.5);
    EXPECT_DOUBLE_EQ(defaultEditorWindowScaleForDisplay(1.0), 0.5);
    EXPECT_DOUBLE_EQ(defaultEditorWindowScaleForDisplay(3.0), 1.0);
}

TEST(EditorScale, UiScaleOverrideParsing)
{
    struct Case
    {
        const char* text;
        std::optional<float> expected;
    };
    // Trailing whitespace is accepted, but any other trailing text rejects the value. Zero,
    // negatives, NaN, infinity and out-of-range numbers such as 1e400 are rejected. Finite
    // positive values are clamped to [0.25, 2.0], so 9 gives 2.0 and 0.1 gives 0.25.
    const Case cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},     {"1.5", 1.5f},         {"1.5 ", 1.5f},
        {"1.5\t\n", 1.5f},       {"1.5x", std::nullopt}, {"0", std::nullopt},   {"-1", std::nullopt},
        {"nan", std::nullopt},   {"inf", std::nullopt},  {"9", 2.0f},           {"0.1", 0.25f},
        {"abc", std::nullopt},   {" ", std::nullopt},    {"1e400", std::nullopt}, {"0.75", 0.75f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseUiScaleOverride(c.text), c.expected) << (c.text ? c.text : "(unset)");
}

TEST(EditorScale, WindowDimensionParsing)
{
    struct Case
    {
        const char* text;
        std::optional<int> expected;
    };
    // Only plain decimal integers from 1 to 2147483647 are accepted. One past that, exponent forms
    // and fractions are all rejected rather than truncated.
    const Case cases[] = {
        {nullptr, std::nullopt},      {"", std::nullopt},          {"800", 800},
        {"800 ", 800},                {"800px", std::nullopt},     {"0", std::nullopt},
        {"-5", std::nullopt},         {"1", 1},                    {"2147483647", 2147483647},
        {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt}, {"abc", std::nullopt},
        {"8e2", std::nullopt},        {"12.5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseWindowDimension(c.text), c.expected) << (c.text ? c.text : "(unset)");
}

// Controls are hidden only for the exact string "1"; padding, words such as "true" or "yes", and
// "11" all leave them shown.
TEST(EditorScale, LaunchConfigurationHidesControlsOnlyForExactlyOne)
{
    EXPECT_TRUE(parseStandaloneLaunchConfig(nullptr, nullptr, "1").hideControls);
    for (const char* other : {"", "0", "true", "1 ", "yes", "11"})
        EXPECT_FALSE(parseStandaloneLaunchConfig(nullptr, nullptr, other).hideControls) << other;
    EXPECT_FALSE(parseStandaloneLaunchConfig(nullptr, nullptr, nullptr).hideControls);
    // Width and height are parsed separately, so a bad height does not throw away a good width.
    const auto sized = parseStandaloneLaunchConfig("1000", "garbage", nullptr);
    EXPECT_EQ(sized.width, 1000);
    EXPECT_EQ(sized.height, std::nullopt);
    // A plug-in build ignores the variables whatever they hold.
    EXPECT_FALSE(standaloneLaunchConfigFromEnv(false).width.has_value());
    EXPECT_FALSE(standaloneLaunchConfigFromEnv(false).hideControls);
}

TEST(EditorScale, WindowSizeStaysSaneWhateverTheEnvironmentAsks)
{
    struct Case
    {
        float scale;
        std::optional<int> width;
        std::optional<int> height;
        juce::Point<int> expected;
    };
    // A 2147483647 request is cut to kMaxWindowSide and a 1 px request is raised to
    // kMinWindowSide. At scale 0.25 the width of 210 survives, while the height of 760 × 0.25 =
    // 190 is raised to the minimum.
    const Case cases[] = {
        {1.0f, std::nullopt, std::nullopt, {840, 760}},
        {0.5f, std::nullopt, std::nullopt, {420, 380}},
        {1.0f, 1000, 700, {1000, 700}},
        {1.0f, 2147483647, 2147483647, {kMaxWindowSide, kMaxWindowSide}},
        {1.0f, 1, 1, {kMinWindowSide, kMinWindowSide}},
        {0.25f, std::nullopt, std::nullopt, {210, kMinWindowSide}},
        {2.0f, std::nullopt, std::nullopt, {1680, 1520}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(editorWindowSize(c.scale, {c.width, c.height, false}), c.expected) << c.scale;
}

TEST(TopBarLayout, ButtonsSitInTheBarAndTheTransportIsCentred)
{
    // Without the full-screen button its rectangle is empty and the theme button takes the first
    // slot at x = 10. In standalone mode every icon moves right by one 24 px step.
    const auto plugin = computeTopBarLayout({0, 0, 840, 760}, false);
    EXPECT_TRUE(plugin.fullscreen.isEmpty());
    EXPECT_EQ(plugin.theme, juce::Rectangle<int>(10, 12, 18, 18));
    EXPECT_EQ(plugin.gridStatus, juce::Rectangle<int>(34, 13, 16, 16));
    // (840 - 20) / 2 - 43 = 367; five buttons at a 22 px pitch.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(plugin.transport[static_cast<std::size_t>(i)], juce::Rectangle<int>(367 + 22 * i, 12, 18, 18));

    const auto standalone = computeTopBarLayout({0, 0, 840, 760}, true);
    EXPECT_EQ(standalone.fullscreen, juce::Rectangle<int>(10, 12, 18, 18));
    EXPECT_EQ(standalone.theme, juce::Rectangle<int>(34, 12, 18, 18));
    EXPECT_EQ(standalone.gridStatus, juce::Rectangle<int>(58, 13, 16, 16));

    // Too narrow to centre: the group keeps 10 px from the left edge.
    const auto narrow = computeTopBarLayout({0, 0, 100, 760}, false);
    EXPECT_EQ(narrow.transport[0].getX(), 10);
    // A short editor: the bar is as high as the editor.
    const auto shortEditor = computeTopBarLayout({0, 0, 840, 20}, false);
    EXPECT_EQ(shortEditor.barHeight, 20);
    // The bar is 20 px high instead of 30, so the 6 px offset is reduced by (20 - 30) / 2 = -5 in
    // integer division, putting the theme button at y = 1.
    EXPECT_EQ(shortEditor.theme.getY(), 6 + (20 - 30) / 2);
}
