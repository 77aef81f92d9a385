#include "foundation/base/obx_exception.h"

Exception::Exception(std::string message)
    : message_(std::make_shared<const std::string>(std::move(message))) {}
