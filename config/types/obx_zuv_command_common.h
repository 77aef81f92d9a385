// The answer of a command-channel request, shared by the daemon's command
// thread, the engine that decides it and the client that turns it into an
// exit code. Its answer words are in obx_zuv_shared_constants.h.
#pragma once

#include <cstdint>

#include "config/types/obx_zuv_types_base.h"

enum TZUVChannelCommandAnswer : uint8_t {
  fsca_OK,
  fsca_NoAnswer,
  fsca_Unknown,
  fsca_NoNetwork,
  fsca_InvalidParameter,
  fsca_NotSupported,
  fsca_NoClientOnline,
  fsca_Fake,
  fsca_Denied,
  fsca_Busy,
  fsca_NotConnectedToServer,
  fsca_AnswerTimeout,
  fsca_NotAdmin,
  fsca_NotOwner,
  fsca_NoListMode,
  fsca_OperationError,
  fsca_NoManager,
  fsca_TooManyManagers,
  fsca_WrongText,
  fsca_WrongEmail,
  fsca_NotRegistered,
  fsca_NoSpeaker,
  fsca_WrongFlags,
  fsca_WrongMode,
  fsca_NoInRelase,
  fsca_SameNetwork,
  fsca_NoVar,
  fsca_WrongInside
};
template <>
struct TZUVEnumCount<TZUVChannelCommandAnswer> {
  static constexpr int Value = 28;
};
