// The client commands of the front end (mute, list, dpid, ...): each sends
// one request to the running daemon over the command channel, reports a
// failure as the command's caption, ": " and a text, prints the lines of a
// counted answer where the command shows them, and ends with the answer's
// exit code. The main program calls it from its first dispatch after it has
// prepared the command's text words; main thread only.
#pragma once

#include <cstdint>

#include "app/obx_zuv_cli_cmdline.h"
#include "config/types/obx_zuv_setup_types.h"

class TAnsiUnicodeConverter;
struct TTextFile;

// True for the codes of the client commands (the rows with flag bit 30).
bool IsChannelClientCommand(uint8_t code);

// Runs the client command code with the words and time of options and the
// [Command] settings (list: the [System] LogClientListDelimiter as its
// separator). Failures and printed lines go to output through converter.
// Returns the exit status: 0, the answer's exit code, 16 when the daemon
// could not be reached, 17 when the client list could not be printed; 3
// for a code that is not a client command.
int32_t RunChannelClientCommand(uint8_t code, const TZUVCLICommandLineOptions& options,
                                const TZUVSetupData& setup, TTextFile& output,
                                TAnsiUnicodeConverter& converter);
