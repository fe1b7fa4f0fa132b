#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>

namespace tolv_editor_detail
{

// What the sizing needs to know of the primary display.
struct DisplayArea
{
    double scale = 1.0;
    // Negative when the display does not report it.
    double dpi = -1.0;
    int userWidth = 0;
    int userHeight = 0;
};

struct StandaloneLaunchConfig
{
    std::optional<int> width;
    std::optional<int> height;
    bool hideControls = false;
};

// Window sizes the editor accepts whatever the environment asks for.
inline constexpr int kMinWindowSide = 200;
inline constexpr int kMaxWindowSide = 4096;
inline constexpr int kDesignWidth = 840;
inline constexpr int kDesignHeight = 760;

double effectiveDisplayScaleForSizing(double scale, double dpi);
double defaultEditorWindowScaleForDisplay(double scale);
float fitScaleForDisplayArea(const std::optional<DisplayArea>& display);
float textScaleForUiScale(float uiScale);
// The window for a UI scale and the launch configuration's optional size.
juce::Point<int> editorWindowSize(float uiScale, const StandaloneLaunchConfig& launch);

// Parsers of the environment's texts; null means unset.
std::optional<float> parseUiScaleOverride(const char* text);
std::optional<int> parseWindowDimension(const char* text);
StandaloneLaunchConfig parseStandaloneLaunchConfig(const char* width, const char* height, const char* hideControls);

// The primary display, if the desktop has one.
std::optional<DisplayArea> primaryDisplayArea();
double displayScaleForEditor();

// Read once per process.
std::optional<float> uiScaleOverrideFromEnv();
StandaloneLaunchConfig standaloneLaunchConfigFromEnv(bool isStandalone);
bool isUiTimingDebugEnabled();
bool isUiScaleDebugEnabled();
bool isFooterWaveformDebugEnabled();

} // namespace tolv_editor_detail
