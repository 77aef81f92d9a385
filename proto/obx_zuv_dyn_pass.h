// The system-manager client: a thread of its own that makes one short
// connection per request to the Zuv system manager. "DP:" asks for a
// dynamic password for the account on a given Zuv server, "IG:" registers
// the account. The engine fills the fields, queues the requests and hears
// every result through the events.
//
// QueuePasswordRequest and QueueRegistration are the operations the engine
// knows as RequestDynamicPassword and RequestRegistration.
//
// The connection's raise-on-peer-close switch is set per request: on for
// "DP:", off for "IG:", where a manager that closes without answering reads
// as an empty answer ("got unknown answer" with ""). So "IG:" behaves the
// same whether or not a "DP:" ran before on the same connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/types/obx_zuv_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"

class TZUVConnection;
class TZUVConnectionMaker;

// Pause after a failed exchange before the request is made again, ms.
constexpr uint32_t kDynPassRetryPauseMs = 3000;
// Longest answer line kept, in bytes.
constexpr int32_t kDynPassAnswerLineMax = 2500;

// Codes of OnManagerError.
constexpr uint8_t kManagerErrorNoAnswer = 11;       // "DP:": empty or "-"
constexpr uint8_t kManagerErrorUnknownAnswer = 12;  // "IG:": none of the words
constexpr uint8_t kManagerErrorInUse = 13;          // "IG:": "NU"
constexpr uint8_t kManagerErrorWrongAuth = 14;      // "IG:": "NOK"

// The fields a request is built from (UTF-16 texts, as the engine set them).
struct TZUVDynPassFields {
  std::u16string EA;          // e-mail address
  std::u16string ON;          // callsign (and operator)
  std::u16string BC;          // band and channel
  std::u16string DS;          // description
  std::u16string NN;          // country
  std::u16string CT;          // city
  std::u16string PW;          // the password presented
  std::u16string ServerHost;  // the Zuv server a password is wanted for
  int32_t ServerPort = 0;
};

// The "DP:" line without CR LF: EA (100 bytes) and PW (100 bytes) in the
// converter's charset, Sr (the server host in ASCII form, "xn--" labels),
// Pt (decimal), then U8TF with the UTF-8 TLV fields '0' e-mail, '1'
// password, 'D' server host as entered and 'E' port (empty texts: no field).
std::string BuildPasswordRequestLine(const TZUVDynPassFields& f, TAnsiUnicodeConverter& converter);
// The "IG:" line without CR LF: ON (37), EA (100), BC (22), DS (50), NN
// (64), CT (43) bytes in the converter's charset, then U8TF with '0' the
// whole e-mail and '2' to '6' callsign, band and channel, description,
// country and city, each trimmed, cut to 50, 36, 70, 64, 64 characters and
// trimmed again.
std::string BuildRegistrationLine(const TZUVDynPassFields& f, TAnsiUnicodeConverter& converter);

// What a manager's (trimmed) answer means.
struct TZUVManagerOutcome {
  enum TKind : uint8_t {
    mo_Password,      // "DP:": Text is the password
    mo_Rejected,      // "DP:": the password presented was refused
    mo_Registered,    // "IG:": "OK"
    mo_ManagerError,  // Code, Text and Answer are those of OnManagerError
  };
  TKind Kind = mo_ManagerError;
  uint8_t Code = 0;
  std::u16string Text;
  std::u16string Answer;
};
// "DP:": empty or "-" -> error 11 "no answer" (answer as given); ASCII
// letters and digits only, other than "A" -> the password; else rejected.
TZUVManagerOutcome ClassifyPasswordAnswer(const std::u16string& answer);
// "IG:": "OK" registered; "NU" error 13 'Callsign/User "<callsign>" already
// in use by someone else'; "NOK" error 14 "Wrong auth value(s) or user is
// online"; else error 12 "got unknown answer" with the answer in quotes.
TZUVManagerOutcome ClassifyRegistrationAnswer(const std::u16string& answer,
                                              const std::u16string& callsign);

// Which request runs.
enum TZUVDynPassState : uint8_t { dps_Idle = 0, dps_Registration = 1, dps_Password = 2 };

// The system-manager thread. The owner's thread calls the public
// operations; every event runs on this thread and must be set before the
// first request is queued. An event that is not set is not called.
class TZUVDynamicPassword {
 public:
  using TNotifyEvent = std::function<void()>;
  using TTextEvent = std::function<void(const std::u16string& text)>;
  using TResolveEvent = std::function<void(const std::u16string& host, int32_t port)>;
  using TProxyConnectingEvent =
      std::function<void(TZUVProxyType type, const std::u16string& host, int32_t port)>;
  using TProxyErrorEvent = std::function<void(uint8_t code, const std::u16string& text)>;
  using TManagerErrorEvent =
      std::function<void(uint8_t code, const std::u16string& text, const std::u16string& answer)>;

  // Starts the thread, which sleeps until it is first woken. The maker is
  // not owned and must outlive this object; the converter takes its charset
  // options now and its charset from SetCharset. retry_pause_ms is a test
  // seam.
  explicit TZUVDynamicPassword(const TZUVConnectionMaker& maker,
                               uint32_t retry_pause_ms = kDynPassRetryPauseMs);
  // Ends the thread if it still runs (as Terminate) and joins it.
  ~TZUVDynamicPassword();
  TZUVDynamicPassword(const TZUVDynamicPassword&) = delete;
  TZUVDynamicPassword& operator=(const TZUVDynamicPassword&) = delete;

  // The manager's charset; an unknown name raises what the converter raises
  // (EAnsiUnicodeConverterInvalidCharsetName) and keeps the old one.
  void SetCharset(const std::u16string& name);
  std::u16string CharsetName() const;

  // Queue "DP:" / "IG:" and wake the thread; Exception "busy" while a
  // request runs. When both are queued before the thread takes one, "IG:"
  // runs first.
  void QueuePasswordRequest();
  void QueueRegistration();
  // Ends a queued or running request without an event: a connect, a read,
  // a retry pause or the result delay ends at once.
  void Cancel();
  // Ends the thread; its pass ends at once and no further event comes.
  void Terminate();

  // ---- Fields (any thread); a request copies them all when it starts.
  void SetEA(const std::u16string& v);
  void SetON(const std::u16string& v);
  void SetBC(const std::u16string& v);
  void SetDS(const std::u16string& v);
  void SetNN(const std::u16string& v);
  void SetCT(const std::u16string& v);
  void SetPW(const std::u16string& v);
  void SetManagerHost(const std::u16string& v);
  void SetManagerPort(int32_t v);
  // Proxy use of the manager link: 0 or 2 the configured proxy, 1 direct.
  void SetUseProxy(uint8_t v);
  void SetServerHost(const std::u16string& v);
  void SetServerPort(int32_t v);
  // Wait between a password's arrival and OnPasswordReceived, ms (0 at
  // creation; the engine sets its [Manager] Latency).
  void SetResultDelay(int32_t ms);

  // The last password obtained; emptied when a "DP:" request begins.
  std::u16string ReceivedPassword() const;
  TZUVDynPassState RequestState() const { return state_.load(std::memory_order_acquire); }
  bool Started() const { return running_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // ---- Events.
  TProxyConnectingEvent OnProxyConnecting;  // relayed from the connection
  TProxyErrorEvent OnProxyError;            // connect failed at the proxy (code, text)
  TNotifyEvent OnProxyConnected;            // relayed from the connection
  TResolveEvent OnResolve;                  // relayed from the connection
  TNotifyEvent OnConnected;                 // relayed from the connection
  TTextEvent OnConnectError;                // connect failed otherwise (message)
  TManagerErrorEvent OnManagerError;        // code 11..14, text, answer
  TTextEvent OnThreadError;                 // an exchange failed; the request is made again
  TTextEvent OnPasswordRequestSent;         // the "DP:" line, before it is written
  TTextEvent OnRegistrationSent;            // the "IG:" line, after it was written
  TNotifyEvent OnRegistered;                // "IG:" answered "OK"
  TTextEvent OnPasswordReceived;            // the password obtained
  TTextEvent OnPasswordRejected;            // the PW presented was refused

 private:
  // Everything a request needs, copied under fields_lock_ when it starts.
  struct TSettings {
    TZUVDynPassFields Fields;
    std::u16string Charset;
    std::u16string ManagerHost;
    int32_t ManagerPort = 0;
    uint8_t UseProxy = 0;
    int32_t ResultDelay = 0;
  };

  void Execute();
  void Pass();
  void RunRequest(TZUVDynPassState kind);
  // Back to idle after a handled request (clears a late cancel too).
  void FinishRequest();
  bool StopRequested() const;
  void Queue(std::atomic<bool>& wanted);
  template <typename F>
  void SetField(F&& set);

  const TZUVConnectionMaker& maker_;
  const uint32_t retry_pause_ms_;
  std::unique_ptr<TZUVConnection> connection_;
  TAnsiUnicodeConverter converter_;  // this thread only

  mutable std::mutex fields_lock_;  // guards settings_ and received_
  TSettings settings_;
  std::u16string received_;

  // Taken by the queue operations, Cancel and the thread when it moves a
  // wanted request into the state, so that a queue call either sees the
  // request running (busy) or wakes before the thread drains its wakes.
  std::mutex request_lock_;
  std::atomic<TZUVDynPassState> state_{dps_Idle};
  std::atomic<bool> want_password_{false};
  std::atomic<bool> want_registration_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;  // last: started when everything above is ready
};
