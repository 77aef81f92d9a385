/*
 * Connects the engine's player port to a sound reader that does the queueing, playing and block
 * delivery. Construction translates the callbacks record into the reader's events and builds the
 * reader with them; from then on the port calls go straight to that one reader and its answers
 * come back unchanged. The adapter keeps no playing state of its own, so ordering and locking rest
 * with the reader.
 */
#include "engine/workers/obx_zuv_player_adapter.h"

#include <utility>

namespace {

// The player's events from the engine's record; an empty callback stays
// empty, so the player knows it is not set.
TZUVSoundReaderEvents EventsOf(const TZUVPlayerCallbacks& c) {
  // Copied field by field because the two records are separate types: a callback added to the
  // engine's record reaches the reader only once it is also assigned here.
  TZUVSoundReaderEvents e;
  e.OnExternalFileStarted = c.OnExternalFileStarted;
  e.OnBlocksReady = c.OnBlocksReady;
  e.OnPlayFinished = c.OnPlayFinished;
  e.OnLog = c.OnLog;
  e.OnServiceSoundStarted = c.OnServiceSoundStarted;
  return e;
}

}  // namespace

// The events are complete before the reader exists, so its thread cannot run with a callback still
// unassigned. The seams are moved, as nothing here needs them afterwards.
TZUVPlayerAdapter::TZUVPlayerAdapter(const TZUVPlayerContext& context, TZUVSoundReaderSeams seams)
    : player_(std::make_unique<TZUVSoundReader>(context.Pool, context.Settings.System,
                                                context.Settings.Sounds,
                                                EventsOf(context.Callbacks), std::move(seams))) {}

bool TZUVPlayerAdapter::IsSoundEnabled(TZUVServiceSound sound) const {
  return player_->IsSoundEnabled(sound);
}

void TZUVPlayerAdapter::PlayServiceSound(TZUVServiceSound sound, bool quiet) {
  player_->PlayServiceSound(sound, quiet);
}

void TZUVPlayerAdapter::StopSound() {
  player_->StopSound();
}

void TZUVPlayerAdapter::QueueFile(const std::u16string& name) {
  player_->QueueFile(name);
}

int32_t TZUVPlayerAdapter::QueuedFileCount() const {
  return player_->QueuedFileCount();
}

void TZUVPlayerAdapter::PlayQueuedFiles() {
  player_->PlayQueuedFiles();
}

int32_t TZUVPlayerAdapter::BlockCount() const {
  return player_->BlockCount();
}

int32_t TZUVPlayerAdapter::TakeBlocks(void** blocks, int32_t max) {
  // The returned count is the reader's own, not adjusted against max here.
  return player_->TakeBlocks(blocks, max);
}

void TZUVPlayerAdapter::PauseFeed() {
  player_->PauseFeed();
}

void TZUVPlayerAdapter::ResumeFeed() {
  player_->ResumeFeed();
}

void TZUVPlayerAdapter::SetConnectSoundFile(const std::u16string& file) {
  player_->SetConnectSoundFile(file);
}

void TZUVPlayerAdapter::SetRogerSoundFile(const std::u16string& file) {
  player_->SetRogerSoundFile(file);
}

std::u16string TZUVPlayerAdapter::SoundFilePath(TZUVServiceSound sound) const {
  return player_->SoundFilePath(sound);
}

bool TZUVPlayerAdapter::PopStartedExternalFile(std::u16string& name) {
  return player_->PopStartedExternalFile(name);
}

void TZUVPlayerAdapter::TerminateAndWake() {
  player_->TerminateAndWake();
}

bool TZUVPlayerAdapter::Running() const {
  return player_->Running();
}

bool TZUVPlayerAdapter::Finished() const {
  return player_->Finished();
}

std::unique_ptr<TZUVPlayerPort> MakePlayerAdapter(const TZUVPlayerContext& context) {
  // Takes no seams, so a player made this way runs with the default-constructed ones.
  return std::make_unique<TZUVPlayerAdapter>(context);
}
