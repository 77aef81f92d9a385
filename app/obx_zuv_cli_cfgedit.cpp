#include "app/obx_zuv_cli_cfgedit.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include "app/obx_zuv_cli_cmdline.h"
#include "app/obx_zuv_cli_daemon.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_file_lock.h"
#include "foundation/files/obx_file_mover.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

std::u16string ErrorTextOf(const std::exception& e) {
  return SystemToUnicode(e.what());
}

// The file the name leads to: an absolute path without links, so that the
// mover's rename lands on the file itself and never replaces a link.
std::string ResolveConfigFile(const std::u16string& config_file) {
  const std::string name = UnicodeToSystem(config_file);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(name.c_str(), nullptr), std::free);
  if (!real) RaiseFileError(errno != 0 ? errno : ENOENT, name);
  return real.get();
}

// Where the file is edited, as an absolute path without links: the file
// itself, or, when it is missing, its name in the resolved directory of the
// name (an edit killed at the wrong moment may have it aside in its work
// tree). Raises the file error when not even the directory exists.
std::string ConfigPlace(const std::u16string& config_file) {
  try {
    return ResolveConfigFile(config_file);
  } catch (const std::exception&) {
    const std::string name = UnicodeToSystem(config_file);
    std::unique_ptr<char, decltype(&std::free)> real(
        ::realpath(DirectoryOfPath(name).c_str(), nullptr), std::free);
    if (!real) throw;
    const std::string dir = real.get();
    return (dir == "/" ? dir : dir + "/") + name.substr(name.rfind('/') + 1);
  }
}

// Takes the lock of the file at place; raises when it cannot be had.
void LockConfig(TFileLock& lock, const std::string& place, const TZUVConfigLocking& locking) {
  const std::string lock_file = LockFileNameFor(place);
  const int32_t r = lock.Acquire(lock_file, locking.WaitMs, locking.GiveUp);
  switch (r) {
    case 0:
      return;
    case ETIMEDOUT:
      throw Exception(Format(
          "Configuration file \"%s\" is being changed by another process: its lock \"%s\" was "
          "not free within %u ms",
          place, lock_file, locking.WaitMs));
    case EINTR:
      throw Exception(
          Format("Waiting for the lock \"%s\" of configuration file \"%s\" was interrupted",
                 lock_file, place));
    default:
      throw Exception(Format("Locking configuration file \"%s\" (\"%s\"): %s", place, lock_file,
                             SysErrorText(r)));
  }
}

// Work directories of edits whose process was killed lie beside the
// configuration, each a full copy of it: removed (one line each) before the
// edit, under its lock, so that no other edit of the file is between the
// making of its work directory and the lock on it. Never raises.
void RemoveLeftoverEdits(const std::string& dir, const TZUVConfigLocking& locking) {
  try {
    for (const std::string& line : FileMoverLeftoverLines(FileMoverRemoveOwnerless(dir, "ZUV"))) {
      if (locking.OnLeftover) locking.OnLeftover(line);
    }
  } catch (...) {
    // The edit itself reports what is wrong with the file.
  }
}

// Under the file's lock: removes the leftovers of killed edits, copies the
// file into a mover's work directory, lets edit change the copy through
// TIniFileUTF8, saves it and commits it over the file. Set-up failures
// raise; failures of the edit, the save or the commit return 2.
int32_t EditTransaction(const std::u16string& config_file,
                        const std::function<void(TIniFileUTF8&)>& edit, std::u16string& error_text,
                        TFileObserver* observer, const TZUVConfigLocking& locking) {
  error_text.clear();
  const std::string place = ConfigPlace(config_file);
  // Held from before the file is read until the commit is done: the next
  // edit reads what this one wrote.
  TFileLock lock;
  try {
    LockConfig(lock, place, locking);
  } catch (const std::exception&) {
    // A missing file is the error to report, not what followed from it.
    ResolveConfigFile(config_file);
    throw;
  }
  RemoveLeftoverEdits(DirectoryOfPath(place), locking);
  const std::string file = ResolveConfigFile(config_file);
  const std::string dir = DirectoryOfPath(file);
  const std::string base = file.substr(file.rfind('/') + 1);

  TFileMover* mover = FileMoverCreate("ZUV", dir, kFileMoverDirMode, observer);
  int32_t code = 0;
  try {
    TFileMoverSyncro* syncro = FileMoverAddSyncro(mover, dir);
    const std::string copy = FileMoverAddMasterFile(syncro, base);
    CopyFileRaise(file, copy, observer);
    try {
      {
        TIniFileUTF8 ini(copy, true);
        try {
          edit(ini);
          ini.Save();
        } catch (...) {
          // The copy is thrown away: its destructor must not try again.
          ini.Modified = false;
          throw;
        }
      }
      FileMoverCommitAll(mover);
    } catch (const std::exception& e) {
      error_text = ErrorTextOf(e);
      code = 2;
    }
  } catch (...) {
    try {
      FileMoverFree(mover);
    } catch (...) {
      // The set-up error is the one to report.
    }
    throw;
  }
  // Committed, or rolled back by the failed step (whose error already says
  // when a backup could not be restored), or still prepared: freeing rolls
  // that back by removing the work directory.
  FileMoverFree(mover);
  return code;
}

// Reports a failed operation: "ERROR: " + its text when it has one.
int32_t ReportCode(int32_t code, const std::u16string& error_text, TTextFile& errors) {
  if (code != 0 && !error_text.empty()) {
    TextWriteLnFlush(errors, "ERROR: " + UnicodeToSystem(error_text));
  }
  return code;
}

// The locking of the commands: the wait ends early on a stop signal, and
// the clean-up's lines go to errors.
TZUVConfigLocking CommandLocking(TTextFile& errors, uint32_t lock_wait_ms) {
  TZUVConfigLocking locking;
  locking.WaitMs = lock_wait_ms;
  locking.GiveUp = [] { return StopSignalPending(); };
  locking.OnLeftover = [&errors](const std::string& line) { TextWriteLnFlush(errors, line); };
  return locking;
}

// Runs a changing operation; an exception leaving it is "Error: " and 3.
int32_t RunChange(const std::function<int32_t(std::u16string&)>& operation, TTextFile& errors) {
  try {
    std::u16string error_text;
    const int32_t code = operation(error_text);
    return ReportCode(code, error_text, errors);
  } catch (const std::exception& e) {
    TextWriteLnFlush(errors, std::string("Error: ") + e.what());
  } catch (...) {
    TextWriteLnFlush(errors, "Error: unknown error");
  }
  return 3;
}

}  // namespace

int32_t GetParameter(const std::u16string& config_file, const std::u16string& section,
                     const std::u16string& key, std::u16string& value) {
  value.clear();
  try {
    const TIniFileUTF8 ini(UnicodeToSystem(config_file), true);
    value = TrimU(ini.ReadString(section, key, u""));
    return 0;
  } catch (const std::exception& e) {
    value = ErrorTextOf(e);
  } catch (...) {
    value = u"unknown error";
  }
  return 2;
}

int32_t SetParameters(const std::u16string& config_file,
                      const std::vector<TZUVParameterValue>& values, std::u16string& error_text,
                      TFileObserver* observer, const TZUVConfigLocking& locking) {
  return EditTransaction(
      config_file,
      [&](TIniFileUTF8& ini) {
        for (const TZUVParameterValue& v : values) ini.WriteString(v.Section, v.Key, v.Value);
      },
      error_text, observer, locking);
}

int32_t SetParameter(const std::u16string& config_file, const std::u16string& section,
                     const std::u16string& key, const std::u16string& value,
                     std::u16string& error_text, TFileObserver* observer,
                     const TZUVConfigLocking& locking) {
  return SetParameters(config_file, {TZUVParameterValue{section, key, value}}, error_text, observer,
                       locking);
}

int32_t DeleteParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, std::u16string& error_text,
                        TFileObserver* observer, const TZUVConfigLocking& locking) {
  return EditTransaction(
      config_file,
      [&](TIniFileUTF8& ini) {
        // Rewritten also when there is nothing to delete.
        ini.Modified = true;
        ini.DeleteKey(section, key);
      },
      error_text, observer, locking);
}

int32_t CmdGetParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, TTextFile& output, TTextFile& errors,
                        TAnsiUnicodeConverter* converter) {
  std::u16string value;
  const int32_t code = GetParameter(config_file, section, key, value);
  if (code != 0) return ReportCode(code, value, errors);
  if (!value.empty()) {
    try {
      TextWriteLnFlush(
          output, converter != nullptr ? converter->UnicodeToAnsi(value) : UnicodeToSystem(value));
    } catch (const std::exception& e) {
      TextWriteLnFlush(errors, std::string("Error: ") + e.what());
      return 3;
    }
  }
  return 0;
}

int32_t CmdSetParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, const std::u16string& value, TTextFile& errors,
                        TFileObserver* observer, uint32_t lock_wait_ms) {
  const TZUVConfigLocking locking = CommandLocking(errors, lock_wait_ms);
  return RunChange(
      [&](std::u16string& error_text) {
        return SetParameter(config_file, section, key, value, error_text, observer, locking);
      },
      errors);
}

int32_t CmdClearParameter(const std::u16string& config_file, const std::u16string& section,
                          const std::u16string& key, TTextFile& errors, TFileObserver* observer,
                          uint32_t lock_wait_ms) {
  return CmdSetParameter(config_file, section, key, u"", errors, observer, lock_wait_ms);
}

int32_t CmdDelParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, TTextFile& errors, TFileObserver* observer,
                        uint32_t lock_wait_ms) {
  const TZUVConfigLocking locking = CommandLocking(errors, lock_wait_ms);
  return RunChange(
      [&](std::u16string& error_text) {
        return DeleteParameter(config_file, section, key, error_text, observer, locking);
      },
      errors);
}

int32_t CmdSetAuthPass(const std::u16string& config_file, const std::u16string& password,
                       TTextFile& errors, TFileObserver* observer, uint32_t lock_wait_ms) {
  return CmdSetParameter(config_file, u"Auth", u"Password", password, errors, observer,
                         lock_wait_ms);
}

int32_t CmdSetManager(const std::u16string& config_file, const std::u16string& address,
                      const std::u16string& port, TTextFile& errors, TFileObserver* observer,
                      uint32_t lock_wait_ms) {
  uint16_t port_number = 0;
  if (!ParsePort(port, port_number)) {
    return ReportCode(2, u"Invalid manager port: " + port, errors);
  }
  const TZUVConfigLocking locking = CommandLocking(errors, lock_wait_ms);
  return RunChange(
      [&](std::u16string& error_text) {
        return SetParameters(
            config_file,
            {TZUVParameterValue{u"Manager", u"ManagerAddress", address},
             TZUVParameterValue{u"Manager", u"ManagerPort", IntToStrU(port_number)}},
            error_text, observer, locking);
      },
      errors);
}

bool IsConfigEditCommand(uint8_t code) {
  switch (code) {
    case cmd_GetParameter:
    case cmd_SetParameter:
    case cmd_ClearParameter:
    case cmd_DelParameter:
    case cmd_SetAuthPass:
    case cmd_SetManager:
      return true;
    default:
      return false;
  }
}

int32_t RunConfigEditCommand(uint8_t code, const std::u16string (&words)[5],
                             const std::u16string& config_file, TTextFile& output,
                             TTextFile& errors, TAnsiUnicodeConverter* converter) {
  switch (code) {
    case cmd_GetParameter:
      return CmdGetParameter(config_file, words[1], words[2], output, errors, converter);
    case cmd_SetParameter:
      return CmdSetParameter(config_file, words[1], words[2], words[3], errors);
    case cmd_ClearParameter:
      return CmdClearParameter(config_file, words[1], words[2], errors);
    case cmd_DelParameter:
      return CmdDelParameter(config_file, words[1], words[2], errors);
    case cmd_SetAuthPass:
      return CmdSetAuthPass(config_file, words[1], errors);
    case cmd_SetManager:
      return CmdSetManager(config_file, words[1], words[2], errors);
    default:
      return -1;
  }
}
