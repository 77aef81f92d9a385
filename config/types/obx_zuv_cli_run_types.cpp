/*
 * Converts a UTF-16 failure message before the base class stores it.
 */
#include "config/types/obx_zuv_cli_run_types.h"

#include "foundation/charset/obx_ansi_unicode_converter.h"

EZUVRunError::EZUVRunError(const std::u16string& message)
    : Exception(UnicodeToExceptionText(message)) {}
