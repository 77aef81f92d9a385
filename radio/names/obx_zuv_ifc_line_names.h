// Unique display names for lists of devices and lines. Radio line lists and
// the audio device lists (which sit below radio/ in the link order) both
// number repeated names the same way, so the helpers live in this small lower
// library that needs only the foundation.
#pragma once

#include <string>
#include <vector>

// Returns the list with every repeated name numbered: the first of equal
// names gets " {1}", the next " {2}" ... Names that already carry a number
// ("A {3}") are left alone; a list without duplicates comes back unchanged.
// Same length and order as the input; comparison is exact (case-sensitive).
std::vector<std::u16string> MakeLineNamesUnique(const std::vector<std::u16string>& names);

// True when name is numbered: its first "{" is followed directly by digits
// whose value is 1 or more.
bool IsNumberedName(const std::u16string& name);

// Splits a numbered name "Base {7}" (the "}" directly after the digits ends
// the name) into its trimmed base and number. False, with base and number
// untouched, for any other name.
bool SplitNameSuffix(const std::u16string& name, std::u16string& base, int32_t& number);
