#pragma once

#include <cstdint>
#include <string>

// The fixed 16-byte commands that are not built from the configuration record.
namespace DeviceCommands {

inline const std::string identify = "MI000000000000\r\n";

// The MD header announcing `byteCount` bytes of image data (size in whole KiB).
std::string memorySize(std::int32_t byteCount);

} // namespace DeviceCommands
