// The engine's small shared vocabulary: the link states with their constant
// flag words, the option bits of the manager's constructor and the fixed
// sizes and times of its loop. Read by the manager (obx_zuv_cli_mngr) and by
// the tests and adapters that talk about its states.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// ---- Link states: one byte that says at once whether the station is
// connected, receives network speech or transmits.
enum TZUVLinkState : uint8_t {
  LINK_NONE = 0,           // before construction has finished
  LINK_DISCONNECTED = 1,   // not connected; a reconnect pause may run
  LINK_DISCONNECTING = 2,  // a disconnect was requested
  LINK_PASSWORD_WAIT = 3,  // waiting for a dynamic password
  LINK_LOGIN = 4,          // a login attempt runs
  LINK_IDLE = 5,           // logged in, nothing moves either way
  LINK_TX = 6,             // the local receiver's audio goes into the network
  LINK_TX_ENDING = 7,      // local carrier ended; the end is not confirmed yet
  LINK_TX_REQUEST = 8,     // a transmit request waits for the server's answer
  LINK_RX_DRAINING = 9,    // network speech ended; its last blocks still play
  LINK_RX = 10,            // network speech plays into the radio
};
constexpr int32_t kLinkStateCount = 11;

// Bits of a state's flag word.
constexpr uint16_t kLinkFlagOnline = 0x001;          // the server link is up
constexpr uint16_t kLinkFlagRadioAudio = 0x004;      // network audio goes to the radio
constexpr uint16_t kLinkFlagTxAllowed = 0x008;       // a local transmission may be requested
constexpr uint16_t kLinkFlagNoCarrierFeed = 0x020;   // capture levels do not feed carrier detection
constexpr uint16_t kLinkFlagNoFlatDrain = 0x040;     // the flat play queue is not drained
constexpr uint16_t kLinkFlagNoAnnounce = 0x080;      // no announcements, no queued files start
constexpr uint16_t kLinkFlagTxActive = 0x100;        // a transmit request or transmission is active
constexpr uint16_t kLinkFlagCaptureToProto = 0x200;  // captured blocks go to the protocol
constexpr uint16_t kLinkFlagBreakIn = 0x400;  // a local carrier may break in on network speech

// The flag word of each state, by state value.
constexpr std::array<uint16_t, kLinkStateCount> kLinkStateFlags = {
    kLinkFlagNoCarrierFeed | kLinkFlagNoAnnounce,                                         // 0
    0,                                                                                    // 1
    0,                                                                                    // 2
    0,                                                                                    // 3
    0,                                                                                    // 4
    kLinkFlagOnline | kLinkFlagTxAllowed,                                                 // 5
    kLinkFlagOnline | kLinkFlagNoAnnounce | kLinkFlagTxActive | kLinkFlagCaptureToProto,  // 6
    kLinkFlagOnline | kLinkFlagNoCarrierFeed | kLinkFlagNoAnnounce | kLinkFlagTxActive,   // 7
    kLinkFlagOnline | kLinkFlagNoAnnounce | kLinkFlagTxActive | kLinkFlagCaptureToProto,  // 8
    kLinkFlagOnline | kLinkFlagRadioAudio | kLinkFlagNoCarrierFeed | kLinkFlagNoFlatDrain |
        kLinkFlagNoAnnounce | kLinkFlagBreakIn,  // 9
    kLinkFlagOnline | kLinkFlagRadioAudio | kLinkFlagNoCarrierFeed | kLinkFlagNoAnnounce |
        kLinkFlagBreakIn,  // 10
};

// The flag word of a state; 0 outside the enumeration.
inline uint16_t LinkStateFlags(uint8_t state) {
  return state < kLinkStateCount ? kLinkStateFlags[state] : 0;
}
// "LINK_NONE" ... "LINK_RX"; "" outside the enumeration.
const char* LinkStateName(uint8_t state);

// ---- Option bits of the manager's constructor (bit 1 is not read).
constexpr uint32_t kMngrOptNoAudio = 0x01;       // no audio thread; no audio watchdog
constexpr uint32_t kMngrOptQuietEnd = 0x04;      // no "Aborting ..." line
constexpr uint32_t kMngrOptNoAnnounce = 0x08;    // no hour or informer announcements
constexpr uint32_t kMngrOptAudioFlag = 0x10;     // handed to the audio thread's constructor
constexpr uint32_t kMngrOptNoAgc = 0x20;         // both gain controls off
constexpr uint32_t kMngrOptNoHpf = 0x40;         // both high-pass filters off
constexpr uint32_t kMngrOptListenerFlag = 0x80;  // handed to the listener

// ---- Sizes.
constexpr int32_t kMngrQueueBlock = 128;      // manager queue: records per storage block
constexpr int32_t kMngrSpareRecords = 256;    // dispatched records kept for reuse
constexpr int32_t kMngrBatch = 32;            // manager records handled per pass
constexpr int32_t kMngrLogFifoBlock = 16;     // log-line FIFO: lines per storage block
constexpr int32_t kMngrClientListBlock = 16;  // client-list queue: lists per storage block
constexpr int32_t kMngrClientListBatch = 16;  // client lists moved out of the flat queue at once
constexpr int32_t kMngrPoolRate = 48000;      // the pool's blocks hold 40 ms at this rate
constexpr int32_t kMngrPoolBlocks = 750;      // blocks of the pool
constexpr int32_t kMngrPoolFifoItems = 250;   // items per storage block of the block FIFOs
constexpr int32_t kMngrFlatCapacity = 1500;   // records of the flat play queue
constexpr int32_t kMngrFlatDataBatch = 64;    // play blocks handled at once
constexpr int32_t kMngrListenBacklog = 5;     // the command listener's backlog
constexpr int32_t kMngrLogBacklogMax = 1000;  // log lines kept once the loop has ended
constexpr size_t kMngrStackSize = 4u * 1024u * 1024u;  // the engine thread's stack

// Blocks of silence ahead of the first block of network speech when no
// prebuffer leads it. The speech comes a packet at a time, each due the
// moment the one before it has played, and the sound server takes its data
// a little ahead of playing it: with no margin the next packet now and then
// comes a few milliseconds too late (a pause in the speech), and where the
// server converts the rate, the first milliseconds of a fresh stream do not
// sound. One block covers both and delays the first sound by 40 ms, not by
// a whole device buffer.
constexpr int32_t kMngrSpeechLeadBlocks = 1;

// ---- The audio thread's level word (codes 48 and 49).
constexpr uint32_t kLevelBlocksOut = 0x1000000;  // capture: blocks pushed; play: all out
constexpr uint32_t kLevelAmplitude = 0xFFFFFF;
constexpr uint32_t kLevelDraining = 0x20000000;  // play: queue empty, the device still sounds
// A capture level wake floor above every amplitude: no level wakes.
constexpr uint32_t kLevelWakeNever = kLevelAmplitude + 1;

// ---- Times, milliseconds.
constexpr uint32_t kMngrWaitMs = 130;           // longest wait of one pass
constexpr uint32_t kMngrLineRefreshMs = 500;    // every output line is re-sent this often
constexpr uint32_t kMngrErrorRepeatMs = 10000;  // an identical loop error is logged once per this
constexpr uint32_t kMngrShutdownStepMs = 5000;  // longest wait for one worker while stopping
constexpr uint32_t kMngrShutdownPollMs = 10;    // wait step while stopping
constexpr int32_t kMngrStartPolls = 500;        // WaitThreadsStarted: polls ...
constexpr uint32_t kMngrStartPollMs = 10;       // ... this far apart
constexpr uint32_t kMngrDefaultAudioDeadMs = 5000;    // before the settings are applied
constexpr uint32_t kMngrDefaultAudioGraceMs = 25000;  // before the settings are applied
// A carrier that breaks in on network speech is asked for again at most this
// often while it stays.
constexpr uint32_t kMngrBreakInRepeatMs = 1000;
