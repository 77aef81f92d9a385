/*
 * Feeds tables of names to the two naming functions and compares complete results. One function
 * numbers names that repeat; the other splits a trailing number in braces off a name.
 */
#include "radio/names/obx_zuv_ifc_line_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Names = std::vector<std::u16string>;

// Counting covers the plain repeats alone: in the first row the three plain A become 1, 2 and 3,
// while the B and the given A {3} keep their text.
TEST(LineNames, NumbersRepeatedNamesAndLeavesNumberedOnes) {
  struct Case {
    Names in, out;
  } cases[] = {
      {{u"A", u"B", u"A", u"A {3}", u"A"}, {u"A {1}", u"B", u"A {2}", u"A {3}", u"A {3}"}},
      {{u"A", u"B", u"C"}, {u"A", u"B", u"C"}},
      {{}, {}},
      {{u"a", u"A"}, {u"a", u"A"}},
      // "{0}" is not a number, so it counts as a plain name.
      {{u"X {0}", u"X {0}"}, {u"X {0} {1}", u"X {0} {2}"}},
      {{u"hw:0", u"hw:1", u"hw:0", u"hw:0"}, {u"hw:0 {1}", u"hw:1", u"hw:0 {2}", u"hw:0 {3}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeLineNamesUnique(c.in), c.out);
}

TEST(LineNames, SplitsNumberedNames) {
  struct Case {
    const char16_t* name;
    bool ok;
    const char16_t* base;
    int32_t number;
  } cases[] = {
      {u"A {3}", true, u"A", 3},
      {u"  Card  {12}", true, u"Card", 12},
      {u"A {3} x", false, u"", 0},
      {u"A {0}", false, u"", 0},
      {u"A {}", false, u"", 0},
      {u"A", false, u"", 0},
      {u"A {99999999999999}", true, u"A", INT32_MAX},
  };
  for (const auto& c : cases) {
    std::u16string base;
    int32_t number = 0;
    // Refused rows stop at this flag, so their empty base and 0 are mere fillers.
    EXPECT_EQ(SplitNameSuffix(c.name, base, number), c.ok);
    if (c.ok) {
      EXPECT_EQ(base, c.base);
      EXPECT_EQ(number, c.number);
    }
  }
}
