// Feeds outside bytes to the settings loader as a configuration file: the
// first byte chooses the loader's flags (bit 0, an empty [Auth] charset
// allowed, is always set so that every section reader runs), the rest is
// the file. The loader must never crash, must free its INI file on every
// path (LeakSanitizer), and may fail only with the program's own
// exceptions; a failed load leaves the caller's record as it was. After a
// good load every value that is clamped while reading lies in its range,
// every port is -1 or 1..65535, every enumeration holds one of its values,
// both sample rates are rates of the card and an enabled time range holds
// valid times.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/settings/obx_zuv_setup_loader.h"
#include "config/types/obx_zuv_audio_settings.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// One scratch file per process, rewritten for every input.
struct ScratchFile {
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    name = std::string(tmp && *tmp ? tmp : "/tmp") + "/zuv_settings_fuzz_XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    Check(fd >= 0);
  }
  ~ScratchFile() {
    close(fd);
    unlink(name.c_str());
  }
  void Write(const uint8_t* data, size_t size) {
    Check(ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      Check(n > 0);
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
    Check(IsValidHhmm(r.Start) && IsValidHhmm(r.Stop));
  } else {
    Check(r.Start == 0 && r.Stop == 0);
  }
}

void CheckHpf(const THpfParams& h) {
  Check(In(h.Freq, 300, 500));
  Check(In(h.Order, 5, 40));
  Check(h.GainK >= 0.01f && h.GainK <= 100.0f);
}

void CheckLoaded(const TZUVSetupData& setup) {
  const TZUVCfgAudioParams& a = setup.Audio;
  Check(IsValidSampleRate(a.InSampleRate) && IsValidSampleRate(a.OutSampleRate));
  Check(In(a.InQuality, 0, 4) && In(a.OutQuality, 0, 4));
  Check(a.InMaxTime <= 3000);
  Check(In(a.InAgc.Enabled, -1, 1) && In(a.OutAgc.Enabled, -1, 1));
  CheckHpf(a.InHpf);
  CheckHpf(a.OutHpf);
  Check(In(a.InDtmfSilenceThreshold, 0, 32767));
  Check(In(a.InDtmfQualityThreshold, 5, 100));
  Check(In(a.InDtmfFactor, 1, 20));
  Check(In(a.InDeviceLatency, -1, 2000) && In(a.OutDeviceLatency, -1, 2000));
  Check(In(a.OutDelayConst, -1000, 1000));
  Check(a.OutGainK >= 0.001f && a.OutGainK <= 1.0f);
  Check(In(a.AudioDeadTimeout, 2, 10) && In(a.AudioDeadInterval, 10, 600));
  Check(In(a.AudioNotFoundGuardTime, 1000, 60000));
  if (a.GsmPassMode) {
    Check(a.InSampleRate == 8000 && a.OutSampleRate == 8000 && a.OutGainK == 1.0f);
    Check(a.InAgc.Enabled == 0 && a.OutAgc.Enabled == 0 && !a.InHpf.Enabled && !a.OutHpf.Enabled);
    Check(!a.InDtmfEnabled);
  }

  const TZUVCfgRadioParams& r = setup.Radio;
  Check(r.CTCSSWakeTime <= 1000);
  Check(In(r.SquelchSettlingTime, 1, 10000));
  Check(In(r.DtmfTimeout, 1, 60));
  Check(In(r.DtmfCommandReconnectInterval, 500, 300000));
  Check(In(r.SkipShortTime, 0, 5000) && r.SkipShortTime % 40 == 0);

  const TZUVInternetParams& i = setup.Internet;
  Check(Valid(i.ProxyType));
  Check(PortOrNone(i.ProxyPort));
  Check(i.RxDelay <= 200 && i.TxDelay <= 200);

  const TZUVServerWorkParams& w = setup.ServerWork;
  Check(In(w.ServerReconnectCount, 2, 10));
  Check(In(w.ServerReconnectInterval, 3000, 300000));
  Check(Valid(w.VisibleStatus) && Valid(w.BackupServerMode));
  Check(w.MainServerUseProxy <= 2 && w.BackupServerUseProxy <= 2 &&
        w.ForcedBackupServerUseProxy <= 2);
  Check(PortOrNone(w.ForcedBackupServerPort));
  Check(w.ProtoListFormat == fplf_NOLIST || w.ProtoListFormat == fplf_DIFF);
  if (w.ProtoListFormat == fplf_DIFF) Check(!w.ProtoSpeakerInfo);
  Check(w.ProtoSoundAck && w.ProtoUTF8 && w.ProtoTempMuteBlock && w.ProtoNetChangeInfo &&
        w.ProtoMoveClient && !w.ProtoExt2000 && !w.ProtoExt4000);
  Check(In(w.InvalidStaticPasswordGuardTime, 2, 120));
  Check(w.SessionMaxTime >= 0);
  Check(PortOrNone(setup.ServerConn.ServerPort));

  Check(In(setup.Manager.ManagerPort, 1, 65535));
  Check(Valid(setup.Manager.DynamicPasswordMode));
  const TZUVMessageParams& m = setup.Message;
  Check(In(m.LoopProtectionTime, 10, 86400));
  Check(In(m.LoopDetectionTime, 1, 120));
  Check(In(m.LoopDetectionCount, 2, 120));

  const TZUVSystemParameters& s = setup.System;
  Check(Valid(s.LogClientList) && Valid(s.ReopenLogSignal));
  Check(!s.CharsetName.empty());
  Check(setup.Hours.GuardTime >= -2);
  CheckRange(setup.Hours.TimeRange);
  CheckRange(setup.Informer.TimeRange);
  Check(Valid(setup.Informer.Mode));
  Check(In(setup.Informer.Enabled, -1, 1) && In(setup.Informer.SilenceEnabled, -1, 1) &&
        In(setup.Informer.ExtEnabled, -1, 1));
  const TZUVWriterCfgParams& rec = setup.Recorder;
  Check(Valid(rec.Direction) && Valid(rec.FileNameFormat) && Valid(rec.SubdirMode));
  Check(In(rec.MaxRecordTime, 60, 86400));
  if (setup.Sounds.SoundEnabled[csnd_Courtesy] &&
      setup.Sounds.SoundEnabled[csnd_CourtesyEmptyNet]) {
    Check(!setup.Sounds.SoundFileNames[csnd_CourtesyEmptyNet].empty() ||
          setup.Sounds.SoundFileNames[csnd_Courtesy].empty());
  }
  Check(!setup.Sounds.ConnectSoundCfgFileName.empty());

  const TZUVCommandParams& c = setup.Command;
  Check(c.CommandPort >= 1 && c.CommandPort <= 65535);
  Check(c.AmplitudePort >= 1 && c.AmplitudePort <= 65535);
  Check(c.CommandTimeout1 >= 1 && c.CommandTimeout1 <= 5);
  Check(c.CommandTimeout2 >= 1 && c.CommandTimeout2 <= 5);
  Check(c.CommandLogLevel >= 0);
  Check(setup.System.BaseDir == u"/prog");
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
    Check(setup.Command.CommandPort == 1);
    Check(setup.Auth.Callsign == u"unchanged");
    return 0;
  }
  CheckLoaded(setup);
  return 0;
}
