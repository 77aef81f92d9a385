/*
 * Runs the raise helpers of the config exceptions and checks the class thrown, its message and
 * which base-class handlers would catch it. The table kCases drives the first test: a row's lambda
 * is called once to inspect the exception itself and again through CaughtAs for the base classes
 * of interest. Further tests cover what a row can't hold, such as codes, UTF-16 texts and copying.
 * The last one depends on a charset fixed by LANG, so it passes a kind and a hex argument to a
 * child process and compares the line that comes back.
 */
#include "config/types/obx_zuv_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "config/types/obx_zuv_cli_run_types.h"
#include "config/types/obx_zuv_types.h"
#include "tests/config/exception_child.h"

namespace {

// Tells whether a handler for E would catch what raise throws. It catches by const reference, so
// classes derived from E count too, which is how membership in a branch of the tree is tested.
// Another type and no exception at all both give false.
template <typename E>
bool CaughtAs(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

// One helper call and what must come of it. cls is the exact class, while the flags name the
// intermediate bases that must catch it, so a class moved to another branch fails even if its text
// stays the same.
struct RaiseCase {
  const char* helper;
  std::function<void()> raise;
  std::type_index cls;
  std::string message;
  bool connection;  // caught as EZUVErrorConnection
  bool proxy;       // caught as EZUVErrorConnectionProxy
  bool protocol;    // caught as EZUVErrorZUVProtocol
};

// The three flags stand in field order: connection, proxy, protocol. ProxyConnectError sets the
// first two, and the last two rows set none yet must still be caught as EZUVError. The rows with
// empty arguments pin down how messages are joined: a prefix keeps its trailing space, an empty
// answer adds nothing, and an answer after an empty detail still brings its own colon, giving two
// in a row.
const RaiseCase kCases[] = {
    {"ProxyConnectError", [] { RaiseZuvProxyConnectError(5, u"m"); },
     typeid(EZUVErrorProxyConnectError), "m", true, true, false},
    {"ConnectError", [] { RaiseZuvConnectError(u"Socket error (111): refused"); },
     typeid(EZUVErrorConnectError), "Socket error (111): refused", true, false, false},
    {"ConnectAborted", [] { RaiseZuvConnectAborted(); }, typeid(EZUVErrorConnectAborted),
     "Connect aborted", true, false, false},
    {"ReadTimedout", [] { RaiseZuvReadTimedout(); }, typeid(EZUVErrorReadTimedout),
     "Read timed out", true, false, false},
    {"WriteTimedout", [] { RaiseZuvWriteTimedout(); }, typeid(EZUVErrorWriteTimedout),
     "Write timed out", true, false, false},
    {"ReadError", [] { RaiseZuvReadError(u"Connection reset by peer"); }, typeid(EZUVErrorRead),
     "Read error: Connection reset by peer", true, false, false},
    {"ReadError empty", [] { RaiseZuvReadError(u""); }, typeid(EZUVErrorRead), "Read error: ", true,
     false, false},
    {"WriteError", [] { RaiseZuvWriteError(u"Broken pipe"); }, typeid(EZUVErrorWrite),
     "Write error: Broken pipe", true, false, false},
    {"PeerDisconnected", [] { RaiseZuvPeerDisconnected(); }, typeid(EZUVErrorPeerDisconnected),
     "Peer disconnected", true, false, false},
    {"PeerDisconnectedMsg", [] { RaiseZuvPeerDisconnectedMsg(u"m"); },
     typeid(EZUVErrorPeerDisconnected), "m", true, false, false},
    {"ReadAborted", [] { RaiseZuvReadAborted(); }, typeid(EZUVErrorReadAborted),
     "Connection aborted", true, false, false},
    {"InvalidServerVersion", [] { RaiseZuvInvalidServerVersion("2x14"); },
     typeid(EZUVErrorInvalidServerVersion), "Invalid server version: \"2x14\"", false, false, true},
    {"InvalidServerVersion empty", [] { RaiseZuvInvalidServerVersion(""); },
     typeid(EZUVErrorInvalidServerVersion), "Invalid server version: \"\"", false, false, true},
    {"InvalidServerResponse", [] { RaiseZuvInvalidServerResponse(u"x", ""); },
     typeid(EZUVErrorInvalidServerResponse), "Invalid server response: x", false, false, true},
    {"InvalidServerResponse answer", [] { RaiseZuvInvalidServerResponse(u"x", "A"); },
     typeid(EZUVErrorInvalidServerResponse), "Invalid server response: x: \"A\"", false, false,
     true},
    {"InvalidServerResponse both empty", [] { RaiseZuvInvalidServerResponse(u"", ""); },
     typeid(EZUVErrorInvalidServerResponse), "Invalid server response: ", false, false, true},
    {"InvalidServerResponse empty detail", [] { RaiseZuvInvalidServerResponse(u"", "SV:1"); },
     typeid(EZUVErrorInvalidServerResponse), "Invalid server response: : \"SV:1\"", false, false,
     true},
    {"ProtocolAnswerWrong",
     [] { RaiseZuvProtocolAnswerWrong(u"WRONG AUTH DATA OR PASSWORD", u"pw", u"srv"); },
     typeid(EZUVErrorProtocolAnswerWrong), "WRONG AUTH DATA OR PASSWORD", false, false, true},
    {"ProtocolAnswerBlocked", [] { RaiseZuvProtocolAnswerBlocked(u"ACCOUNT IS BLOCKED", u"t"); },
     typeid(EZUVErrorProtocolAnswerBlocked), "ACCOUNT IS BLOCKED", false, false, true},
    {"ProtocolAnswerError", [] { RaiseZuvProtocolAnswerError(u"UNKNOWN SERVER ERROR", u"t"); },
     typeid(EZUVErrorProtocolAnswerError), "UNKNOWN SERVER ERROR", false, false, true},
    {"ProtocolAnswerDupl",
     [] { RaiseZuvProtocolAnswerDupl(u"ACCOUNT IS ALREADY CONNECTED", u"t"); },
     typeid(EZUVErrorProtocolAnswerDupl), "ACCOUNT IS ALREADY CONNECTED", false, false, true},
    {"InvalidDefaultProxy", [] { RaiseZuvInvalidDefaultProxy(); },
     typeid(EZUVErrorInvalidDefaultProxy), "Invalid default proxy", false, false, false},
    {"InvalidProxyType", [] { RaiseZuvInvalidProxyType(); }, typeid(EZUVErrorInvalidProxyType),
     "Invalid proxy type", false, false, false},
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index from going negative where plain char is signed: 0xE9 gives
  // digits[14] and digits[9], so "E9".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

TEST(ZuvException, EveryRaiseHelper) {
  for (const RaiseCase& c : kCases) {
    SCOPED_TRACE(c.helper);
    try {
      c.raise();
      ADD_FAILURE() << "did not raise";
    } catch (const Exception& e) {
      // typeid on a reference to a polymorphic object gives the class that was thrown, not
      // Exception, so raising a base or a sibling of the right class fails here.
      EXPECT_EQ(std::type_index(typeid(e)), c.cls) << typeid(e).name();
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
    EXPECT_EQ(CaughtAs<EZUVErrorConnection>(c.raise), c.connection);
    EXPECT_EQ(CaughtAs<EZUVErrorConnectionProxy>(c.raise), c.proxy);
    EXPECT_EQ(CaughtAs<EZUVErrorZUVProtocol>(c.raise), c.protocol);
    EXPECT_TRUE(CaughtAs<EZUVError>(c.raise));
    EXPECT_TRUE(CaughtAs<std::exception>(c.raise));
  }
}

// Both classes derive from Exception but not from EZUVError, and neither from the other. A handler
// for EZUVError lets them pass, so code that must stop them has to name them or Exception.
TEST(ZuvException, HaltAndRunErrorsStandApartFromTheTree) {
  const std::function<void()> halt = [] { throw EZUVHaltException(2, "Config: x"); };
  const std::function<void()> run = [] { throw EZUVRunError("x"); };
  EXPECT_FALSE(CaughtAs<EZUVError>(halt));
  EXPECT_FALSE(CaughtAs<EZUVError>(run));
  EXPECT_TRUE(CaughtAs<Exception>(halt));
  EXPECT_TRUE(CaughtAs<Exception>(run));
  EXPECT_FALSE(CaughtAs<EZUVHaltException>(run));
  EXPECT_FALSE(CaughtAs<EZUVRunError>(halt));
}

TEST(ZuvException, ProxyConnectErrorCarriesItsCode) {
  // 0 and 255 are the ends of the uint8_t range, so a code treated as signed on its way would
  // show.
  const uint8_t codes[] = {0, 1, 5, 255};
  for (uint8_t code : codes) {
    try {
      RaiseZuvProxyConnectError(code, u"HTTP Proxy error 403: Forbidden");
    } catch (const EZUVErrorConnectionProxy& e) {
      // The handler names the base class, so Code() has to be reachable there and not only in the
      // derived class.
      EXPECT_EQ(e.Code(), code);
      EXPECT_STREQ(e.what(), "HTTP Proxy error 403: Forbidden");
    }
  }
  const EZUVErrorConnectionProxy direct(9, "m");
  EXPECT_EQ(direct.Code(), 9);
  EXPECT_STREQ(direct.what(), "m");
}

TEST(ZuvException, LoginRefusalsKeepTheirTextsAsGiven) {
  // The added texts stay UTF-16, unconverted, whatever the system charset.
  const std::u16string password = u"p\u00e4ss\u4e2d";
  const std::u16string server = u"Server says \u0416";
  try {
    RaiseZuvProtocolAnswerWrong(u"WRONG AUTH DATA OR PASSWORD", password, server);
  } catch (const EZUVErrorProtocolAnswerWrong& e) {
    // The password comes first and the server's text second; the two differ, so swapping them in
    // the helper would fail.
    EXPECT_EQ(e.Text1(), password);
    EXPECT_EQ(e.Text2(), server);
  }
  try {
    RaiseZuvProtocolAnswerBlocked(u"ACCOUNT IS BLOCKED", server);
  } catch (const EZUVErrorProtocolAnswerBlocked& e) {
    EXPECT_EQ(e.Text(), server);
  }
  try {
    RaiseZuvProtocolAnswerError(u"UNKNOWN SERVER ERROR", u"");
  } catch (const EZUVErrorProtocolAnswerError& e) {
    EXPECT_EQ(e.Text(), u"");
  }
  try {
    RaiseZuvProtocolAnswerDupl(u"ACCOUNT IS ALREADY CONNECTED", password);
  } catch (const EZUVErrorProtocolAnswerDupl& e) {
    EXPECT_EQ(e.Text(), password);
  }
}

TEST(ZuvException, CopiesKeepMessageAndFieldsAndNeverThrow) {
  // Checked at compile time. A handler that catches by value copies the exception, and a copy
  // constructor that throws at that point ends the program through std::terminate. Adding a plain
  // std::u16string field would break these lines, since copying one may allocate.
  static_assert(std::is_nothrow_copy_constructible_v<EZUVErrorProtocolAnswerWrong>);
  static_assert(std::is_nothrow_copy_constructible_v<EZUVErrorProtocolAnswerBlocked>);
  static_assert(std::is_nothrow_copy_constructible_v<EZUVErrorProtocolAnswerError>);
  static_assert(std::is_nothrow_copy_constructible_v<EZUVErrorProtocolAnswerDupl>);
  static_assert(std::is_nothrow_copy_constructible_v<EZUVErrorProxyConnectError>);
  static_assert(std::is_nothrow_copy_constructible_v<EZUVHaltException>);
  static_assert(std::is_nothrow_copy_constructible_v<EZUVRunError>);
  static_assert(std::is_nothrow_destructible_v<EZUVErrorProtocolAnswerWrong>);
  static_assert(std::is_nothrow_copy_assignable_v<EZUVErrorProtocolAnswerWrong>);

  // The original is deleted before the copy is read, so a copy that merely pointed into the
  // original's storage would read freed memory. The message and both texts must outlive the object
  // they came from.
  auto* original = new EZUVErrorProtocolAnswerWrong("msg", u"one", u"two");
  const EZUVErrorProtocolAnswerWrong copy = *original;
  delete original;
  EXPECT_STREQ(copy.what(), "msg");
  EXPECT_EQ(copy.Text1(), u"one");
  EXPECT_EQ(copy.Text2(), u"two");

  auto* proxy = new EZUVErrorProxyConnectError(4, "p");
  const EZUVErrorProxyConnectError proxy_copy = *proxy;
  delete proxy;
  EXPECT_EQ(proxy_copy.Code(), 4);
  EXPECT_STREQ(proxy_copy.what(), "p");
}

// Messages reach the exception in the system charset taken from LANG; a
// character the charset lacks becomes '?'. Runs in a child so the charset
// can be chosen.
TEST(ZuvException, MessagesAreInTheSystemCharset) {
  // The prefixes are ASCII, which KOI8-R and UTF-8 encode alike, so one hex string serves both
  // charsets.
  const std::string response = Hex("Invalid server response: ");
  const std::string version = Hex("Invalid server version: \"");
  // Each row holds the child's LANG, kind and hex argument, then the line expected from it. For
  // the run row, 4E2D0416 is two UTF-16 units: the first has no place in KOI8-R and becomes 3F,
  // the second becomes F6. The answer row holds bytes instead: 41 is "A", and E9 ends up as C3A9
  // in UTF-8.
  const struct {
    const char* lang;
    const char* kind;
    const char* arg;
    std::string expected;
  } cases[] = {
      {"ru_RU.KOI8-R", "response", "4E2D", "response " + response + "3F"},
      {"ru_RU.KOI8-R", "response", "0416", "response " + response + "F6"},  // Zhe is 0xF6
      {"en_US.UTF-8", "response", "00E9", "response " + response + "C3A9"},
      {"en_US.UTF-8", "response", "4E2D", "response " + response + "E4B8AD"},
      // The 8-bit version is widened as Latin-1: byte E9 is U+00E9.
      {"en_US.UTF-8", "version", "E9", "version " + version + "C3A9" + Hex("\"")},
      {"ru_RU.KOI8-R", "version", "E9", "version " + version + "3F" + Hex("\"")},
      {"en_US.UTF-8", "answer", "41E9",
       "response " + response + Hex("d: \"A") + "C3A9" + Hex("\"")},
      {"ru_RU.KOI8-R", "connect", "004F004B4E2D", "connect " + Hex("OK?")},
      {"ru_RU.KOI8-R", "halt", "00E9", "halt 3F"},
      {"en_US.UTF-8", "halt", "00E9", "halt C3A9"},
      {"ru_RU.KOI8-R", "run", "4E2D0416", "run 3FF6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunExceptionProg(c.lang, c.kind, c.arg), c.expected)
        << c.lang << " " << c.kind << " " << c.arg;
  }
}
