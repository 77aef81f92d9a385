/*
 * Turns loaded settings into text lines for the operator and tries out the configured radio lines.
 * Output from both public functions leaves through WriteLine, which converts and flushes it;
 * WriteStamped puts the current time in front first. ShowConfiguration runs rates, factors, levels
 * and filter values through the Norm helpers before formatting them, and stops early only on an
 * unusable manager address or port. CheckRadioConfiguration works on a signaler of its own and
 * carries on past failures, so one call reports them together. The two functions share no state,
 * and neither needs the other to run first.
 */
#include "app/obx_zuv_cli_run_listings.h"

#include <charconv>
#include <exception>
#include <string>

#include "config/types/obx_zuv_audio_settings.h"
#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_datetime.h"
#include "radio/ifc/obx_zuv_ifc_types.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"

namespace {

void WriteLine(TTextFile& file, TAnsiUnicodeConverter* converter, const std::u16string& text) {
  TextWriteLnFlush(file,
                   converter != nullptr ? converter->UnicodeToAnsi(text) : UnicodeToSystem(text));
}

// The time is read anew for each line, so the lines of one listing can carry different stamps.
void WriteStamped(TTextFile& file, TAnsiUnicodeConverter* converter, const std::u16string& text) {
  WriteLine(file, converter, DateTimeToTextU(Now()) + u": " + text);
}

// Widens char by char without decoding, so the input must be plain 7-bit text. The callers pass
// only formatted numbers.
std::u16string Ascii(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// The decimal a user wrote for a single-precision setting ("12.3"), as a
// double: formatting the float itself would show its binary tail
// (12.3000001907349).
double AsWritten(float value) {
  // The shortest text of a float is far below 32 characters, and to_chars adds no terminator,
  // which is why the end pointer is handed on to from_chars.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  // Starts as the plainly widened float, which stays the result if to_chars fails. Otherwise 12.3f
  // becomes the text "12.3", which is then parsed as the double nearest to 12.3.
  double out = value;
  if (ec == std::errc()) std::from_chars(buf, end, out);
  return out;
}

// A gain as general float text, the shortest that reads back as the same
// float ("1", "0.5", "100").
std::u16string FormatGainText(float value) {
  // Without a format argument to_chars picks the shorter of fixed and scientific notation: 100
  // stays "100", but 100000 comes out as "1e+05".
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  if (ec != std::errc()) return Ascii(Format("%g", value));
  return Ascii(std::string(buf, end));
}

void WriteAgcLines(TTextFile& file, TAnsiUnicodeConverter* converter, const std::u16string& prefix,
                   const TAgcParams& agc) {
  // The stored value is normalised first, and that same result decides both the yes/no text and
  // whether the detail lines follow.
  const bool enabled = NormAgcEnabled(agc.Enabled);
  WriteStamped(file, converter, prefix + u" audio AGC enabled: " + BoolToYesNoU(enabled));
  if (!enabled) return;
  WriteStamped(file, converter,
               prefix + u" audio AGC level (%): " + IntToStrU(NormAgcLevel(agc.Level)));
  WriteStamped(file, converter,
               prefix + u" audio AGC max gain (dB): " +
                   Ascii(Format("%g", AsWritten(NormAgcMaxGain(agc.MaxGain)))));
}

void WriteHpfLines(TTextFile& file, TAnsiUnicodeConverter* converter, const std::u16string& prefix,
                   const THpfParams& hpf) {
  WriteStamped(file, converter, prefix + u" audio HPF enabled: " + BoolToYesNoU(hpf.Enabled));
  // A disabled filter gets just the line above, so its cutoff, order and gain are not shown even
  // when they are set.
  if (!hpf.Enabled) return;
  WriteStamped(file, converter,
               prefix + u" audio HPF cutoff frequency(Hz): " + IntToStrU(NormHpfFreq(hpf.Freq)));
  WriteStamped(file, converter,
               prefix + u" audio HPF order: " + IntToStrU(NormHpfOrder(hpf.Order)));
  WriteStamped(file, converter,
               prefix + u" audio HPF gain: " + FormatGainText(NormHpfGainK(hpf.GainK)));
}

std::u16string QualityText(int32_t quality) {
  return std::u16string(ZUVAudioConvertQualityName(quality));
}

std::u16string DeviceText(const std::u16string& name) {
  // The marker is stripped before the blank test, so a name that is blank only after stripping is
  // quoted too.
  return QuoteIfBlank(StripValueMarker(name));
}

}  // namespace

bool ShowConfiguration(TTextFile& file, TAnsiUnicodeConverter* converter,
                       const TZUVSetupData& settings, TSetupWarningsArray& warnings) {
  // Warnings go out before the manager check, so they are shown even when that check ends the
  // listing with false.
  for (const std::u16string& warning : warnings) WriteLine(file, converter, u"WARNING: " + warning);
  warnings.clear();

  const TZUVManagerParams& manager = settings.Manager;
  // The manager settings matter here only when a dynamic password is used. The address is tested
  // first, so with both values bad only the address error appears.
  if (manager.DynamicPasswordMode != dpm_NO) {
    if (manager.ManagerAddress.empty()) {
      WriteStamped(file, converter, u"Error: ZUVSystemManager address is empty");
      return false;
    }
    if (manager.ManagerPort < 1) {
      WriteStamped(file, converter, u"Error: ZUVSystemManager port is invalid");
      return false;
    }
  }

  const std::u16string& base = settings.System.BaseDir;
  // Optional settings get a line only when they are set; an empty one leaves no trace in the
  // listing.
  if (!settings.Message.PrivateAutoResponse.empty()) {
    WriteStamped(
        file, converter,
        u"Private messages auto response: \"" + settings.Message.PrivateAutoResponse + u"\"");
  }
  if (!settings.Message.MessageHookScript.empty()) {
    WriteStamped(
        file, converter,
        u"Messages hook script: " + ResolveRelativePath(settings.Message.MessageHookScript, base));
  }
  if (!settings.ServerConn.RxTxHookScript.empty()) {
    WriteStamped(
        file, converter,
        u"RX/TX hook script: " + ResolveRelativePath(settings.ServerConn.RxTxHookScript, base));
  }
  if (!settings.Radio.IdNoSoundListFileName.empty()) {
    WriteStamped(
        file, converter,
        u"NoSoundIdList file: " + ResolveRelativePath(settings.Radio.IdNoSoundListFileName, base));
  }
  WriteStamped(file, converter,
               u"Visible status: " +
                   std::u16string(ZUVVisibleStatusName(settings.ServerWork.VisibleStatus)));

  const TZUVCfgAudioParams& audio = settings.Audio;
  // Kept as text because it appears twice, in the rate line and in the conversion line.
  const std::u16string inRate = Int64ToStrU(NormSampleRate(audio.InSampleRate));
  WriteStamped(file, converter, u"Input audio device name: " + DeviceText(audio.InDevice));
  WriteStamped(file, converter, u"Input audio sample rate (Hz): " + inRate);
  // The normalised rate is compared, not the configured one, so the line agrees with the rate
  // shown above it. For a normalised rate of 48000 it reads "(48000->8000)".
  if (NormSampleRate(audio.InSampleRate) != 8000) {
    WriteStamped(file, converter,
                 u"Input audio sample rate conversion (" + inRate + u"->8000) quality: " +
                     QualityText(audio.InQuality));
  }
  WriteStamped(file, converter,
               u"Input audio factor: " + IntToStrU(NormAudioFactor(audio.InFactor)));
  // The exact comparison works because 1.0 has an exact float form. Any other value is listed, and
  // as configured, without normalising.
  if (audio.InGainK != 1.0f) {
    WriteStamped(file, converter,
                 u"Input audio gain K: " + Ascii(Format("%f", AsWritten(audio.InGainK))));
  }
  // Zero and negative times are left out, judged on the configured value; the clamp applies only
  // to what is printed.
  if (audio.InPreCapturedTime > 0) {
    WriteStamped(file, converter,
                 u"Input audio precaptured time (ms): " +
                     IntToStrU(ClampPreCapturedTime(audio.InPreCapturedTime)));
  }
  WriteAgcLines(file, converter, u"Input", audio.InAgc);
  WriteHpfLines(file, converter, u"Input", audio.InHpf);
  WriteStamped(file, converter,
               u"Input DTMF decoder enabled: " + BoolToYesNoU(audio.InDtmfEnabled));

  const std::u16string outRate = Int64ToStrU(NormSampleRate(audio.OutSampleRate));
  WriteStamped(file, converter, u"Output audio device name: " + DeviceText(audio.OutDevice));
  WriteStamped(file, converter, u"Output audio sample rate (Hz): " + outRate);
  // Same rule as for the input, with the arrow turned round: output audio goes from 8000 to the
  // device rate.
  if (NormSampleRate(audio.OutSampleRate) != 8000) {
    WriteStamped(file, converter,
                 u"Output audio sample rate conversion (8000->" + outRate + u") quality: " +
                     QualityText(audio.OutQuality));
  }
  WriteStamped(file, converter,
               u"Output audio factor: " + IntToStrU(NormAudioFactor(audio.OutFactor)));
  WriteAgcLines(file, converter, u"Output", audio.OutAgc);
  WriteHpfLines(file, converter, u"Output", audio.OutHpf);
  return true;
}

bool CheckRadioConfiguration(TTextFile& file, TAnsiUnicodeConverter* converter,
                             const TZUVSetupData& settings) {
  // Only ever goes from true to false, so a later line that builds cannot hide an earlier failure.
  bool ok = true;
  // No callbacks and no owner: nothing here opens a device, and the lines
  // and interfaces are freed unopened when the signaler goes.
  TZUVSignaler signaler;
  // Spec is a reference into the settings, so no text is copied. The order of the rows is the
  // order in which errors are listed.
  const struct {
    TZUVIfcSignalType Signal;
    const std::u16string& Spec;
  } singles[] = {
      {ist_PTT, settings.Radio.PTT},
      {ist_COS, settings.Radio.COS},
      {ist_LIGHT, settings.Radio.LIGHT},
      {ist_CONNECT, settings.Radio.CONNECT},
  };
  for (const auto& single : singles) {
    if (single.Spec.empty()) continue;
    const std::u16string name(ZUVIfcSignalName(single.Signal));
    // The try block sits inside the loop so that a spec that raises does not keep the remaining
    // signals from being checked.
    try {
      std::u16string error;
      if (!signaler.SetSignalLine(nullptr, single.Signal, single.Spec, error)) {
        WriteLine(file, converter, u"ERROR: " + name + u": {1}: " + error);
        ok = false;
      }
    } catch (const std::exception& e) {
      WriteLine(file, converter, u"ERROR: " + name + u": {2}: " + SystemToUnicode(e.what()));
      ok = false;
    }
  }
  if (!settings.Radio.STATIC.empty()) {
    TZUVIfcErrorList errors;
    std::u16string raised;
    bool hasRaised = false;
    // The exception text is held back rather than written at once, so that the item errors already
    // collected in the list come out first.
    try {
      signaler.AddStaticLines(nullptr, settings.Radio.STATIC, errors);
    } catch (const std::exception& e) {
      raised = SystemToUnicode(e.what());
      hasRaised = true;
    }
    // The items met before a spec error are reported too: their lines were
    // built or refused all the same.
    for (size_t i = 0; i < errors.size(); ++i) {
      // An entry without text is an item that did not fail. It still counts towards the number, so
      // a failure at index 1 is shown as STATIC[2].
      if (errors[i].ErrorText.empty()) continue;
      WriteLine(file, converter,
                u"ERROR: STATIC[" + IntToStrU(static_cast<int32_t>(i + 1)) + u"]: " +
                    errors[i].ErrorText);
      ok = false;
    }
    if (hasRaised) {
      WriteLine(file, converter, u"ERROR: STATIC: {2}: " + raised);
      ok = false;
    }
  }
  signaler.FreeLines();
  return ok;
}
