/*
 * Checks how tolv::settingsDirectory picks its folder: TOLV_SETTINGS_DIR when it is set and not
 * empty, otherwise Application Support/TOLV under the user data folder derived from HOME,
 * otherwise a TOLV folder in the working folder when the first cannot be created. Every case also
 * requires the chosen folder to exist afterwards. The fixture makes a fresh temporary root the
 * working folder, and ScopedEnvironment sets variables for one test, restoring them in reverse
 * order of construction.
 */
#include "plugin/settings/SettingsDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace
{

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, std::optional<juce::String> value) : name(name)
    {
        // The old value is copied at once, since setenv may overwrite the storage getenv pointed
        // to.
        if (const char* old = std::getenv(name))
            previous = std::string(old);
        if (value)
            ::setenv(name, value->toRawUTF8(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (previous)
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    // Kept as a pointer, so the name must outlive the object; the tests pass string literals.
    const char* name;
    std::optional<std::string> previous;
};

class SettingsDirectory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fresh child name keeps separate runs from sharing a root.
        root = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("tolv-settings-rule", "");
        ASSERT_TRUE(root.createDirectory().wasOk());
        previousWorkingFolder = juce::File::getCurrentWorkingDirectory();
        // The working folder is the root, so the last fallback also lands inside it and is deleted
        // with it.
        ASSERT_TRUE(root.setAsCurrentWorkingDirectory());
    }
    void TearDown() override
    {
        // Restored before the root is deleted, so the process never sits in a removed folder.
        previousWorkingFolder.setAsCurrentWorkingDirectory();
        root.deleteRecursively();
    }

    juce::File root;
    juce::File previousWorkingFolder;
};

TEST_F(SettingsDirectory, TheVariableWinsAndIsCreated)
{
    const auto chosen = root.getChildFile("chosen").getChildFile("deeper");
    ScopedEnvironment variable("TOLV_SETTINGS_DIR", chosen.getFullPathName());
    EXPECT_EQ(tolv::settingsDirectory(), chosen);
    EXPECT_TRUE(chosen.isDirectory());
}

TEST_F(SettingsDirectory, WithoutTheVariableTheApplicationDataFolderIsUsed)
{
    // An unset variable and an empty one must both lead to the application data folder.
    for (const auto& empty : {std::optional<juce::String>{}, std::optional<juce::String>{""}})
    {
        ScopedEnvironment variable("TOLV_SETTINGS_DIR", empty);
        ScopedEnvironment home("HOME", root.getChildFile("home").getFullPathName());
        const auto expected = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                                  .getChildFile("Application Support")
                                  .getChildFile("TOLV");
        // Guards that the data folder really follows HOME, so the test creates nothing outside
        // root.
        ASSERT_TRUE(expected.isAChildOf(root)) << expected.getFullPathName();
        EXPECT_EQ(tolv::settingsDirectory(), expected);
        EXPECT_TRUE(expected.isDirectory());
    }
}

TEST_F(SettingsDirectory, AnApplicationDataFolderThatCannotBeMadeFallsBackToTheWorkingFolder)
{
    ScopedEnvironment variable("TOLV_SETTINGS_DIR", std::nullopt);
    // A home that is a file: nothing can be created below it.
    const auto home = root.getChildFile("home-file");
    ASSERT_TRUE(home.create().wasOk());
    ScopedEnvironment homeVariable("HOME", home.getFullPathName());
    EXPECT_EQ(tolv::settingsDirectory(), root.getChildFile("TOLV"));
    EXPECT_TRUE(root.getChildFile("TOLV").isDirectory());
}

} // namespace
