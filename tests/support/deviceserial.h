#pragma once

// The serial number of a device in the D2XX layer's last list, for tests of
// either backend.

#include "d2xx/d2xx.h"

#include <cstring>
#include <string>

namespace deviceserial {

// What FT_GetDeviceInfoDetail gives for device `index`, or "<unreadable>" when
// it fails. The buffer starts full, so a serial left unterminated shows.
inline std::string serialOf(std::uint32_t index)
{
    char serial[16];
    std::memset(serial, 'x', sizeof serial);
    if (FT_GetDeviceInfoDetail(index, nullptr, nullptr, nullptr, nullptr, serial, nullptr,
                               nullptr) != FT_OK) {
        return "<unreadable>";
    }
    return std::string(serial, strnlen(serial, sizeof serial));
}

} // namespace deviceserial
