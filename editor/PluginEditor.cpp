/*
 * Builds and drives the plug-in window. The constructor sizes it from the display and the
 * environment, loads the typeface and icons, and wires the loop field to its model. It then adds
 * the top-bar buttons, applies the dark theme, starts a 60 Hz timer and schedules a one-shot
 * startup help check. Each tick measures elapsed time, syncs the fullscreen icon, smooths the CPU
 * meter, services the processor's footer waveform preview and steps the help overlay's fade. Theme
 * changes go through setThemeMode into applyThemeToControls, which recolours every button and
 * refreshes its icon. A button click that closes a visible help overlay runs nothing else.
 */
#include "PluginEditor.h"

#include "EditorIcons.h"
#include "ProcessorLoopFieldModel.h"
#include "TopBarLayout.h"
#include "plugin/PluginProcessor.h"

#include <cstdio>

using namespace tolv_editor_detail;
using tolv::ui::ThemeMode;

namespace
{
// Per-tick change in help-overlay alpha. A fade from 0 to 1 takes 13 ticks (12 × 0.08 = 0.96, then
// the last 0.04), about 0.22 s at 60 Hz.
constexpr float kHelpFadeStep = 0.08f;
// Cap on a tick's measured elapsed time, so a stalled message thread yields at most a 0.1 s step
// instead of one large jump.
constexpr double kMaxTickSeconds = 0.1;
// Smoothing weights for the CPU meter. Rises close 12% of the gap per tick but falls only 3%, so
// spikes show quickly and decay slowly.
constexpr double kCpuRiseFactor = 0.12;
constexpr double kCpuFallFactor = 0.03;
constexpr int kInitialHelpDelayMs = 500;
// Design height of the inline value editor's font before text scaling; scaledTextHeight never lets
// it fall below 10.
constexpr float kInlineEditorDesignHeight = 20.0f;

// Tests inject their own model through Services. Otherwise the editor reaches the processor
// through ProcessorLoopFieldModel.
std::unique_ptr<LoopFieldModel> modelOrDefault(std::unique_ptr<LoopFieldModel> model, TOLVProcessor& processor)
{
    if (model != nullptr)
        return model;
    return std::make_unique<ProcessorLoopFieldModel>(processor);
}

// Default clock: the high-resolution millisecond counter converted to seconds, used unless
// Services supplies a clock.
double systemClockSeconds()
{
    return juce::Time::getMillisecondCounterHiRes() / 1000.0;
}

// Short host-wrapper names for the UI-scale debug lines; any wrapper not listed prints as
// undefined.
const char* wrapperTypeName(juce::AudioProcessor::WrapperType type)
{
    switch (type)
    {
    case juce::AudioProcessor::wrapperType_VST:
        return "vst";
    case juce::AudioProcessor::wrapperType_VST3:
        return "vst3";
    case juce::AudioProcessor::wrapperType_AudioUnit:
        return "au";
    case juce::AudioProcessor::wrapperType_AudioUnitv3:
        return "auv3";
    case juce::AudioProcessor::wrapperType_AAX:
        return "aax";
    case juce::AudioProcessor::wrapperType_Standalone:
        return "standalone";
    default:
        return "undefined";
    }
}
} // namespace

// Delegates with empty Services, so the clock, resource lookup and loop-field model all take their
// defaults.
TOLVEditor::TOLVEditor(TOLVProcessor& processorToUse) : TOLVEditor(processorToUse, Services{}) {}

// loopField is built from *loopFieldModel in this initialiser list, which relies on loopFieldModel
// being declared before loopField.
TOLVEditor::TOLVEditor(TOLVProcessor& processorToUse, Services services)
    : juce::AudioProcessorEditor(processorToUse),
      processor(processorToUse),
      clock(services.clock ? std::move(services.clock) : std::function<double()>(&systemClockSeconds)),
      resources(services.resources),
      loopFieldModel(modelOrDefault(std::move(services.loopFieldModel), processorToUse)),
      loopField(*loopFieldModel)
{
    // The look and feel is set before any child is added; the destructor detaches it again.
    setLookAndFeel(&lookAndFeel);
    // Sizing runs first because the inline editor's font reads textScale and the layout reads the
    // size set here.
    applyUiScale();

    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(true);
    // The typeface must be loaded before configureInlineValueEditor, whose bold font is built from
    // it.
    loadTypeface();

    wireLoopField();
    addAndMakeVisible(loopField);
    buildIconPaths();
    addButtons();
    configureInlineValueEditor();

    // The theme and the help-on-start choice come from the UI settings file
    // once it exists; until then every editor starts dark, without help.
    setThemeMode(ThemeMode::Dark, false);
    showHelpOnStartup = false;

    // Selection prefers the loop the processor marks as active for control, else the first
    // published loop; with no loops nothing is selected.
    loopField.syncToProcessorLoopNow(false);
    if (const auto active = loopFieldModel->getActiveControlLoop())
        loopField.selectLoop(*active);
    else if (const auto handles = loopFieldModel->getLoopHandles(); !handles.empty())
        loopField.selectLoop(handles.front());
    // Then: the runtime-driven footer state, the presets with the startup
    // preset rule, the footer push and the global LFO slots.

    startTimerHz(kTimerHz);
    // The SafePointer becomes null if the editor is deleted within the delay, so the deferred help
    // check skips a destroyed editor.
    juce::Timer::callAfterDelay(kInitialHelpDelayMs, [safe = juce::Component::SafePointer<TOLVEditor>(this)] {
        if (safe != nullptr)
            safe->maybeShowInitialHelpOverlay();
    });
    // Lays out the children added after applyUiScale's setSize, which ran before any of them
    // existed.
    resized();
}

TOLVEditor::~TOLVEditor()
{
    // Stops ticks before members are destroyed, then detaches the look and feel, which is itself a
    // member of this editor.
    stopTimer();
    setLookAndFeel(nullptr);
}

bool TOLVEditor::isStandalone() const
{
    return processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone;
}

double TOLVEditor::currentTimeSeconds() const
{
    return clock();
}

// The environment override wins over the fit to the primary display's area, and the text scale is
// derived from whichever wins.
void TOLVEditor::applyUiScale()
{
    const auto display = primaryDisplayArea();
    if (display.has_value() && (display->userWidth <= 0 || display->userHeight <= 0))
        juce::Logger::writeToLog("[TOLV] the display reports no usable area; the editor uses its small-screen size");

    const float areaFit = fitScaleForDisplayArea(display);
    const auto forced = uiScaleOverrideFromEnv();
    uiScale = forced.value_or(areaFit);
    textScale = textScaleForUiScale(uiScale);

    const auto launch = standaloneLaunchConfigFromEnv(isStandalone());
    hideControls = launch.hideControls;
    const auto size = editorWindowSize(uiScale, launch);
    // Logs only when a launch width or height was requested and editorWindowSize returned a
    // different value.
    if ((launch.width.has_value() && *launch.width != size.x) || (launch.height.has_value() && *launch.height != size.y))
        juce::Logger::writeToLog("[TOLV] window size limited to " + juce::String(size.x) + "x" + juce::String(size.y));
    setSize(size.x, size.y);
    // Only the standalone window resizes. It never goes below the computed size and grows up to
    // kMaxWindowSide, or to the computed size if that is larger.
    if (isStandalone())
    {
        setResizable(true, false);
        setResizeLimits(size.x, size.y, std::max(kMaxWindowSide, size.x), std::max(kMaxWindowSide, size.y));
    }
    lookAndFeel.setUiScale(textScale);
    // Then: the action ring takes the text scale.
    logUiScaleIfEnabled(display, areaFit, forced);
}

void TOLVEditor::logUiScaleIfEnabled(const std::optional<DisplayArea>& display, float areaFit,
                                     std::optional<float> forced) const
{
    // Diagnostics go to stderr only when UI-scale debugging is enabled; a missing display prints
    // dpi -1 and a 0x0 user area.
    if (!isUiScaleDebugEnabled())
        return;
    const double globalScale = juce::Desktop::getInstance().getGlobalScaleFactor();
    // Display scale is floored at 1 before the effective scale and the default window scale are
    // derived from it.
    const double displayScale = std::max(1.0, displayScaleForEditor());
    const double dpi = display.has_value() ? display->dpi : -1.0;
    const double effective = effectiveDisplayScaleForSizing(displayScale, dpi);
    const auto exec = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
    const auto forcedText = forced.has_value() ? juce::String(*forced, 3) : juce::String("none");
    std::fprintf(stderr,
                 "[UI_SCALE] stage=ctor algo=%s exec=%s wrapper=%s standalone=%d globalScale=%.3f displayScale=%.3f "
                 "primaryScale=%.3f primaryDpi=%.1f primaryUser=%dx%d approxScale=%.3f forcedScale=%s "
                 "effectiveScale=%.3f displayDerivedScale=%.3f areaFitScale=%.3f finalScale=%.3f textScale=%.3f "
                 "editorSize=%dx%d\n",
                 "classfit-v3", exec.toRawUTF8(), wrapperTypeName(processor.wrapperType), isStandalone() ? 1 : 0,
                 globalScale, displayScale, display.has_value() ? display->scale : 1.0, dpi,
                 display.has_value() ? display->userWidth : 0, display.has_value() ? display->userHeight : 0,
                 getApproximateScaleFactorForComponent(const_cast<TOLVEditor*>(this)), forcedText.toRawUTF8(),
                 effective, defaultEditorWindowScaleForDisplay(effective), static_cast<double>(areaFit),
                 static_cast<double>(uiScale), static_cast<double>(textScale), getWidth(), getHeight());
}

void TOLVEditor::loadTypeface()
{
    // A failed load leaves a null pointer, which the look and feel receives as is; the global
    // default sans-serif face changes only on success.
    regularTypeface = loadTypefaceByOriginalFilename(resources, "Poppins-Regular.ttf");
    lookAndFeel.setRegularTypeface(regularTypeface);
    if (regularTypeface != nullptr)
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface(regularTypeface);
}

void TOLVEditor::wireLoopField()
{
    // Stands in for the footer's pan and volume sync until the footer exists:
    // the selected loop's pan and volume go straight to the processor.
    loopField.setPanVolumeChangedCallback([this](double pan, double volumeDb) {
        // Pan and volume changes with no selected loop are dropped.
        if (const auto selected = loopField.getSelectedLoopHandle())
            loopFieldModel->requestPanVolume(*selected, pan, volumeDb);
    });
    // Every selection change repaints, but only a new selection becomes the processor's active
    // control loop, so clearing the selection leaves the active loop as it was.
    loopField.setSelectionChangedCallback([this](bool hasSelection) {
        if (hasSelection)
            if (const auto selected = loopField.getSelectedLoopHandle())
                loopFieldModel->requestActiveControlLoop(*selected);
        repaint();
    });
    // The footer's inline editing and the help overlay's close button take
    // clicks here once they exist.
    loopField.setMouseDownInterceptCallback([this](const juce::MouseEvent&) { return dismissHelpOverlayIfVisible(); });
    loopField.setMouseMoveCallback([this](const juce::MouseEvent& event) { handleLoopFieldMouseMove(event); });
    // The footer's parameter follows background drags once the footer exists.
    loopField.setBackgroundParameterDragCallback([](double) {});
    loopField.setBackgroundParameterDragEndCallback([](const juce::MouseEvent&) {});
}

void TOLVEditor::handleLoopFieldMouseMove(const juce::MouseEvent&)
{
    // Every move resets the cursor. The tooltip is cleared only when it is non-empty, so repeated
    // moves do not keep resetting it.
    loopField.setMouseCursor(juce::MouseCursor::NormalCursor);
    // The footer's context label shows the version as its tooltip once it exists.
    if (loopField.getTooltip().isNotEmpty())
        loopField.setTooltip({});
}

// Sun, moon, grid, maximize and minimize shapes are generated in code. The rest load from
// resources and stay empty when a resource is missing, which setIcon ignores.
void TOLVEditor::buildIconPaths()
{
    icons.sun = makeFeatherSunIconPath();
    icons.moon = makeFeatherMoonIconPath();
    icons.grid = makeFeatherGridIconPath();
    icons.maximize = makeFeatherMaximizeIconPath();
    icons.minimize = makeFeatherMinimizeIconPath();
    icons.smile = loadSvgPathByOriginalFilename(resources, "smile.svg");
    icons.play = loadSvgPathByOriginalFilename(resources, "play.svg");
    icons.square = loadSvgPathByOriginalFilename(resources, "square.svg");
    icons.fastForward = loadSvgPathByOriginalFilename(resources, "fast-forward.svg");
    icons.rewind = loadSvgPathByOriginalFilename(resources, "rewind.svg");
    icons.circle = loadSvgPathByOriginalFilename(resources, "circle.svg");
    icons.x = loadSvgPathByOriginalFilename(resources, "x.svg");
}

namespace
{
// An empty icon (a missing resource) leaves the button's previous shape.
void setIcon(juce::ShapeButton& button, const juce::Path& icon)
{
    if (!icon.isEmpty())
        button.setShape(icon, false, true, false);
}
} // namespace

// Normal, hover and pressed colours are the palette's muted colour at full, 70% and 50% alpha.
void TOLVEditor::colourButton(juce::ShapeButton& button)
{
    const auto muted = mainScreenForegroundColour();
    button.setColours(muted, muted.withAlpha(0.7f), muted.withAlpha(0.5f));
}

void TOLVEditor::addButtons()
{
    // Buttons are created even when the launch config hides controls, so allButtons always holds
    // all eight.
    const bool showControls = !hideControls;
    const auto addButton = [this](juce::ShapeButton& button, const juce::String& tooltip, bool visible,
                                  std::function<void()> onClick) {
        // These stay transparent until the first applyThemeToControls, which the constructor's
        // setThemeMode call runs.
        button.setColours(juce::Colours::transparentBlack, juce::Colours::transparentBlack,
                          juce::Colours::transparentBlack);
        button.setMouseCursor(juce::MouseCursor::PointingHandCursor);
        button.setWantsKeyboardFocus(false);
        button.setTooltip(tooltip);
        // Every click first dismisses a visible help overlay and, if it did, runs no action; an
        // empty onClick is skipped.
        button.onClick = [this, onClick = std::move(onClick)] {
            if (dismissHelpOverlayIfVisible())
                return;
            if (onClick)
                onClick();
        };
        // Added hidden, then shown only when visible is true.
        addChildComponent(button);
        button.setVisible(visible);
    };

    // Toggles the host window's full-screen state and updates the icon at once rather than on the
    // next tick; outside standalone there is no window to toggle.
    addButton(fullscreenButton, "Enter full screen", isStandalone() && showControls, [this] {
        if (auto* window = standaloneWindow())
            window->setFullScreen(!window->isFullScreen());
        syncStandaloneFullscreenButtonState();
    });
    addButton(themeButton, {}, showControls, [this] { toggleTheme(); });
    // Starts hidden and disabled; updateMonomeStatusButton alone later decides its visibility from
    // the connection flag and hideControls.
    addButton(monomeStatusButton, {}, false, {});
    monomeStatusButton.setEnabled(false);
    setIcon(monomeStatusButton, icons.grid);

    // The tape buttons' actions belong to the keyboard and hold actions, not wired yet.
    addButton(tapePlayButton, "Play", showControls, {});
    addButton(tapeStopButton, "Stop (press again for start)", showControls, {});
    addButton(tapeFastForwardButton, "Fast Forward", showControls, {});
    addButton(tapeRewindButton, "Rewind", showControls, {});
    addButton(tapeRecordButton, "Record", showControls, {});
    setIcon(tapePlayButton, icons.play);
    setIcon(tapeStopButton, icons.square);
    setIcon(tapeFastForwardButton, icons.fastForward);
    setIcon(tapeRewindButton, icons.rewind);
    setIcon(tapeRecordButton, icons.circle);
}

void TOLVEditor::configureInlineValueEditor()
{
    inlineValueEditor.setMultiLine(false);
    inlineValueEditor.setReturnKeyStartsNewLine(false);
    inlineValueEditor.setJustification(juce::Justification::centredRight);
    inlineValueEditor.setBorder({});
    inlineValueEditor.setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    inlineValueEditor.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    // The font height comes from textScale, so this must run after applyUiScale; the editor itself
    // is added hidden.
    inlineValueEditor.setFont(makeBoldFont(regularTypeface, scaledTextHeight(kInlineEditorDesignHeight)));
    // Commit and cancel belong to the footer's inline editing.
    addChildComponent(inlineValueEditor);
}

// Entries from index 3 onward must match TopBarLayout's transport order, because resized pairs
// them by index.
std::array<juce::ShapeButton*, 8> TOLVEditor::allButtons()
{
    return {&fullscreenButton,  &themeButton,   &monomeStatusButton,    &tapeRewindButton,
            &tapeStopButton,    &tapePlayButton, &tapeFastForwardButton, &tapeRecordButton};
}

// Linear search by component name (the names given in the header); returns nullptr when none
// matches.
juce::ShapeButton* TOLVEditor::findButton(const juce::String& name)
{
    for (auto* button : allButtons())
        if (button->getName() == name)
            return button;
    return nullptr;
}

void TOLVEditor::paint(juce::Graphics& g)
{
    // Paints the background only; the loop field covers the editor on top of it.
    g.fillAll(currentPalette().background);
}

void TOLVEditor::resized()
{
    const auto bounds = getLocalBounds();
    const auto buttons = allButtons();
    // The loop field takes the whole editor and goes to the back so the buttons paint over it.
    loopField.setBounds(bounds);
    loopField.toBack();
    if (hideControls)
    {
        // With controls hidden, every button collapses to empty bounds and is hidden, and no
        // layout is computed.
        for (auto* button : buttons)
        {
            button->setBounds({});
            button->setVisible(false);
        }
        return;
    }

    const auto layout = computeTopBarLayout(bounds, isStandalone());
    // Outside standalone the fullscreen button gets no place in the bar and stays hidden.
    if (isStandalone())
        fullscreenButton.setBounds(layout.fullscreen);
    else
    {
        fullscreenButton.setBounds({});
        fullscreenButton.setVisible(false);
    }
    themeButton.setBounds(layout.theme);
    monomeStatusButton.setBounds(layout.gridStatus);
    // buttons[3..7] are rewind, stop, play, fast forward and record, the same order as
    // layout.transport.
    for (std::size_t i = 0; i < layout.transport.size(); ++i)
        buttons[3 + i]->setBounds(layout.transport[i]);
    // Re-raises every button so each stays above the loop field after its toBack.
    for (auto* button : buttons)
        button->toFront(false);
    // Then: the action ring's anchor, the parameter overlay cells and the
    // inline value editor's place.
}

void TOLVEditor::toggleTheme()
{
    setThemeMode(tolv::ui::nextThemeMode(themeMode), true);
}

void TOLVEditor::setThemeMode(ThemeMode mode, bool persist)
{
    // The full control refresh runs even when the mode is unchanged, which is how the
    // constructor's first call colours the buttons. Only a real change repaints.
    const bool changed = mode != themeMode;
    themeMode = mode;
    loopField.setThemeMode(mode);
    applyThemeToControls();
    if (changed)
        repaint();
    // persist: the UI settings file keeps the theme once it exists.
    juce::ignoreUnused(persist);
}

void TOLVEditor::applyThemeToControls()
{
    for (auto* button : allButtons())
        colourButton(*button);
    // Forgetting the shown state makes the next sync reapply the fullscreen icon and tooltip
    // whatever the window's state.
    shownFullScreen.reset();
    syncStandaloneFullscreenButtonState();
    updateThemeToggleButtonIcon();
    updateMonomeStatusButton();
    updateTapeTransportButtons();
}

void TOLVEditor::updateThemeToggleButtonIcon()
{
    // The button announces the theme its next click selects.
    switch (themeMode)
    {
    case ThemeMode::Dark:
        setIcon(themeButton, icons.smile);
        themeButton.setTooltip("Switch to smile mode");
        break;
    case ThemeMode::Smile:
        setIcon(themeButton, icons.sun);
        themeButton.setTooltip("Switch to light mode");
        break;
    case ThemeMode::Light:
        setIcon(themeButton, icons.moon);
        themeButton.setTooltip("Switch to dark mode");
        break;
    }
}

void TOLVEditor::updateMonomeStatusButton()
{
    // Visible only while connected and while controls are shown; the tooltip is the stored status
    // text.
    monomeStatusButton.setVisible(monomeConnected && !hideControls);
    monomeStatusButton.setTooltip(monomeStatusText);
}

juce::ResizableWindow* TOLVEditor::standaloneWindow() const
{
    // Returns nullptr outside standalone, when the editor is itself the top-level component, or
    // when the top level is not a ResizableWindow.
    if (!isStandalone())
        return nullptr;
    auto* top = getTopLevelComponent();
    return top != this ? dynamic_cast<juce::ResizableWindow*>(top) : nullptr;
}

void TOLVEditor::syncStandaloneFullscreenButtonState()
{
    const auto* window = standaloneWindow();
    const bool fullScreen = window != nullptr && window->isFullScreen();
    // Called every tick: a new shape would repaint the button each time.
    if (shownFullScreen == fullScreen)
        return;
    shownFullScreen = fullScreen;
    setIcon(fullscreenButton, fullScreen ? icons.minimize : icons.maximize);
    const juce::String tooltip = fullScreen ? "Exit full screen" : "Enter full screen";
    // The tooltip is set only when it differs from the current one.
    if (fullscreenButton.getTooltip() != tooltip)
        fullscreenButton.setTooltip(tooltip);
}

void TOLVEditor::updateTapeTransportButtons()
{
    // The tape buttons' colours follow the selected loop's transport once the
    // keyboard and hold actions exist; until then they keep the theme's colours.
}

float TOLVEditor::scaledTextHeight(float px) const
{
    // Scales by textScale with a floor of 10 px. For example, 20 at scale 0.4 gives 8, which is
    // raised to 10.
    return std::max(10.0f, px * textScale);
}

bool TOLVEditor::isHelpOverlayVisible() const
{
    if (hideControls)
        return false;
    // The overlay counts as visible during a fade-in even at alpha 0, because the target is 1;
    // after dismissal both are 0. Hidden controls never show it.
    return helpOverlayAlpha > 0.001f || helpOverlayTargetAlpha > 0.5f;
}

bool TOLVEditor::dismissHelpOverlayIfVisible()
{
    if (!isHelpOverlayVisible())
        return false;
    dismissHelpOverlay();
    return true;
}

void TOLVEditor::dismissHelpOverlay()
{
    // Closes at once without a fade and turns off the startup choice.
    helpOverlayAlpha = 0.0f;
    helpOverlayTargetAlpha = 0.0f;
    showHelpOnStartup = false;
    // The UI settings file keeps this choice once it exists.
    loopField.setMouseCursor(juce::MouseCursor::NormalCursor);
    repaint();
}

void TOLVEditor::maybeShowInitialHelpOverlay()
{
    // One-shot: only the first call can start the overlay, whether or not it shows.
    if (!initialHelpPending)
        return;
    initialHelpPending = false;
    if (hideControls || !showHelpOnStartup)
        return;
    // Only the target is set here; stepHelpOverlayFade raises the alpha over the following ticks.
    helpOverlayAlpha = 0.0f;
    helpOverlayTargetAlpha = 1.0f;
}

void TOLVEditor::timerCallback()
{
    // Logs once per editor, on the first tick, recording the local and on-screen sizes at that
    // moment.
    if (!firstTickLogged && isUiScaleDebugEnabled())
    {
        firstTickLogged = true;
        const auto screen = getScreenBounds();
        std::fprintf(stderr,
                     "[UI_SCALE] stage=timer wrapper=%s desktopScale=%.3f approxScale=%.3f localSize=%dx%d "
                     "screenBounds=%dx%d\n",
                     wrapperTypeName(processor.wrapperType),
                     static_cast<double>(juce::Desktop::getInstance().getGlobalScaleFactor()),
                     static_cast<double>(getApproximateScaleFactorForComponent(this)), getWidth(), getHeight(),
                     screen.getWidth(), screen.getHeight());
    }
    const double now = currentTimeSeconds();
    // The hold actions update here.
    const double dt = lastTickSeconds > 0.0 ? juce::jlimit(0.0, kMaxTickSeconds, now - lastTickSeconds) : 1.0 / kTimerHz;
    lastTickSeconds = now;
    juce::ignoreUnused(dt); // the action ring steps by dt once it exists
    // The drop status message expires here.
    syncStandaloneFullscreenButtonState();
    // The grid status button follows the grid runtime's connection state here.
    updateCpuMeter();
    // The pan and volume mouse overrides time out and the runtime-driven UI
    // state syncs here; then the footer waveform preview is serviced.
    processor.serviceFooterWaveformPreviewNonAudio();
    updateTapeTransportButtons();
    stepHelpOverlayFade();
    // The control-parameter overlay updates here.
}

void TOLVEditor::updateCpuMeter()
{
    // Readings are clamped to 0..100. The first reading seeds the smoothed value directly instead
    // of rising from 0.
    const double percent = juce::jlimit(0.0, 100.0, processor.getCurrentAudioBlockLoadPercent());
    if (!cpuMeterInitialised)
    {
        cpuSmoothedPercent = percent;
        cpuMeterInitialised = true;
    }
    else
    {
        // With smoothed 20 and a reading of 70, one tick gives 20 + 50 × 0.12 = 26. A drop from 70
        // to a reading of 20 gives 70 - 50 × 0.03 = 68.5.
        const double factor = percent > cpuSmoothedPercent ? kCpuRiseFactor : kCpuFallFactor;
        cpuSmoothedPercent += (percent - cpuSmoothedPercent) * factor;
    }
    const int target = juce::jlimit(0, 100, juce::roundToInt(cpuSmoothedPercent));
    // The shown value moves at most one point per tick toward the target, so from 20 toward 26 it
    // shows 21, 22 and so on. The first update, with shown still -1, takes the target directly.
    const int shown = cpuShownPercent < 0 ? target : cpuShownPercent + juce::jlimit(-1, 1, target - cpuShownPercent);
    // An unchanged value skips the repaint.
    if (shown == cpuShownPercent)
        return;
    cpuShownPercent = shown;
    // Repaints only the top strip: inset 8 px at each side and from y 4 down to 4 px above
    // min(height, 32). Sizes clamp at 0 for tiny editors.
    repaint(8, 4, std::max(0, getWidth() - 16), std::max(0, std::min(getHeight(), 32) - 8));
}

void TOLVEditor::stepHelpOverlayFade()
{
    // Hidden controls force both alphas to 0 on every tick.
    if (hideControls)
    {
        helpOverlayAlpha = helpOverlayTargetAlpha = 0.0f;
        return;
    }
    // No repaint once the fade has settled.
    if (helpOverlayAlpha == helpOverlayTargetAlpha)
        return;
    const float delta = helpOverlayTargetAlpha - helpOverlayAlpha;
    // Moves by at most 0.08 per tick and never past the target.
    helpOverlayAlpha += juce::jlimit(-kHelpFadeStep, kHelpFadeStep, delta);
    repaint();
}

// Audio file drops arrive with the drop handling; until then nothing is taken.
bool TOLVEditor::isInterestedInFileDrag(const juce::StringArray&)
{
    // Refuses every file drag.
    return false;
}

void TOLVEditor::filesDropped(const juce::StringArray&, int, int) {}

bool TOLVEditor::isInterestedInTextDrag(const juce::String&)
{
    // Refuses every text drag.
    return false;
}

void TOLVEditor::textDropped(const juce::String&, int, int) {}
