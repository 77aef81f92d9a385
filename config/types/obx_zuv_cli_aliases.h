// The command alias table: every accepted spelling of a command-line command
// word and the one-byte command code it stands for. The front end looks a
// word up here, then finds the command's description by the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One row: a lower-case ASCII alias and its command code (1 and up).
struct TZUVCommandAlias {
  std::u16string_view Alias;
  uint8_t Code;
};

// The table in lookup order. Several aliases share a code; one alias
// ("setparameter") stands twice with the same code, the second row unused.
extern const TZUVCommandAlias CommandAliases[];
extern const size_t CommandAliasCount;

// The code of a command word, 0 when it is unknown. The word's ASCII letters
// are lower-cased (other characters stay as they are), it is not trimmed,
// and the first row whose alias equals it whole gives the code.
uint8_t FindCommandCode(const std::u16string& word);
