/*
 * Picks the folder for settings files and makes it exist where it can. The override is returned
 * whether or not its creation worked, while the standard location is used only once it exists or
 * was made.
 */
#include "SettingsDirectory.h"

namespace tolv
{

juce::File settingsDirectory()
{
    const auto overridePath = juce::SystemStats::getEnvironmentVariable("TOLV_SETTINGS_DIR", {});
    if (overridePath.isNotEmpty())
    {
        // A relative value is taken from the working folder.
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile(overridePath);
        if (!folder.isDirectory())
            folder.createDirectory();
        return folder;
    }

    const auto folder = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                            .getChildFile("Application Support")
                            .getChildFile("TOLV");
    // When the standard folder can't be made, the working-folder fallback is returned without
    // checking its own creation.
    if (folder.isDirectory() || folder.createDirectory().wasOk())
        return folder;

    const auto fallback = juce::File::getCurrentWorkingDirectory().getChildFile("TOLV");
    fallback.createDirectory();
    return fallback;
}

} // namespace tolv
