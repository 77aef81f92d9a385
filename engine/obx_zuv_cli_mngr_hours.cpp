// Hour announcements and the informer: which slot of the day the local time
// is in, when an hour file and when an informer file plays, and which
// informer file is next.
//
// The schedule reads the local date and time through the seam
// TZUVManagerSeams::LocalNow (default Now()), less the lead (HourLeadMs).
// A slot is announced only by a pass that sees it at most 0.2 s after its
// start; so that a pass is there in time, every pass asks the loop's wait
// to end at the next slot start. A slot is known by its day and its number
// in the day, so a period of a whole day announces every day.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/checksums/obx_crc.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int32_t kMinutesPerDay = 1440;
// How late a pass may see a slot's start and still announce it.
constexpr int32_t kHourWindowMs = 200;
// Random informer picks before the next file in sequence is taken instead
// (only names with equal CRCs could need more).
constexpr int32_t kInformerRandomTries = 64;

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::u16string TwoDigits(int32_t v) {
  return ZeroPadIntToStrU(v, 2);
}

// A directory setting: trimmed, def when empty, against base, without a
// trailing '/'.
std::u16string DirSetting(const std::u16string& value, const std::u16string& def,
                          const std::u16string& base) {
  std::u16string dir = ResolveFileSetting(value, def, base);
  while (dir.size() > 1 && dir.back() == u'/') dir.pop_back();
  return dir;
}

}  // namespace

// ==== The slot ===============================================================

int32_t TZUVManager::HourLeadMs() const {
  int32_t lead = core_->Settings.Hours.Correction;
  if (RadioActive()) {
    lead -= static_cast<int32_t>(ctcss_wake_ms_);
  }
  return lead;
}

TZUVManager::THourTime TZUVManager::HourTimeNow() const {
  const TDateTime local = seams_.LocalNow ? seams_.LocalNow() : Now();
  const int64_t ms = std::llround(local * static_cast<double>(kMsPerDay)) - HourLeadMs();
  THourTime t;
  t.Day = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  t.MsOfDay = static_cast<int32_t>(ms - t.Day * kMsPerDay);
  t.Hour = t.MsOfDay / 3600000;
  t.Minute = (t.MsOfDay / 60000) % 60;
  return t;
}

void TZUVManager::StoreCurrentHourSlot() {
  if (!core_->Settings.Hours.Enabled) return;
  const THourTime t = HourTimeNow();
  last_hour_slot_ = t.Day * kMinutesPerDay + (t.MsOfDay / 60000) / hour_period_min_;
}

void TZUVManager::InitAnnouncements(uint32_t now) {
  last_informer_tick_ = now;
  last_traffic_tick_ = now;
  StoreCurrentHourSlot();
}

// ==== The schedule ===========================================================

void TZUVManager::ScheduleAnnouncements(uint32_t now) {
  if ((LinkFlags() & kLinkFlagNoAnnounce) != 0) return;
  const TZUVHoursParams& hours = core_->Settings.Hours;
  const bool informer = informer_.Enabled || informer_.SilenceEnabled;
  if (!hours.Enabled && !informer) return;
  const THourTime t = HourTimeNow();
  bool hour_near = false;
  if (hours.Enabled) {
    const int32_t period_ms = hour_period_min_ * 60000;
    const int32_t slot = (t.MsOfDay / 60000) / hour_period_min_;
    const int32_t slot_start_ms = slot * period_ms;
    // The next pass comes no later than the next slot's start.
    const int32_t next_ms =
        std::min<int32_t>(slot_start_ms + period_ms, static_cast<int32_t>(kMsPerDay));
    NoteDue(now + static_cast<uint32_t>(std::max(1, next_ms - t.MsOfDay)));
    if (IsTimeInRange(t.Hour, t.Minute, hours.TimeRange)) {
      const int64_t key = t.Day * kMinutesPerDay + slot;
      const int32_t late_ms = t.MsOfDay - slot_start_ms;
      if (key != last_hour_slot_) {
        last_hour_slot_ = key;
        if (late_ms <= kHourWindowMs) {
          hour_slot_start_ = slot * hour_period_min_;
          last_informer_tick_ = now;
          last_traffic_tick_ = now;
          const std::u16string name =
              TwoDigits(hour_slot_start_ / 60) + u"_" +
              (hours.Debug ? std::u16string(u"00") : TwoDigits(hour_slot_start_ % 60));
          AnnounceHour(name);
          return;
        }
      }
      hour_near = static_cast<int64_t>(late_ms) >
                  static_cast<int64_t>(hour_period_s_ - hour_pre_time_s_) * 1000;
    }
  }
  if (!informer || !IsTimeInRange(t.Hour, t.Minute, informer_.TimeRange)) return;
  const bool due =
      (informer_.Enabled &&
       TicksElapsed(last_informer_tick_, now) >= static_cast<uint32_t>(informer_.Interval)) ||
      (informer_.SilenceEnabled &&
       TicksElapsed(last_traffic_tick_, now) >= static_cast<uint32_t>(informer_.SilenceInterval));
  if (!due) return;
  last_informer_tick_ = now;
  last_traffic_tick_ = now;
  if (!hour_near) StartInformer();
}

// ==== The announcements ======================================================

void TZUVManager::AnnounceHour(const std::u16string& name) {
  const TZUVSoundMode mode = SoundMode();
  if (mode != msm_Normal && mode != msm_Service && mode != msm_RadioEOT && mode != msm_Annon &&
      mode != msm_AnnonExt) {
    return;
  }
  if ((LinkFlags() & kLinkFlagNoAnnounce) != 0) return;
  const TZUVSetupData& s = core_->Settings;
  // What plays stops, with the script of its sequence; it is replaced
  // without an end of its own.
  CancelScriptJob();
  player_->StopSound();
  if (audio_) audio_->ClearQueue();
  player_started_ = false;
  player_finished_ = false;
  SetSoundMode(msm_Normal);
  if (s.Hours.ExtEnabled) {
    StartScriptJob(msm_Hour, s.Hours.ExtScript, s.Hours.ExtTempDir, u"HOURS", name);
  }
  player_->QueueFile(DirSetting(s.Hours.Dir, u"hours", program_dir_) + u"/" + name + u".wav");
  StartQueuedFiles(msm_Hour);
}

void TZUVManager::StartInformer() {
  if (SoundMode() != msm_Normal || (LinkFlags() & kLinkFlagNoAnnounce) != 0) return;
  const std::u16string dir = DirSetting(informer_.Dir, u"informer", program_dir_);
  std::vector<std::string> listed;
  ListDirFiles(UnicodeToSystem(dir), "*", 0, listed);
  // Regular files only, in byte order of their names.
  std::vector<std::u16string> names;
  for (const std::string& path : listed) {
    if (!IsRegularFile(path)) continue;
    const size_t slash = path.rfind('/');
    names.push_back(SystemToUnicode(slash == std::string::npos ? path : path.substr(slash + 1)));
  }
  if (names.empty()) return;
  std::sort(names.begin(), names.end());
  const int32_t count = static_cast<int32_t>(names.size());
  int32_t pick = 0;
  if (count == 1) {
    pick = 0;
  } else {
    const auto crc = [&names](int32_t i) { return Crc32U(0, names[static_cast<size_t>(i)]); };
    bool picked = false;
    if (count > 3 && informer_.Mode == infm_Random) {
      std::uniform_int_distribution<int32_t> any(0, count - 1);
      for (int32_t i = 0; i < kInformerRandomTries && !picked; ++i) {
        pick = any(informer_random_);
        picked = crc(pick) != informer_crc_;
      }
    }
    if (!picked) {
      pick = informer_index_ + 1 >= count || informer_index_ < 0 ? 0 : informer_index_ + 1;
      // The file that played last (a list that changed) is passed over.
      if (crc(pick) == informer_crc_) pick = pick + 1 >= count ? 0 : pick + 1;
    }
  }
  informer_index_ = pick;
  informer_crc_ = Crc32U(0, names[static_cast<size_t>(pick)]);
  if (informer_.ExtEnabled) {
    StartScriptJob(msm_Annon, informer_.ExtScript, informer_.ExtTempDir, u"INFORMER",
                   std::u16string());
  }
  player_->QueueFile(dir + u"/" + names[static_cast<size_t>(pick)]);
  StartQueuedFiles(msm_Annon);
}

std::u16string TZUVManager::ScriptFileDir(TZUVSoundMode mode) const {
  const TZUVSetupData& s = core_->Settings;
  switch (mode) {
    case msm_Hour:
      return DirSetting(s.Hours.ExtDir, u"hours", program_dir_);
    case msm_Annon:
      return DirSetting(informer_.ExtDir, u"informer", program_dir_);
    default: {
      // The connect sounds: their own directory, else the player's sounds
      // directory, resolved as the player resolves it.
      std::u16string dir = TrimU(s.Sounds.ConnectSoundExtDir);
      if (dir.empty()) dir = TrimU(s.Sounds.SoundsDir);
      return DirSetting(dir, u"sounds", s.System.BaseDir);
    }
  }
}
