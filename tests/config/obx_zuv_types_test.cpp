#include "config/types/obx_zuv_types.h"

#include <gtest/gtest.h>

#include "config/types/obx_zuv_exception.h"

TEST(ZuvHaltException, CreateCarriesMessageAndExitCode) {
  const struct {
    int32_t code;
    const char* message;
  } cases[] = {{2, "Config: no file"}, {0, ""}, {-1, "m"}, {38, "iconv not found"}};
  for (const auto& c : cases) {
    try {
      throw EZUVHaltException(c.code, c.message);
    } catch (const EZUVHaltException& e) {
      EXPECT_EQ(e.ExitCode(), c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ZuvHaltException, Utf16MessageIsConverted) {
  const EZUVHaltException e(5, u"PID file: /var/run/zuvclient.pid");
  EXPECT_EQ(e.ExitCode(), 5);
  EXPECT_EQ(e.Message(), "PID file: /var/run/zuvclient.pid");
}

TEST(ZuvHaltException, CreateFmtFormatsThenSetsTheCode) {
  const EZUVHaltException e = EZUVHaltException::CreateFmt(2, "Config: %s", "bad key");
  EXPECT_EQ(e.ExitCode(), 2);
  EXPECT_STREQ(e.what(), "Config: bad key");

  const EZUVHaltException f =
      EZUVHaltException::CreateFmt(22, "fork failed [%d] %u%% %x", -12, 50u, 255);
  EXPECT_EQ(f.ExitCode(), 22);
  EXPECT_STREQ(f.what(), "fork failed [-12] 50% FF");

  const std::string text = "s";
  EXPECT_STREQ(EZUVHaltException::CreateFmt(1, "%s", text).what(), "s");
}

TEST(ZuvHaltException, MismatchedDirectiveIsAClearError) {
  EXPECT_THROW(EZUVHaltException::CreateFmt(2, "%d", "text"), EConvertError);
  EXPECT_THROW(EZUVHaltException::CreateFmt(2, "%s", 5), EConvertError);
  EXPECT_THROW(EZUVHaltException::CreateFmt(2, "%s %s", "one"), EConvertError);
}

TEST(ZuvHaltException, IsNoZuvError) {
  try {
    throw EZUVHaltException::CreateFmt(3, "x");
  } catch (const EZUVError&) {
    ADD_FAILURE() << "caught as EZUVError";
  } catch (const EZUVHaltException& e) {
    EXPECT_EQ(e.ExitCode(), 3);
  }
}
