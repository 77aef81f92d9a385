/*
 * Checks that EZUVRunError carries its message and is a class apart from EZUVError, so a handler
 * for EZUVError does not catch it.
 */
#include "config/types/obx_zuv_cli_run_types.h"

#include <gtest/gtest.h>

#include "config/types/obx_zuv_exception.h"

TEST(ZuvRunError, RaisedWithAMessage) {
  try {
    throw EZUVRunError("Audio device not found");
  } catch (const EZUVError&) {
    ADD_FAILURE() << "caught as EZUVError";
  } catch (const EZUVRunError& e) {
    EXPECT_STREQ(e.what(), "Audio device not found");
  }
  EXPECT_EQ(EZUVRunError(u"log file: /tmp/x.log").Message(), "log file: /tmp/x.log");
}

TEST(ZuvRunError, CreateFmtKeepsTheClass) {
  try {
    throw EZUVRunError::CreateFmt("Invalid rate %d", 7);
  } catch (const EZUVRunError& e) {
    EXPECT_STREQ(e.what(), "Invalid rate 7");
  } catch (...) {
    ADD_FAILURE() << "not an EZUVRunError";
  }
  // A negative argument does not fit %u and raises EConvertError instead of being printed wrapped.
  EXPECT_THROW(EZUVRunError::CreateFmt("%u", -1), EConvertError);
}
