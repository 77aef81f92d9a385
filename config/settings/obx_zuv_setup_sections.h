// The section readers that LoadConfig runs besides [Auth] and [Command]:
// each fills its sub-record of TZUVSetupData from the open configuration
// file by the reading conventions of obx_zuv_setup_read.h. Called by
// LoadConfig only, in its order, on the loading thread.
#pragma once

#include <cstdint>
#include <string>

#include "config/types/obx_zuv_setup_types.h"

class TIniFileUTF8;

void ReadAudioSection(const TIniFileUTF8& ini, TZUVCfgAudioParams& audio);
void ReadRadioSection(const TIniFileUTF8& ini, TZUVCfgRadioParams& radio);
// flags: bit 2 set, the proxy charset is not tried out. Warnings get the
// replacements of an unknown proxy charset.
void ReadInternetSection(const TIniFileUTF8& ini, TZUVInternetParams& internet,
                         int32_t converter_option, uint32_t flags, TSetupWarningsArray& warnings);
void ReadServerConnSection(const TIniFileUTF8& ini, TZUVServerConnParams& server);
void ReadServerWorkSection(const TIniFileUTF8& ini, TZUVServerWorkParams& server);
void ReadManagerSection(const TIniFileUTF8& ini, TZUVManagerParams& manager);
void ReadMessageSection(const TIniFileUTF8& ini, TZUVMessageParams& message);
// Stores the three directories, then reads the keys. flags: bit 1 set, the
// charset is not tried out.
void ReadSystemSection(const TIniFileUTF8& ini, TZUVSystemParameters& system,
                       const std::u16string& first_dir, const std::u16string& base_dir,
                       const std::u16string& config_dir, int32_t converter_option, uint32_t flags);
void ReadSoundsSection(const TIniFileUTF8& ini, TZUVSoundsParams& sounds);
void ReadHoursSection(const TIniFileUTF8& ini, TZUVHoursParams& hours);
void ReadInformerSection(const TIniFileUTF8& ini, TZUVInformerCfgParams& informer);
// The [Recorder] values before reading.
void SetRecorderCfgDefaults(TZUVWriterCfgParams& recorder);
void ReadRecorderSection(const TIniFileUTF8& ini, TZUVWriterCfgParams& recorder);
