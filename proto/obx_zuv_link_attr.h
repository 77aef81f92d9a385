// What the protocol thread needs to know about the link it is to open: the
// server entry, the login info, the network to join, the version it
// announces and the extender flag word it offers in the handshake ("CEF").
// The engine creates one, fills it from the [Server] settings before the
// protocol thread starts; the protocol thread and the server checker read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "config/types/obx_zuv_setup_types.h"
#include "config/types/obx_zuv_types.h"

class TZUVServer;
class TZUVLoginInfo;

// Extender bits that have setters but no name in the texts.
constexpr uint32_t ZUV_EXT_FLAG_2000 = 0x2000;
constexpr uint32_t ZUV_EXT_FLAG_4000 = 0x4000;

// The link's attributes. The references are not owned. The engine sets the
// references and the word before the protocol thread starts; afterwards
// they are only read. The network may change later (under its lock). The
// version is rewritten by the protocol thread at every handshake and read
// by the server checker: it is atomic.
class TZUVLinkAttr {
 public:
  // No references, word 0, version 0, empty network.
  TZUVLinkAttr() = default;
  TZUVLinkAttr(const TZUVLinkAttr&) = delete;
  TZUVLinkAttr& operator=(const TZUVLinkAttr&) = delete;

  // The server entry in use; it receives the backup address the server
  // announces.
  TZUVServer* Server() const { return server_; }
  void SetServer(TZUVServer* server) { server_ = server; }
  TZUVLoginInfo* LoginInfo() const { return login_info_; }
  void SetLoginInfo(TZUVLoginInfo* info) { login_info_ = info; }
  // One of the engine's own objects; the protocol does not use it.
  void* EngineRef() const { return engine_ref_; }
  void SetEngineRef(void* ref) { engine_ref_ = ref; }
  // The configured [Server] Network. Any thread: the engine changes it
  // while the protocol thread runs (a DTMF server switch), so it is kept
  // under its own lock and read as a copy.
  std::u16string NetworkName() const;
  void SetNetworkName(const std::u16string& name);

  // The announced version; any thread.
  int32_t Version() const { return version_.load(std::memory_order_acquire); }
  void SetVersion(int32_t version) { version_.store(version, std::memory_order_release); }

  // The extender flag word as set, not yet masked (MaskExtenders).
  uint32_t Extenders() const { return extenders_; }
  // Replaces the whole word (bits no setter reaches, such as 0x80, included).
  void SetExtenders(uint32_t word) { extenders_ = word; }

  // ---- The eleven setters; each changes only its own bits.

  // Bits 0-1 := format and 3 (so 7 stores 3).
  void SetListFormat(uint32_t format);
  void SetSoundAck(bool on);            // 0x04
  void SetUtf8(bool on);                // 0x08
  void SetShortFrames(bool on);         // 0x10
  void SetMessagesFromServer(bool on);  // true clears 0x40, false sets it
  void SetSpeakerInfo(bool on);         // true sets 0x800; false clears 0x800 and 0x80
  void SetTempMuteBlock(bool on);       // 0x100
  void SetNetChangeInfo(bool on);       // 0x200
  void SetMoveClient(bool on);          // 0x400
  void SetFlag2000(bool on);            // 0x2000
  void SetFlag4000(bool on);            // 0x4000

 private:
  void SetBits(uint32_t bits, bool on);

  TZUVServer* server_ = nullptr;
  TZUVLoginInfo* login_info_ = nullptr;
  void* engine_ref_ = nullptr;
  uint32_t extenders_ = 0;
  std::atomic<int32_t> version_{0};
  mutable std::mutex network_lock_;
  std::u16string network_name_;
};

// Calls the eleven setters once from the [Server] work record: list format
// DIFF stays 3, every other format becomes NOLIST (1); SoundAck, UTF8,
// ShortFrames, messages from the server, TempMuteBlock, NetChangeInfo,
// MoveClient and the 0x2000 and 0x4000 options as the record holds them;
// SpeakerInfo as the record holds it, but off with DIFF (the talker record
// needs the NOLIST or COUNT list format). The engine calls it when it creates its objects.
void ApplyServerWorkSettings(TZUVLinkAttr& attr, const TZUVServerWorkParams& work);
