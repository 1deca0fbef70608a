// The message routines: level words, line ends, quiet mode, long messages.
#include <gtest/gtest.h>

#include <string>

#include "messages.h"

namespace {

// Return values are checked along with the text, since both functions report the number of
// characters they printed.
TEST(Messages, ErrorLines) {
    set_quiet(1);  // print_error ignores it
    testing::internal::CaptureStderr();
    // 27 is the whole line: 9 for "warning: ", 17 for the text and 1 for the line end that
    // print_error adds.
    EXPECT_EQ(print_error(kLevelWarning, "could not parse %s", "x"), 27);
    print_error(kLevelError, "e");
    // The added line end comes even after a text that has its own, hence the blank line expected
    // below.
    print_error(kLevelFatal, "cannot allocate memory (%d bytes)\n", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: could not parse x\nerror: e\n"
              "fatal error: cannot allocate memory (3 bytes)\n\n");
    set_quiet(0);
}

TEST(Messages, ProgressQuietAndLong) {
    EXPECT_EQ(set_quiet(1), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_message("hidden %d\n", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(set_quiet(0), 1);  // the setting it replaced, to be put back
    std::string big(3000, 'm');
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_message("ok "), 3);
    // Text past 1023 characters is dropped, and the result counts what was printed, not the 3000
    // asked for.
    EXPECT_EQ(print_message("%s", big.c_str()), 1023);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ok " + std::string(1023, 'm'));
    testing::internal::CaptureStderr();
    // The limit covers the text alone: the 7 characters of "error: " and the line end come on top.
    EXPECT_EQ(print_error(kLevelError, "%s", big.c_str()), 7 + 1023 + 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: " + std::string(1023, 'm') + "\n");
}

}  // namespace
