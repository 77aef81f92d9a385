// The texts of the log lines about external programs the engine starts.
#pragma once

#include <string>

// An argument as written into a log line: "" for an empty text, the text
// in double quotes when it holds a blank, else the text itself. The program
// itself always gets the argument unchanged.
std::u16string QuoteArgument(const std::u16string& text);
// The text of a failed start: Error of execiting "program": message.
std::u16string FormatExecError(const std::u16string& program, const std::u16string& message);
