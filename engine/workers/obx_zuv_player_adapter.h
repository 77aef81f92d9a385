// The sound player behind the engine's player port: a TZUVSoundReader made
// over the engine's pool with the [System] and [Sounds] settings, whose
// events go to the callbacks record the engine filled (each only when set).
// The program's worker factory makes it; engine tests plug it into the
// rig's factory.
#pragma once

#include <memory>
#include <string>

#include "audio/player/obx_zuv_sound_reader.h"
#include "engine/obx_zuv_cli_mngr_ports.h"

class TZUVPlayerAdapter : public TZUVPlayerPort {
 public:
  // Starts the player's thread. OnLog gets the player's text as it is; the
  // engine adds its "ERROR: READER: " when it logs it.
  explicit TZUVPlayerAdapter(const TZUVPlayerContext& context,
                             TZUVSoundReaderSeams seams = TZUVSoundReaderSeams());
  // Ends and joins the player's thread.
  ~TZUVPlayerAdapter() override = default;

  bool IsSoundEnabled(TZUVServiceSound sound) const override;
  void PlayServiceSound(TZUVServiceSound sound, bool quiet) override;
  void StopSound() override;
  void QueueFile(const std::u16string& name) override;
  int32_t QueuedFileCount() const override;
  void PlayQueuedFiles() override;
  int32_t BlockCount() const override;
  int32_t TakeBlocks(void** blocks, int32_t max) override;
  void PauseFeed() override;
  void ResumeFeed() override;
  void SetConnectSoundFile(const std::u16string& file) override;
  void SetRogerSoundFile(const std::u16string& file) override;
  std::u16string SoundFilePath(TZUVServiceSound sound) const override;
  bool PopStartedExternalFile(std::u16string& name) override;
  void TerminateAndWake() override;
  bool Running() const override;
  bool Finished() const override;

  TZUVSoundReader& Player() { return *player_; }

 private:
  std::unique_ptr<TZUVSoundReader> player_;
};

// The factory's entry: a TZUVPlayerAdapter for the context.
std::unique_ptr<TZUVPlayerPort> MakePlayerAdapter(const TZUVPlayerContext& context);
