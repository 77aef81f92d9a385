#include "config/types/obx_zuv_types.h"

#include "foundation/charset/obx_ansi_unicode_converter.h"

EZUVHaltException::EZUVHaltException(int32_t exit_code, const std::u16string& message)
    : Exception(UnicodeToExceptionText(message)), exit_code_(exit_code) {}
