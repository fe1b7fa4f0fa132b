#pragma once

#include <juce_core/juce_core.h>

namespace tolv
{

// The folder of the user's settings files ("presets.json", "ui-settings.json",
// "first_run_bootstrap.json"), created when missing: "TOLV_SETTINGS_DIR" when
// set and not empty; else the application data folder / "Application Support"
// / "TOLV"; else "TOLV" in the working folder.
juce::File settingsDirectory();

} // namespace tolv
