/*
 * Checks printf-style formatting in which each directive must suit the type of its argument, or
 * EConvertError is raised. A last test carries a formatted text through Exception and a copy of
 * it.
 */
#include "foundation/base/obx_format.h"

#include <gtest/gtest.h>

#include "foundation/base/obx_exception.h"

TEST(Format, Directives) {
  EXPECT_EQ(Format("Error [%d] of creating file", 13), "Error [13] of creating file");
  EXPECT_EQ(Format("%s=%u", "port", 10022u), "port=10022");
  // %x gives capital digits here, unlike C's printf, and the width pads with blanks on the left.
  EXPECT_EQ(Format("%x/%4X", 255, 10u), "FF/   A");
  EXPECT_EQ(Format("%-4d|%.3d|100%%", -5, 7), "-5  |007|100%");
  EXPECT_EQ(Format("%d", INT64_MIN), "-9223372036854775808");
  // 2.25 is exact in binary, so this is a true tie, and it goes to the even digit.
  EXPECT_EQ(Format("%.1f", 2.25), "2.2");
  EXPECT_EQ(Format("%.2s", std::string("abc")), "ab");
  EXPECT_EQ(Format("no args"), "no args");
}

TEST(Format, MismatchRaisesConvertError) {
  const char* const bad[] = {"%s", "%d %d", "%q", "%", "%u"};
  EXPECT_THROW(Format(bad[0], 1), EConvertError);
  EXPECT_THROW(Format(bad[1], 1), EConvertError);
  EXPECT_THROW(Format(bad[2], 1), EConvertError);
  EXPECT_THROW(Format(bad[3], 1), EConvertError);
  EXPECT_THROW(Format(bad[4], -1), EConvertError);
  EXPECT_THROW(Format("%d", "text"), EConvertError);
  try {
    Format("%d", "x");
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Format '%d' invalid or incompatible with argument");
  }
}

TEST(Exception, CopyKeepsMessage) {
  const Exception e(Format("error [%d] of opening file \"%s\"", 2, "a"));
  const Exception copy = e;
  EXPECT_STREQ(copy.what(), "error [2] of opening file \"a\"");
  EXPECT_EQ(copy.Message(), e.Message());
}
