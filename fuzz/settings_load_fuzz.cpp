// Feeds outside bytes to the settings loader as a configuration file: the
// first byte chooses the loader's flags (bit 0, an empty [Auth] charset
// allowed, is always set so that every section reader runs), the rest is
// the file. The loader must never crash, must free its INI file on every
// path (LeakSanitizer), and may fail only with the program's own
// exceptions; a failed load leaves the caller's record as it was. After a
// good load every value that is clamped while reading lies in its range,
// every port is -1 or 1..65535, every enumeration holds one of its values,
// both sample rates are rates of the card, an enabled time range holds
// valid times and the hour guard time, whatever the file says, clamps into
// the engine's range.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/settings/obx_zuv_setup_loader.h"
#include "config/types/obx_zuv_audio_settings.h"
#include "config/types/obx_zuv_cli_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "fuzz/fuzz_check.h"

namespace {

// One scratch file per process, rewritten for every input.
struct ScratchFile {
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    name = std::string(tmp && *tmp ? tmp : "/tmp") + "/zuv_settings_fuzz_XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
  }
  ~ScratchFile() {
    close(fd);
    unlink(name.c_str());
  }
  void Write(const uint8_t* data, size_t size) {
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<size_t>(n);
    }
  }
  std::string name;
  int fd = -1;
};

bool In(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

bool PortOrNone(int32_t port) {
  return port == -1 || In(port, 1, 65535);
}

template <typename E>
bool Valid(E value) {
  return static_cast<int64_t>(value) < TZUVEnumCount<E>::Value;
}

void CheckRange(const TZUVTimeRange& r) {
  if (r.Enabled) {
    FUZZ_CHECK(IsValidHhmm(r.Start) && IsValidHhmm(r.Stop));
  } else {
    FUZZ_CHECK(r.Start == 0 && r.Stop == 0);
  }
}

void CheckHpf(const THpfParams& h) {
  FUZZ_CHECK(In(h.Freq, 300, 500));
  FUZZ_CHECK(In(h.Order, 5, 40));
  FUZZ_CHECK(h.GainK >= 0.01f && h.GainK <= 100.0f);
}

void CheckLoaded(const TZUVSetupData& setup) {
  const TZUVCfgAudioParams& a = setup.Audio;
  FUZZ_CHECK(IsValidSampleRate(a.InSampleRate) && IsValidSampleRate(a.OutSampleRate));
  FUZZ_CHECK(In(a.InQuality, 0, 4) && In(a.OutQuality, 0, 4));
  FUZZ_CHECK(a.InMaxTime <= 3000);
  FUZZ_CHECK(In(a.InAgc.Enabled, -1, 1) && In(a.OutAgc.Enabled, -1, 1));
  CheckHpf(a.InHpf);
  CheckHpf(a.OutHpf);
  FUZZ_CHECK(In(a.InDtmfSilenceThreshold, 0, 32767));
  FUZZ_CHECK(In(a.InDtmfQualityThreshold, 5, 100));
  FUZZ_CHECK(In(a.InDtmfFactor, 1, 20));
  FUZZ_CHECK(In(a.InDeviceLatency, -1, 2000) && In(a.OutDeviceLatency, -1, 2000));
  FUZZ_CHECK(In(a.OutDelayConst, -1000, 1000));
  FUZZ_CHECK(a.OutGainK >= 0.001f && a.OutGainK <= 1.0f);
  FUZZ_CHECK(In(a.AudioDeadTimeout, 2, 10) && In(a.AudioDeadInterval, 10, 600));
  FUZZ_CHECK(In(a.AudioNotFoundGuardTime, 1000, 60000));
  if (a.GsmPassMode) {
    FUZZ_CHECK(a.InSampleRate == 8000 && a.OutSampleRate == 8000 && a.OutGainK == 1.0f);
    FUZZ_CHECK(a.InAgc.Enabled == 0 && a.OutAgc.Enabled == 0 && !a.InHpf.Enabled &&
               !a.OutHpf.Enabled);
    FUZZ_CHECK(!a.InDtmfEnabled);
  }

  const TZUVCfgRadioParams& r = setup.Radio;
  FUZZ_CHECK(r.CTCSSWakeTime <= 1000);
  FUZZ_CHECK(In(r.SquelchSettlingTime, 1, 10000));
  FUZZ_CHECK(In(r.DtmfTimeout, 1, 60));
  FUZZ_CHECK(In(r.DtmfCommandReconnectInterval, 500, 300000));
  FUZZ_CHECK(In(r.SkipShortTime, 0, 5000) && r.SkipShortTime % 40 == 0);

  const TZUVInternetParams& i = setup.Internet;
  FUZZ_CHECK(Valid(i.ProxyType));
  FUZZ_CHECK(PortOrNone(i.ProxyPort));
  FUZZ_CHECK(i.RxDelay <= 200 && i.TxDelay <= 200);

  const TZUVServerWorkParams& w = setup.ServerWork;
  FUZZ_CHECK(In(w.ServerReconnectCount, 2, 10));
  FUZZ_CHECK(In(w.ServerReconnectInterval, 3000, 300000));
  FUZZ_CHECK(Valid(w.VisibleStatus) && Valid(w.BackupServerMode));
  FUZZ_CHECK(w.MainServerUseProxy <= 2 && w.BackupServerUseProxy <= 2 &&
             w.ForcedBackupServerUseProxy <= 2);
  FUZZ_CHECK(PortOrNone(w.ForcedBackupServerPort));
  FUZZ_CHECK(w.ProtoListFormat == fplf_NOLIST || w.ProtoListFormat == fplf_DIFF);
  if (w.ProtoListFormat == fplf_DIFF) FUZZ_CHECK(!w.ProtoSpeakerInfo);
  FUZZ_CHECK(w.ProtoSoundAck && w.ProtoUTF8 && w.ProtoTempMuteBlock && w.ProtoNetChangeInfo &&
             w.ProtoMoveClient && !w.ProtoExt2000 && !w.ProtoExt4000);
  FUZZ_CHECK(In(w.InvalidStaticPasswordGuardTime, 2, 120));
  FUZZ_CHECK(w.SessionMaxTime >= 0);
  FUZZ_CHECK(PortOrNone(setup.ServerConn.ServerPort));

  FUZZ_CHECK(In(setup.Manager.ManagerPort, 1, 65535));
  FUZZ_CHECK(Valid(setup.Manager.DynamicPasswordMode));
  const TZUVMessageParams& m = setup.Message;
  FUZZ_CHECK(In(m.LoopProtectionTime, 10, 86400));
  FUZZ_CHECK(In(m.LoopDetectionTime, 1, 120));
  FUZZ_CHECK(In(m.LoopDetectionCount, 2, 120));

  const TZUVSystemParameters& s = setup.System;
  FUZZ_CHECK(Valid(s.LogClientList) && Valid(s.ReopenLogSignal));
  FUZZ_CHECK(!s.CharsetName.empty());
  // The file's own number is kept, negative ones too; the engine's clamp
  // turns every negative one into its default.
  FUZZ_CHECK(In(ClampHoursGuardTime(setup.Hours.GuardTime), 60, 300));
  CheckRange(setup.Hours.TimeRange);
  CheckRange(setup.Informer.TimeRange);
  FUZZ_CHECK(Valid(setup.Informer.Mode));
  FUZZ_CHECK(In(setup.Informer.Enabled, -1, 1) && In(setup.Informer.SilenceEnabled, -1, 1) &&
             In(setup.Informer.ExtEnabled, -1, 1));
  const TZUVWriterCfgParams& rec = setup.Recorder;
  FUZZ_CHECK(Valid(rec.Direction) && Valid(rec.FileNameFormat) && Valid(rec.SubdirMode));
  FUZZ_CHECK(In(rec.MaxRecordTime, 60, 86400));
  if (setup.Sounds.SoundEnabled[csnd_Courtesy] &&
      setup.Sounds.SoundEnabled[csnd_CourtesyEmptyNet]) {
    FUZZ_CHECK(!setup.Sounds.SoundFileNames[csnd_CourtesyEmptyNet].empty() ||
               setup.Sounds.SoundFileNames[csnd_Courtesy].empty());
  }
  FUZZ_CHECK(!setup.Sounds.ConnectSoundCfgFileName.empty());

  const TZUVCommandParams& c = setup.Command;
  FUZZ_CHECK(c.CommandPort >= 1 && c.CommandPort <= 65535);
  FUZZ_CHECK(c.AmplitudePort >= 1 && c.AmplitudePort <= 65535);
  FUZZ_CHECK(c.CommandTimeout1 >= 1 && c.CommandTimeout1 <= 5);
  FUZZ_CHECK(c.CommandTimeout2 >= 1 && c.CommandTimeout2 <= 5);
  FUZZ_CHECK(c.CommandLogLevel >= 0);
  FUZZ_CHECK(setup.System.BaseDir == u"/prog");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFile file;
  const uint32_t flags = (size > 0 ? data[0] & 7u : 0u) | ZUV_LOAD_ALLOW_EMPTY_CHARSET;
  if (size > 0) {
    ++data;
    --size;
  }
  file.Write(data, size);

  TZUVSetupData setup;
  setup.Command.CommandPort = 1;  // no load sets a port of 1 without the file saying so
  setup.Auth.Callsign = u"unchanged";
  TSetupWarningsArray warnings;
  try {
    LoadConfig(SystemToUnicode(file.name), setup, u"/cur", u"/prog", 0, flags, warnings);
  } catch (const Exception&) {
    FUZZ_CHECK(setup.Command.CommandPort == 1);
    FUZZ_CHECK(setup.Auth.Callsign == u"unchanged");
    return 0;
  }
  CheckLoaded(setup);
  return 0;
}
