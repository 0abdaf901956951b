/*
 * Checks how ChooseOffscreenWithoutDisplay changes QT_QPA_PLATFORM for given values of three
 * environment variables. Each row of the table sets or unsets all three, makes the call and
 * compares what the variable holds afterwards. The variables are process-wide and are not
 * restored, so a case relies on writing all of them itself.
 */
#include "KovixPlatform/Display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace {

struct DisplayCase
{
    const char* platform; // QT_QPA_PLATFORM before, nullptr: unset
    const char* display;
    const char* wayland;
    const char* expected; // QT_QPA_PLATFORM after, nullptr: unset
};

// GoogleTest finds this by argument lookup and prints the row in failure messages.
void PrintTo(const DisplayCase& c, std::ostream* os)
{
    *os << "QT_QPA_PLATFORM=" << (c.platform ? c.platform : "(unset)") << " DISPLAY="
        << (c.display ? c.display : "(unset)") << " WAYLAND_DISPLAY=" << (c.wayland ? c.wayland : "(unset)");
}

void put(const char* name, const char* value)
{
    // Null and "" differ here: null removes the variable, "" leaves it set but empty.
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

class DisplayTest : public ::testing::TestWithParam<DisplayCase>
{
};

TEST_P(DisplayTest, OffscreenOnlyWithoutADisplayOrAChoice)
{
    const DisplayCase& c = GetParam();
    put("QT_QPA_PLATFORM", c.platform);
    put("DISPLAY", c.display);
    put("WAYLAND_DISPLAY", c.wayland);
    KovixPlatform::ChooseOffscreenWithoutDisplay();
    const char* after = std::getenv("QT_QPA_PLATFORM");
    if (c.expected == nullptr)
        EXPECT_EQ(after, nullptr) << after;
    else
        EXPECT_STREQ(after, c.expected);
}

// The second row shows that empty values count like unset ones; the last shows that a platform
// already chosen stays.
INSTANTIATE_TEST_SUITE_P(Cases, DisplayTest,
                         ::testing::Values(DisplayCase{nullptr, nullptr, nullptr, "offscreen"},
                                           DisplayCase{"", "", "", "offscreen"},
                                           DisplayCase{nullptr, ":0", nullptr, nullptr},
                                           DisplayCase{nullptr, nullptr, "wayland-0", nullptr},
                                           DisplayCase{"xcb", nullptr, nullptr, "xcb"}),
                         [](const ::testing::TestParamInfo<DisplayCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

} // namespace
