// The sub-records of these sections hold no keys yet: each reader leaves
// its sub-record at the values it had before reading. [System] already
// takes over the directories that the loader hands it.
#include "config/settings/obx_zuv_setup_sections.h"

void ReadAudioSection(const TIniFileUTF8& /*ini*/, TZUVCfgAudioParams& /*audio*/) {}

void ReadRadioSection(const TIniFileUTF8& /*ini*/, TZUVCfgRadioParams& /*radio*/) {}

void ReadInternetSection(const TIniFileUTF8& /*ini*/, TZUVInternetParams& /*internet*/,
                         int32_t /*converter_option*/, uint32_t /*flags*/,
                         TSetupWarningsArray& /*warnings*/) {}

void ReadServerConnSection(const TIniFileUTF8& /*ini*/, TZUVServerConnParams& /*server*/) {}

void ReadServerWorkSection(const TIniFileUTF8& /*ini*/, TZUVServerWorkParams& /*server*/) {}

void ReadManagerSection(const TIniFileUTF8& /*ini*/, TZUVManagerParams& /*manager*/) {}

void ReadMessageSection(const TIniFileUTF8& /*ini*/, TZUVMessageParams& /*message*/) {}

void ReadSystemSection(const TIniFileUTF8& /*ini*/, TZUVSystemParameters& system,
                       const std::u16string& first_dir, const std::u16string& base_dir,
                       const std::u16string& config_dir, int32_t /*converter_option*/,
                       uint32_t /*flags*/) {
  system.FirstDir = first_dir;
  system.BaseDir = base_dir;
  system.ConfigDir = config_dir;
}

void ReadSoundsSection(const TIniFileUTF8& /*ini*/, TZUVSoundsParams& /*sounds*/) {}

void ReadHoursSection(const TIniFileUTF8& /*ini*/, TZUVHoursParams& /*hours*/) {}

void ReadInformerSection(const TIniFileUTF8& /*ini*/, TZUVInformerCfgParams& /*informer*/) {}

void SetRecorderCfgDefaults(TZUVWriterCfgParams& recorder) {
  recorder = TZUVWriterCfgParams();
}

void ReadRecorderSection(const TIniFileUTF8& /*ini*/, TZUVWriterCfgParams& /*recorder*/) {}
