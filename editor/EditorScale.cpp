/*
 * Works out the editor's window size and text scale from the primary display, and reads the
 * environment overrides: the UI scale, the standalone width and height, a hide-controls flag and
 * three debug switches. The parsers are pure functions over C strings. The FromEnv wrappers keep
 * their first result in function statics and log a value they ignore. Window sides end up clamped
 * to 200..4096.
 */
#include "EditorScale.h"

#include "engine/core/DebugSwitch.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

namespace tolv_editor_detail
{
namespace
{
constexpr int kSmallDisplayMaxHeight = 740;
constexpr float kSmallDisplayScale = 0.68f;

// strtof and strtoll stop at the first character they cannot use. Only whitespace may follow the
// number, so "1.5x" is rejected and "1.5 " is accepted.
bool onlyTrailingWhitespace(const char* end)
{
    for (; *end != '\0'; ++end)
        if (!std::isspace(static_cast<unsigned char>(*end)))
            return false;
    return true;
}

const char* environment(const char* name)
{
    return std::getenv(name);
}

// Says once that a variable's value is unusable and therefore ignored.
template <typename Value> Value loggedIfIgnored(const char* name, const char* text, Value parsed)
{
    // Only a non-empty text that failed to parse is logged; unset or empty variables stay silent.
    if (text != nullptr && *text != '\0' && !parsed.has_value())
        juce::Logger::writeToLog(juce::String("[TOLV] ignoring ") + name + "=\"" + text + "\": not a usable value");
    return parsed;
}
} // namespace

double effectiveDisplayScaleForSizing(double scale, double dpi)
{
    // A display that reports a low DPI with a 2x scale is a large screen at
    // 2x, not a dense one: sizing keeps it at 1.
    if (dpi > 0.0 && dpi < 170.0 && scale >= 1.9)
        return 1.0;
    return scale;
}

double defaultEditorWindowScaleForDisplay(double scale)
{
    // Half the display scale, clamped: 2x gives 1, 1.5x gives 0.75, and 1x or less is held at 0.5.
    return juce::jlimit(0.5, 1.0, scale * 0.5);
}

float fitScaleForDisplayArea(const std::optional<DisplayArea>& display)
{
    if (!display.has_value())
        return 1.0f;
    const double width = display->userWidth;
    const double height = display->userHeight;
    // Displays up to 740 user pixels tall get a fixed 0.68, whatever their width.
    if (height <= kSmallDisplayMaxHeight)
        return kSmallDisplayScale;
    // The smallest of the four ratios wins: 1440 by 900 gives 0.75, 0.747, 1.54 and 1.07, so about
    // 0.747, while 2560 by 1440 gives at least 1.19 and is clamped to 1.
    const double fit = std::min({width / 1920.0, height / 1205.0, 0.9 * width / kDesignWidth,
                                 0.9 * height / kDesignHeight});
    return static_cast<float>(juce::jlimit(0.5, 1.0, fit));
}

float textScaleForUiScale(float uiScale)
{
    // Text shrinks half as fast as the layout: a UI scale of 0.68 gives 0.84, and scales below 0.4
    // are held at 0.7.
    return juce::jlimit(0.7f, 1.0f, 0.5f * uiScale + 0.5f);
}

juce::Point<int> editorWindowSize(float uiScale, const StandaloneLaunchConfig& launch)
{
    const auto side = [uiScale](const std::optional<int>& given, int design) {
        // A given size is used as it is; otherwise the design size is scaled and rounded, so 840 x
        // 0.68 = 571.2 gives 571. Both cases are clamped, so a given 10000 becomes 4096.
        const long scaled = given.has_value() ? static_cast<long>(*given)
                                              : std::lrint(static_cast<double>(design) * uiScale);
        return static_cast<int>(juce::jlimit<long>(kMinWindowSide, kMaxWindowSide, scaled));
    };
    return {side(launch.width, kDesignWidth), side(launch.height, kDesignHeight)};
}

std::optional<float> parseUiScaleOverride(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    // Text that is not a number, text with trailing characters, infinities, NaN, zero and
    // negatives are rejected before the clamp to 0.25..2.
    if (end == text || !onlyTrailingWhitespace(end) || !std::isfinite(value) || !(value > 0.0f))
        return std::nullopt;
    return juce::jlimit(0.25f, 2.0f, value);
}

std::optional<int> parseWindowDimension(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    // strtoll sets ERANGE only on overflow and leaves errno alone otherwise, so an earlier value
    // must be cleared first.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || !onlyTrailingWhitespace(end))
        return std::nullopt;
    // Out-of-range values are rejected here, not clamped; the clamp to 200..4096 happens later in
    // editorWindowSize.
    if (value < 1 || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

StandaloneLaunchConfig parseStandaloneLaunchConfig(const char* width, const char* height, const char* hideControls)
{
    StandaloneLaunchConfig config;
    config.width = parseWindowDimension(width);
    config.height = parseWindowDimension(height);
    // Only the exact text "1" hides the controls; "true" and "1 " do not.
    config.hideControls = hideControls != nullptr && std::string_view(hideControls) == "1";
    return config;
}

std::optional<DisplayArea> primaryDisplayArea()
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (display == nullptr)
        return std::nullopt;
    return DisplayArea{display->scale, display->dpi, display->userArea.getWidth(), display->userArea.getHeight()};
}

double displayScaleForEditor()
{
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        return display->scale;
    return juce::Desktop::getInstance().getGlobalScaleFactor();
}

std::optional<float> uiScaleOverrideFromEnv()
{
    // The static is initialised once, so the variable is read, and any log line written, on the
    // first call only; later changes to the environment are not seen.
    static const auto value = loggedIfIgnored("TOLV_UI_SCALE", environment("TOLV_UI_SCALE"),
                                              parseUiScaleOverride(environment("TOLV_UI_SCALE")));
    return value;
}

StandaloneLaunchConfig standaloneLaunchConfigFromEnv(bool isStandalone)
{
    // Non-standalone builds get the default config and never read the variables.
    if (!isStandalone)
        return {};
    static const auto config = [] {
        auto parsed = parseStandaloneLaunchConfig(environment("WINDOW_WIDTH"), environment("WINDOW_HEIGHT"),
                                                  environment("HIDE_CONTROLS"));
        loggedIfIgnored("WINDOW_WIDTH", environment("WINDOW_WIDTH"), parsed.width);
        loggedIfIgnored("WINDOW_HEIGHT", environment("WINDOW_HEIGHT"), parsed.height);
        return parsed;
    }();
    return config;
}

bool isUiTimingDebugEnabled()
{
    static const bool enabled = tolv::readDebugSwitch("TOLV_DEBUG_UI_TIMING");
    return enabled;
}

bool isUiScaleDebugEnabled()
{
    static const bool enabled = tolv::readDebugSwitch("TOLV_DEBUG_UI_SCALE");
    return enabled;
}

bool isFooterWaveformDebugEnabled()
{
    static const bool enabled = tolv::readDebugSwitch("TOLV_DEBUG_FOOTER_WAVEFORM");
    return enabled;
}

} // namespace tolv_editor_detail
