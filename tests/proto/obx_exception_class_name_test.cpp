// Every exception class of the program names itself: the protocol thread's
// guard (and other worker loops) log the class of what was raised. The table
// holds every class of foundation/, net/, config/ and proto/; a class added
// later belongs in it too.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "config/types/obx_zuv_cli_run_types.h"
#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/checksums/obx_hex.h"
#include "foundation/containers/obx_buffer_ptr.h"
#include "foundation/containers/obx_collector_base.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/containers/obx_zuv_classes.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "foundation/system/obx_tgetopt.h"
#include "foundation/waiters/obx_types.h"
#include "net/obx_snps_blcksock.h"

namespace {

// Raises the object and reads its name back through the root class, so the
// name comes from the dynamic type.
template <typename E>
std::string NameThroughRoot(const E& raised) {
  try {
    // The throw copies the object with its static type, which is the deduced E, so the caught
    // object is exactly the class under test. Passing a derived object through a reference to its
    // base would slice it here and test the base's name instead.
    throw raised;
  } catch (const Exception& e) {
    // The free function and the member must agree, since callers may use either one. A mismatch is
    // recorded without leaving the function, so the name is still returned for the comparison in
    // the macro.
    EXPECT_EQ(ExceptionClassName(e), e.ClassName());
    return e.ClassName();
  }
  return "(not caught as Exception)";
}

// The variadic part carries the constructor arguments, commas included, and #Class turns the class
// name as written into the expected text. EXPECT_CLASS_NAME(EConvertError, "m") compares
// NameThroughRoot(EConvertError("m")) with "EConvertError".
#define EXPECT_CLASS_NAME(Class, ...) EXPECT_EQ(NameThroughRoot(Class(__VA_ARGS__)), #Class)

// A class that merely inherits its parent's name fails its line, because the parent's text differs
// from the spelled one. The checks are non-fatal, so one run reports every wrong name. Argument
// values are arbitrary: only the name is compared, not the message.
TEST(ExceptionClassName, EveryClassOfTheProgramNamesItself) {
  // foundation/
  EXPECT_CLASS_NAME(Exception, "m");
  EXPECT_CLASS_NAME(EConvertError, "m");
  // With no arguments after the name the macro expands to Class(), so such a line also requires
  // that the class can be built without a message.
  EXPECT_CLASS_NAME(EOutOfMemory);
  EXPECT_CLASS_NAME(EAnsiUnicodeConverterError, "m");
  EXPECT_CLASS_NAME(EAnsiUnicodeConverterInvalidCharsetName, "m");
  EXPECT_CLASS_NAME(EInvalidHexError, "m");
  EXPECT_CLASS_NAME(EInvalidHexCharacterError);
  EXPECT_CLASS_NAME(EInvalidHexLengthError);
  EXPECT_CLASS_NAME(EPtrBufferError, "m");
  EXPECT_CLASS_NAME(EPtrBufferErrorOverflow);
  EXPECT_CLASS_NAME(EObxBufferNotEnought, "m");
  EXPECT_CLASS_NAME(EObxBufferNotEnoughtData, "m");
  EXPECT_CLASS_NAME(EObxBufferNotEnoughtFreeSpace, "m");
  EXPECT_CLASS_NAME(ECollectorError, "m");
  EXPECT_CLASS_NAME(ECollectorBusy);
  EXPECT_CLASS_NAME(ECollectorInvalidMode);
  EXPECT_CLASS_NAME(ECollectorExceededStringLength);
  EXPECT_CLASS_NAME(EPoolBufferException);
  EXPECT_CLASS_NAME(EStringListError, "m");
  EXPECT_CLASS_NAME(EObxObjectException, "m");
  EXPECT_CLASS_NAME(EObxObjectDuplicateString);
  EXPECT_CLASS_NAME(EFileException, "m");
  EXPECT_CLASS_NAME(EFileExceptionOpenError, "m");
  EXPECT_CLASS_NAME(EIniFileUTF8Exception, "m");
  EXPECT_CLASS_NAME(EIniFileUTF8ExceptionInvalidCharacters, "m");
  EXPECT_CLASS_NAME(EIniFileUTF8ExceptionWrongFormat, "m");
  EXPECT_CLASS_NAME(EIniFileUTF8ExceptionInvalidData, "m");
  // All four constructor arguments pass through the variadic part; the expected name still comes
  // from the first macro argument alone.
  EXPECT_CLASS_NAME(EGetoptException, "m", 1, "a", "o");
  EXPECT_CLASS_NAME(EWaiterException, "m");
  EXPECT_CLASS_NAME(EWaiterTooLargeTime, "m");
  EXPECT_CLASS_NAME(EWaiterRegisterNotAllowed);
  EXPECT_CLASS_NAME(EWaiterNoFreeResources);
  EXPECT_CLASS_NAME(EWaiterTooManyResources);
  EXPECT_CLASS_NAME(EWaiterErrorCreatePipe, "m");
  EXPECT_CLASS_NAME(EWaiterErrorFcntl, "m");
  EXPECT_CLASS_NAME(EWaiterErrorEpollCreate, "m");
  EXPECT_CLASS_NAME(EWaiterErrorEpollCtl, "m");
  EXPECT_CLASS_NAME(EWaiterErrorWritePipe, "m");
  // net/
  EXPECT_CLASS_NAME(ESynapseError, 1, "m", "e");
  // config/
  EXPECT_CLASS_NAME(EZUVHaltException, 1, std::string("m"));
  EXPECT_CLASS_NAME(EZUVRunError, std::string("m"));
  EXPECT_CLASS_NAME(EOverflow);
  EXPECT_CLASS_NAME(ERangeError, "m");
  EXPECT_CLASS_NAME(EZUVError, "m");
  EXPECT_CLASS_NAME(EZUVErrorConnection, "m");
  // Whole strings are compared, so a class answering with the shorter EZUVErrorConnection of the
  // line above would fail here.
  EXPECT_CLASS_NAME(EZUVErrorConnectionProxy, 1, "m");
  EXPECT_CLASS_NAME(EZUVErrorProxyConnectError, 1, "m");
  EXPECT_CLASS_NAME(EZUVErrorConnectError, "m");
  EXPECT_CLASS_NAME(EZUVErrorConnectAborted, "m");
  EXPECT_CLASS_NAME(EZUVErrorReadTimedout, "m");
  EXPECT_CLASS_NAME(EZUVErrorWriteTimedout, "m");
  EXPECT_CLASS_NAME(EZUVErrorRead, "m");
  EXPECT_CLASS_NAME(EZUVErrorWrite, "m");
  EXPECT_CLASS_NAME(EZUVErrorPeerDisconnected, "m");
  EXPECT_CLASS_NAME(EZUVErrorReadAborted, "m");
  EXPECT_CLASS_NAME(EZUVErrorZUVProtocol, "m");
  EXPECT_CLASS_NAME(EZUVErrorInvalidServerVersion, "m");
  EXPECT_CLASS_NAME(EZUVErrorInvalidServerResponse, "m");
  // The extra UTF-16 texts only satisfy the constructor and must not show up in the class name.
  EXPECT_CLASS_NAME(EZUVErrorProtocolAnswerWrong, "m", u"p", u"t");
  EXPECT_CLASS_NAME(EZUVErrorProtocolAnswerBlocked, "m", u"t");
  EXPECT_CLASS_NAME(EZUVErrorProtocolAnswerError, "m", u"t");
  EXPECT_CLASS_NAME(EZUVErrorProtocolAnswerDupl, "m", u"t");
  EXPECT_CLASS_NAME(EZUVErrorInvalidDefaultProxy, "m");
  EXPECT_CLASS_NAME(EZUVErrorInvalidProxyType, "m");
}

// Exceptions outside the Exception hierarchy have no ClassName member, so the free function has to
// work from the runtime type. The result must be the qualified, readable form,
// "std::runtime_error", not the mangled "St13runtime_error" that typeid gives under the Itanium
// ABI.
TEST(ExceptionClassName, OtherStdExceptionsGiveTheirReadableTypeName) {
  struct TCase {
    // An exception_ptr lets unrelated exception types share one array without slicing them to a
    // common base.
    std::exception_ptr Raised;
    const char* Name;
  };
  const TCase cases[] = {
      {std::make_exception_ptr(std::runtime_error("x")), "std::runtime_error"},
      {std::make_exception_ptr(std::out_of_range("x")), "std::out_of_range"},
      {std::make_exception_ptr(std::bad_alloc()), "std::bad_alloc"},
  };
  for (const TCase& c : cases) {
    try {
      // Rethrowing restores the stored object with its full type. The pointer must not be null,
      // and each row must hold a type derived from std::exception, or the handler below would not
      // catch it.
      std::rethrow_exception(c.Raised);
    } catch (const std::exception& e) {
      // The static type here is only std::exception, so std::out_of_range has to be told apart
      // from its bases by its dynamic type.
      EXPECT_EQ(ExceptionClassName(e), c.Name);
    }
  }
}

}  // namespace
