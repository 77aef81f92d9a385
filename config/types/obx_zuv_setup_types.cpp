/*
 * Resets settings sub-records to their initial values, converts the informer settings to the
 * engine's form and turns file settings into normalised paths. A reset assigns a freshly built
 * record, so the member initialisers stay the one source of the defaults. The file-setting
 * functions trim the value, put the default in place of an empty one and hand the result to
 * ResolveRelativePath. The functions share no state; results go back by return value or through
 * the reference argument.
 */
#include "config/types/obx_zuv_setup_types.h"

#include <string_view>
#include <vector>

#include "foundation/text/obx_strutils.h"

void SetAudioCfgDefaults(TZUVCfgAudioParams& audio) {
  audio = TZUVCfgAudioParams();
}

void SetAgcDefaults(TAgcParams& agc) {
  agc = TAgcParams();
}

void SetHpfDefaults(THpfParams& hpf) {
  hpf = THpfParams();
}

void SetInformerCfgDefaults(TZUVInformerCfgParams& informer) {
  informer = TZUVInformerCfgParams();
}

void SetRecorderCfgDefaults(TZUVWriterCfgParams& recorder) {
  recorder = TZUVWriterCfgParams();
}

void InformerCfgToWork(const TZUVInformerCfgParams& cfg, TZUVInformerWorkParams& work) {
  // Every field of work is overwritten, so nothing the caller left in it survives.
  work.Enabled = CfgIntToBool(cfg.Enabled);
  work.Interval = ClampInformerInterval(cfg.Interval);
  work.Dir = TrimU(cfg.Dir);
  work.Mode = cfg.Mode;
  work.SilenceEnabled = CfgIntToBool(cfg.SilenceEnabled);
  work.SilenceInterval = ClampInformerSilenceInterval(cfg.SilenceInterval);
  work.SilenceTime = ClampInformerSilenceTime(cfg.SilenceTime);
  work.ExtEnabled = CfgIntToBool(cfg.ExtEnabled);
  work.ExtScript = TrimU(cfg.ExtScript);
  work.ExtDir = TrimU(cfg.ExtDir);
  work.ExtTempDir = TrimU(cfg.ExtTempDir);
  work.TimeRange = CopyTimeRange(cfg.TimeRange);
}

void AddSetupWarning(TSetupWarningsArray& warnings, const std::u16string& text) {
  warnings.push_back(text);
}

std::u16string ResolveRelativePath(const std::u16string& path, const std::u16string& base_dir) {
  if (!path.empty() && path[0] == u'/') return path;
  std::u16string joined = base_dir;
  // The empty test must come first, since back() on an empty string is undefined. An empty base
  // becomes "/", which makes the result absolute.
  if (joined.empty() || joined.back() != u'/') joined += u'/';
  joined += path;

  const bool absolute = joined[0] == u'/';
  const bool trailing_slash = joined.back() == u'/';
  // Components kept so far; a ".." of a relative path that has nothing left
  // to remove stays, since it still leads out of the base.
  std::vector<std::u16string_view> parts;
  // The kept parts are views into joined, so joined must not change until out is built.
  const std::u16string_view all(joined);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(u'/', pos);
    if (end == std::u16string_view::npos) end = all.size();
    const std::u16string_view part = all.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // Base "/etc/zuv" and path "../log/./a" join to "/etc/zuv/../log/./a"; ".." removes "zuv"
      // and "." is skipped, which gives "/etc/log/a".
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }

  // Base "a" with path ".." leaves no component; "." names that directory, where an empty text
  // would name none.
  if (parts.empty() && !absolute) return std::u16string(1, u'.');
  std::u16string out;
  out.reserve(joined.size());
  if (absolute) out += u'/';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += u'/';
    out += parts[i];
  }
  // With no components left the '/' written above already ends the path, and a second one would
  // give "//".
  if (trailing_slash && !parts.empty()) out += u'/';
  return out;
}

std::u16string ResolveFileSetting(const std::u16string& value, const std::u16string& def,
                                  const std::u16string& base_dir) {
  std::u16string v = TrimU(value);
  if (v.empty()) v = def;
  return ResolveRelativePath(v, base_dir);
}

std::u16string ResolveFileSettingIn(const std::u16string& value, const std::u16string& def,
                                    const std::u16string& bare_dir,
                                    const std::u16string& base_dir) {
  std::u16string v = TrimU(value);
  if (v.empty()) v = def;
  // Tested after the default is put in, so a bare default name goes to bare_dir too.
  if (v.find(u'/') == std::u16string::npos) return ResolveRelativePath(v, bare_dir);
  return ResolveRelativePath(v, base_dir);
}

std::u16string DefaultLogFileName(const TZUVSystemParameters& system) {
  return ResolveFileSetting(system.LogFile, u"zuvclient.log", system.BaseDir);
}

std::u16string DefaultPidFileName(const TZUVSystemParameters& system) {
  return ResolveFileSettingIn(system.PidFile, u"zuvclient.pid", u"/var/run/", system.BaseDir);
}
