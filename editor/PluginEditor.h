/*
 * Declares the editor with its injectable Services: the loop-field model, the resource lookup and
 * the clock, each defaulted when left empty. Theme, scale, help and CPU-meter state are public,
 * along with the tick itself, so tests can drive the editor without a host or timer. The private
 * helpers build the window in the order the constructor calls them. Member order matters:
 * loopFieldModel is declared before loopField, which is constructed from it, and the buttons'
 * names are what findButton searches.
 */
#pragma once

#include "EditorLookAndFeel.h"
#include "EditorScale.h"
#include "EditorTheme.h"
#include "loopfield/LoopManager.h"
#include "plugin/EmbeddedResources.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class TOLVProcessor;

// The plug-in's window: the loop field filling it, the top bar over it, and
// one 60 Hz timer that polls the processor and drives the animation. Runs on
// the message thread; reads the processor through its published state and
// changes it through its public operations only.
class TOLVEditor : public juce::AudioProcessorEditor,
                   public juce::FileDragAndDropTarget,
                   public juce::TextDragAndDropTarget,
                   private juce::Timer
{
public:
    // What the editor needs from outside besides the processor; tests replace it.
    struct Services
    {
        // Null means the editor builds a ProcessorLoopFieldModel over the processor.
        std::unique_ptr<LoopFieldModel> loopFieldModel;
        // Defaults to the embedded binary resources; the typeface and the SVG icons are loaded
        // through it.
        tolv::ResourceLookup resources = &tolv::loadBinaryResourceByOriginalFilename;
        // Empty means the high-resolution system clock, in seconds.
        std::function<double()> clock;
    };

    // Tick rate, and also the source of the 1/60 s elapsed time assumed on the first tick.
    static constexpr int kTimerHz = 60;

    explicit TOLVEditor(TOLVProcessor& processor);
    TOLVEditor(TOLVProcessor& processor, Services services);
    ~TOLVEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    void toggleTheme();
    void setThemeMode(tolv::ui::ThemeMode mode, bool persist);
    tolv::ui::ThemeMode getThemeMode() const { return themeMode; }
    tolv::ui::Palette currentPalette() const { return tolv::ui::paletteFor(themeMode); }
    juce::Colour mainScreenForegroundColour() const { return currentPalette().muted; }
    void applyThemeToControls();
    void updateThemeToggleButtonIcon();
    void updateMonomeStatusButton();
    void syncStandaloneFullscreenButtonState();
    void updateTapeTransportButtons();

    float scaledTextHeight(float px) const;
    float getUiScale() const { return uiScale; }
    float getTextScale() const { return textScale; }
    bool isHelpOverlayVisible() const;
    void dismissHelpOverlay();
    void maybeShowInitialHelpOverlay();
    double currentTimeSeconds() const;
    int getShownCpuPercent() const { return cpuShownPercent; }

    LoopManager& getLoopField() { return loopField; }
    juce::Typeface::Ptr getRegularTypeface() const { return regularTypeface; }
    // Looks a button up by its component name, such as theme-toggle; returns nullptr if none
    // matches.
    juce::ShapeButton* findButton(const juce::String& name);

    // The 60 Hz tick, callable directly by tests.
    void timerCallback() override;

    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;
    bool isInterestedInTextDrag(const juce::String& text) override;
    void textDropped(const juce::String& text, int x, int y) override;

private:
    struct IconPaths
    {
        juce::Path sun, moon, smile, maximize, minimize, grid, play, square, fastForward, rewind, circle, x;
    };

    void applyUiScale();
    void loadTypeface();
    void wireLoopField();
    void buildIconPaths();
    void addButtons();
    void configureInlineValueEditor();
    void colourButton(juce::ShapeButton& button);
    // The top bar's buttons: fullscreen, theme, grid status, then the tape
    // buttons from left to right.
    std::array<juce::ShapeButton*, 8> allButtons();
    bool dismissHelpOverlayIfVisible();
    void handleLoopFieldMouseMove(const juce::MouseEvent& event);
    void updateCpuMeter();
    void stepHelpOverlayFade();
    bool isStandalone() const;
    juce::ResizableWindow* standaloneWindow() const;
    void logUiScaleIfEnabled(const std::optional<tolv_editor_detail::DisplayArea>& display, float areaFit,
                             std::optional<float> forced) const;

    TOLVProcessor& processor;
    std::function<double()> clock;
    tolv::ResourceLookup resources;
    EditorLookAndFeel lookAndFeel;
    juce::Typeface::Ptr regularTypeface;

    // These component names are what findButton matches.
    FullBoundsShapeButton fullscreenButton{"standalone-fullscreen", {}, {}, {}};
    FullBoundsShapeButton themeButton{"theme-toggle", {}, {}, {}};
    juce::ShapeButton monomeStatusButton{"monome-status", {}, {}, {}};
    FullBoundsShapeButton tapePlayButton{"tape-play", {}, {}, {}};
    FullBoundsShapeButton tapeStopButton{"tape-stop", {}, {}, {}};
    FullBoundsShapeButton tapeFastForwardButton{"tape-fast-forward", {}, {}, {}};
    FullBoundsShapeButton tapeRewindButton{"tape-rewind", {}, {}, {}};
    FullBoundsShapeButton tapeRecordButton{"tape-record", {}, {}, {}};
    IconPaths icons;
    juce::TextEditor inlineValueEditor;
    // Tooltips appear after 500 ms over this editor's children.
    juce::TooltipWindow tooltipWindow{this, 500};
    // Must stay declared above loopField, which is constructed from the model it owns.
    std::unique_ptr<LoopFieldModel> loopFieldModel;
    LoopManager loopField;

    // Starts dark; the constructor's setThemeMode call still runs the full control refresh.
    tolv::ui::ThemeMode themeMode = tolv::ui::ThemeMode::Dark;
    // uiScale sizes the window; textScale is derived from it and sizes fonts.
    float uiScale = 1.0f;
    float textScale = 1.0f;
    // Set from the launch config. When true, no top-bar button or help overlay shows.
    bool hideControls = false;

    // Empty means no icon has been applied yet, so the next sync always sets one.
    std::optional<bool> shownFullScreen;
    bool monomeConnected = false;
    juce::String monomeStatusText;

    double cpuSmoothedPercent = 0.0;
    // Stays -1 until the first meter update, which then takes the target directly.
    int cpuShownPercent = -1;
    bool cpuMeterInitialised = false;

    // Current and target alpha of the help overlay; each tick moves the first toward the second.
    float helpOverlayAlpha = 0.0f;
    float helpOverlayTargetAlpha = 0.0f;
    bool showHelpOnStartup = false;
    // Cleared by the first startup help check, so that check acts only once.
    bool initialHelpPending = true;

    // A value of 0 means no tick has run yet.
    double lastTickSeconds = 0.0;
    bool firstTickLogged = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TOLVEditor)
};
