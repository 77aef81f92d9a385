// The main program's choice of the local audio commands (audio, inaudio,
// outaudio, audioconfig, checkrate, checkrateconfig, audiospeedconfig,
// audiolevel, audiolevelgain, serverlevel): the runner's operation of each
// and how its runner is made, for RunLocalCommand
// (obx_zuv_cli_run_local.h). The operations are TZUVRun's
// (obx_zuv_cli_run_audio.cpp, declared with the runner):
//   audio, inaudio, outaudio  ListAudioDevices, ListInputDevices,
//                             ListOutputDevices          light runner
//   audioconfig               AudioConfigList            light runner
//   checkrate                 CheckRates (word 1 twice)  no engine
//   checkrateconfig           CheckRates ([Audio])       no engine
//   audiospeedconfig          AudioSpeedConfig           light runner
//   audiolevel(gain)          AudioLevel (-w, gain)      full runner, capture level
//   serverlevel               ServerLevel (-w)           full runner, capture level
// Each sends standard error to /dev/null while it runs: the sound library
// writes there. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "app/obx_zuv_cli_run_local.h"
#include "config/types/obx_zuv_setup_types.h"

// The command of code; word1 is the command's first word (checkrate's
// device), width the meters' scale width (-w), setup the loaded settings
// (kept by reference: it must outlive the operation). Any other code gives
// an empty operation.
TZUVLocalCommand AudioLocalCommand(uint8_t code, const std::u16string& word1, int32_t width,
                                   const TZUVSetupData& setup);
