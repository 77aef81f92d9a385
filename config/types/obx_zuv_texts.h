// The fixed English texts the system shows to its operator, writes to its
// log or puts into exceptions, one function per text, so that each wording
// exists once. Called by the exceptions, the protocol thread, the engine and
// the runner's event log. Pure functions, callable from any thread.
#pragma once

#include <string>

// Every function returns a new text: changing it leaves the next call's
// result alone. Texts ending in ": " are prefixes that the caller completes
// (a pause in milliseconds, the received speaker, a list of notices).

// ---- Login answers and refusals; "Static" and "Dynamic" name the kind of password.
std::u16string MsgWrongAuthDataOrPassword();          // "WRONG AUTH DATA OR PASSWORD"
std::u16string MsgAccountIsBlocked();                 // "ACCOUNT IS BLOCKED"
std::u16string MsgAccountIsAlreadyConnected();        // "ACCOUNT IS ALREADY CONNECTED"
std::u16string MsgAccountBlockedOrInvalidPassword();  // "ACCOUNT IS BLOCKED or INVALID PASSWORD"
std::u16string MsgUnknownServerError();               // "UNKNOWN SERVER ERROR"
std::u16string MsgStatic();                           // "Static"
std::u16string MsgDynamic();                          // "Dynamic"
// "A new static password was sent to the email: " + the address (may be empty).
std::u16string MsgStaticPasswordSentToEmail(const std::u16string& email);

// ---- Protocol and connection failures (exception messages and the protocol thread).
std::u16string MsgNoServerVersionTag();     // "No server version tag"
std::u16string MsgInvalidServerVersion();   // "Invalid server version"
std::u16string MsgNoAccessLevelTag();       // "No access level tag"
std::u16string MsgNoControlValueTag();      // "No control value tag"
std::u16string MsgInvalidControlValue();    // "Invalid control value"
std::u16string MsgInvalidServerResponse();  // "Invalid server response"
std::u16string MsgInvalidDefaultProxy();    // "Invalid default proxy"
std::u16string MsgInvalidProxyType();       // "Invalid proxy type"
std::u16string MsgPeerDisconnected();       // "Peer disconnected"
std::u16string MsgReadTimedOut();           // "Read timed out"
std::u16string MsgWriteTimedOut();          // "Write timed out"
std::u16string MsgConnectionAborted();      // "Connection aborted"
std::u16string MsgConnectAborted();         // "Connect aborted"

// ---- Connection progress.
std::u16string MsgConnectingToProxy();          // "Connecting to proxy-server"
std::u16string MsgConnectedToProxy();           // "Connected to proxy-server"
std::u16string MsgProxyConnectError();          // "Error of connecting to proxy-server"
std::u16string MsgConnectingToSystemManager();  // "Connecting to ZUV System Manager"
std::u16string MsgConnectedToSystemManager();   // "Connected to ZUV System Manager"
std::u16string MsgSystemManagerError();         // "ZUV System Manager error"
std::u16string MsgConnectingToServer();         // "Connecting to ZUV Server"
std::u16string MsgConnectedToServer();          // "Connected to ZUV Server"
std::u16string MsgServerConnectError();         // "Error of connecting to ZUV Server"
std::u16string MsgServerConnectionError();      // "Server connection error"
std::u16string MsgDisconnecting();              // "Disconnecting ..."
std::u16string MsgDisconnectedOK();             // "Disconnected OK"
std::u16string MsgServerDisconnected();         // "Server disconnected"
std::u16string MsgZuvServerProtocolError();     // "ZUV server protocol error"
std::u16string MsgZuvServerAnswer();            // "ZUV server answer"
std::u16string MsgZuvProtocolInitiated();       // "ZUV protocol is initiated"
std::u16string MsgZuvProtocolExtensions();      // "ZUV protocol extensions"
std::u16string MsgReconnectPause();             // "Reconnect pause (ms): "
std::u16string MsgServerTimedOut();             // "Server timed out"
std::u16string MsgServerTimeoutHard();          // "Server timeout HARD"
std::u16string MsgSessionExpired();             // "Session expired"

// ---- Receive and transmit.
std::u16string MsgRxStarted();              // "RX is started: "
std::u16string MsgRxStopped();              // "RX is stopped"
std::u16string MsgRxAborted();              // "RX is aborted"
std::u16string MsgRxWaitingPlayStop();      // "RX is waiting play stop"
std::u16string MsgTxRequested();            // "TX is requested"
std::u16string MsgTxRequestDiscarded();     // "TX request is discarded"
std::u16string MsgTxRejected();             // "TX is rejected"
std::u16string MsgTxApprovedAndStarted();   // "TX is approved and started"
std::u16string MsgTxStopped();              // "TX is stopped"
std::u16string MsgTxDataWritten();          // "TX data written"
std::u16string MsgTxAbortedByServer();      // "TX have been aborted by server"
std::u16string MsgTxStartedWaitSoundEnd();  // "TX started wait end of TX sound"
std::u16string MsgTxSoundEnded();           // "TX sound ended"
std::u16string MsgCarrierOn();              // "Carrier ON"
std::u16string MsgCarrierOff();             // "Carrier OFF"

// ---- Audio and sounds. "INTERNAL" is the name shown for a built-in sound.
std::u16string MsgAudioEngineReinitialized();  // "Audio engine was reinitialized"
std::u16string MsgServiceSoundStarted();       // "Service sound is started"
std::u16string MsgServiceSoundStopped();       // "Service sound is stopped"
std::u16string MsgExternalSoundStarted();      // "External sound is started"
std::u16string MsgExternalSoundStopped();      // "External sound is stopped"
std::u16string MsgExternalSoundAborted();      // "External sound is aborted"
std::u16string MsgInternal();                  // "INTERNAL"
std::u16string MsgPlayBufferEmpty();           // "Play buffer is empty"
std::u16string MsgSilentBlockInserted();       // "Silent block is inserted"
std::u16string MsgRxBufferPoolUnderflow();     // "RX: Buffer pool underflow"
std::u16string MsgAudioBufferPoolUnderflow();  // "Audio: Buffer pool underflow"
std::u16string
MsgAudioNotResponding();  // "FATAL: Audio is not responding: check your sound card or power supply"
std::u16string MsgRecorderFileWritten();  // "RECORDER: file is written"

// ---- Lists and messages.
std::u16string MsgNetworks();              // "Networks"
std::u16string MsgBlockedClients();        // "Blocked clients"
std::u16string MsgMutedClients();          // "Muted clients"
std::u16string MsgAdministrators();        // "Administrators"
std::u16string MsgAccessList();            // "Access list"
std::u16string MsgModes();                 // "Modes"
std::u16string MsgNotices();               // "Notices: "
std::u16string MsgPublic();                // "Public"
std::u16string MsgPrivate();               // "Private"
std::u16string MsgMessageFrom();           // "message from"
std::u16string MsgSentPrivateMessageTo();  // "Sent private message to"
std::u16string MsgSentPublicMessage();     // "Sent public message"
std::u16string MsgAutoPrivateReplySent();  // "Automatic private reply is sent"

// ---- Work state and radio configuration.
std::u16string MsgWorkStarted();            // "Work: Started"
std::u16string MsgWorkStopped();            // "Work: Stopped"
std::u16string MsgInvalidRadioIfcConfig();  // "Invalid radio interface configuration"
std::u16string MsgInvalidRadioIfcType();    // "Invalid radio interface type"
std::u16string MsgInvalidWireMode();        // "Invalid wire mode"

// ---- Texts kept as shared constants.
// Key of the [System] switch that logs each reopening of the log file.
inline constexpr char16_t TxtLogReopenLog[] = u"LogReopenLog";
// Reason that the command channel's stop request hands to the engine.
inline constexpr char16_t TxtStopCommand[] = u"STOP COMMAND";
// Line that the engine's main loop writes to the log when it aborts.
inline constexpr char16_t TxtAborting[] = u"Aborting ...";
