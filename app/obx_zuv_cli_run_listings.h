// The start-up listings that the main program writes before a long-running
// command: the effective configuration with the warnings of loading it
// (ShowConfiguration), and the check of the configured radio lines
// (CheckRadioConfiguration). The usage text is ShowUsage of
// app/obx_zuv_cli_usage. Each writer converts every line with the given
// converter (nullptr: the system charset), ends it with a line feed and
// flushes it; write errors are not reported (the console is the program's
// last resort). Main thread only.
#pragma once

#include "config/types/obx_zuv_setup_types.h"
#include "config/types/obx_zuv_types.h"

class TAnsiUnicodeConverter;
struct TTextFile;

// First each warning as "WARNING: " + text, without a stamp; the list is
// then emptied, so a second listing shows none. Then stamped lines
// ("YYYY-MM-DD hh:mm:ss.zzz: " + text, local time): when the dynamic
// password is used ([Manager] DynamicPasswordMode not NO) an empty
// ManagerAddress writes "Error: ZUVSystemManager address is empty" and a
// ManagerPort below 1 "Error: ZUVSystemManager port is invalid", and the
// result is false with nothing more written. Otherwise the auto response,
// the hook scripts and the NoSoundIdList file (when set; paths resolved
// against the base directory), the visible status, and the input and output
// audio settings as the audio side will use them (normalised; the rate
// conversion line only for a rate other than 8000; the gain-control and
// filter details only when enabled). True then.
bool ShowConfiguration(TTextFile& file, TAnsiUnicodeConverter* converter,
                       const TZUVSetupData& settings, TSetupWarningsArray& warnings);

// Builds every configured radio line (PTT, COS, LIGHT, CONNECT, the STATIC
// list) once on a private signaler and frees them, writing each failure
// without a stamp:
//   ERROR: PTT: {1}: <bind error>        (COS, LIGHT, CONNECT alike)
//   ERROR: PTT: {2}: <spec error>
//   ERROR: STATIC[n]: <bind error>       (n counts the non-blank items from 1)
//   ERROR: STATIC: {2}: <spec error>     (after the items met before it)
// No device is opened, written or closed: the lines are built, not used.
// True when every configured line was built.
bool CheckRadioConfiguration(TTextFile& file, TAnsiUnicodeConverter* converter,
                             const TZUVSetupData& settings);
