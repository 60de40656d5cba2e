/*
 * Checks that fail() throws a ValueError holding the formatted message and its caller's location.
 */
#include "support/error.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa {
namespace {

// fail_helper must stay on the single line directly below this one.
constexpr uint32_t kFailLine = __LINE__ + 1;
[[noreturn]] void fail_helper(const std::string& name) { fail("'{}' has {} of {:.1f}", name, 2, 1.25); }

TEST(Error, FailFormatsAndRecordsTheCaller) {
  try {
    fail_helper("x");
    ADD_FAILURE() << "fail returned";
  } catch (const ValueError& e) {
    // 1.25 is an exact tie in binary, rounded to the even 1.2.
    EXPECT_STREQ(e.what(), "'x' has 2 of 1.2");
    EXPECT_EQ(e.where().line(), kFailLine);
    EXPECT_NE(std::string(e.where().function_name()).find("fail_helper"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexa
