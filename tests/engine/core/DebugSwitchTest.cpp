/*
 * An unset value, an empty value or a value starting with '0' is off; anything else is on, even "
 * 0".
 */
#include "engine/core/DebugSwitch.h"

#include <gtest/gtest.h>

TEST(DebugSwitch, IsOnWhenSetNonEmptyAndNotStartingWithZero)
{
    struct Case
    {
        const char* value;
        bool on;
    };
    const Case cases[] = {{nullptr, false}, {"", false},   {"0", false}, {"0yes", false},
                          {"1", true},      {"yes", true}, {" 0", true}};
    for (const auto& c : cases)
        EXPECT_EQ(tolv::debugSwitchValueIsOn(c.value), c.on) << (c.value ? c.value : "(unset)");
}
