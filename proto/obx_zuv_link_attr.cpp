/*
 * Builds the extender flag word a link offers and guards the network name with a lock. The on/off
 * setters go through one bit helper, while the list format, a two-bit number, is replaced as a
 * whole. ApplyServerWorkSettings drives these setters from one settings record, and bits that none
 * of them touches keep their earlier value.
 */
#include "proto/obx_zuv_link_attr.h"

std::u16string TZUVLinkAttr::NetworkName() const {
  std::lock_guard<std::mutex> hold(network_lock_);
  // The copy is made before the lock is released, so a later rename cannot change the caller's
  // text.
  return network_name_;
}

void TZUVLinkAttr::SetNetworkName(const std::u16string& name) {
  std::lock_guard<std::mutex> hold(network_lock_);
  network_name_ = name;
}

void TZUVLinkAttr::SetBits(uint32_t bits, bool on) {
  if (on) {
    extenders_ |= bits;
  } else {
    extenders_ &= ~bits;
  }
}

void TZUVLinkAttr::SetListFormat(uint32_t format) {
  const uint32_t mask = static_cast<uint32_t>(ZUV_EXT_LIST_FORMAT_MASK);
  // Clearing the old format first matters: OR alone would turn 1 into 3 when 2 is stored. With
  // word 0x0D and format 2 the result is 0x0E.
  extenders_ = (extenders_ & ~mask) | (format & mask);
}

void TZUVLinkAttr::SetSoundAck(bool on) {
  SetBits(ZUV_EXT_SOUND_ACK, on);
}

void TZUVLinkAttr::SetUtf8(bool on) {
  SetBits(ZUV_EXT_UTF8, on);
}

void TZUVLinkAttr::SetShortFrames(bool on) {
  SetBits(ZUV_EXT_SHORT_FRAMES, on);
}

void TZUVLinkAttr::SetMessagesFromServer(bool on) {
  // Inverted because the bit forbids messages.
  SetBits(ZUV_EXT_NO_MESSAGES_FROM_SERVER, !on);
}

void TZUVLinkAttr::SetSpeakerInfo(bool on) {
  if (on) {
    SetBits(ZUV_EXT_SPEAKER_CACHE, true);
  } else {
    SetBits(ZUV_EXT_SPEAKER_CACHE | ZUV_EXT_SPEAKER_INFO, false);
  }
}

void TZUVLinkAttr::SetTempMuteBlock(bool on) {
  SetBits(ZUV_EXT_TEMP_MUTE_BLOCK, on);
}

void TZUVLinkAttr::SetNetChangeInfo(bool on) {
  SetBits(ZUV_EXT_NET_CHANGE_INFO, on);
}

void TZUVLinkAttr::SetMoveClient(bool on) {
  SetBits(ZUV_EXT_MOVE_CLIENT, on);
}

void TZUVLinkAttr::SetFlag2000(bool on) {
  SetBits(ZUV_EXT_FLAG_2000, on);
}

void TZUVLinkAttr::SetFlag4000(bool on) {
  SetBits(ZUV_EXT_FLAG_4000, on);
}

void ApplyServerWorkSettings(TZUVLinkAttr& attr, const TZUVServerWorkParams& work) {
  // Only the plain-list and the difference formats are offered.
  const TZUVProtoListFormat format = work.ProtoListFormat == fplf_DIFF ? fplf_DIFF : fplf_NOLIST;
  attr.SetListFormat(format);
  attr.SetSoundAck(work.ProtoSoundAck);
  attr.SetUtf8(work.ProtoUTF8);
  attr.SetShortFrames(work.ProtoShortFrames);
  attr.SetMessagesFromServer(work.ProtoMessagesFromServer);
  // Tests the narrowed format, so a record asking for COUNT, now NOLIST, can still have speaker
  // info.
  attr.SetSpeakerInfo(work.ProtoSpeakerInfo && (format == fplf_NOLIST || format == fplf_COUNT));
  attr.SetTempMuteBlock(work.ProtoTempMuteBlock);
  attr.SetNetChangeInfo(work.ProtoNetChangeInfo);
  attr.SetMoveClient(work.ProtoMoveClient);
  attr.SetFlag2000(work.ProtoExt2000);
  attr.SetFlag4000(work.ProtoExt4000);
}
