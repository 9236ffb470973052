/*
 * Builds the MD header, choosing the format so the KiB count fills four digits: 5 KiB gives
 * "MD0005", 600 gives "MD0600", and fewer than 1024 bytes give "MD0000".
 */
#include "device/devicecommands.h"

#include <cstdio>

std::string DeviceCommands::memorySize(std::int32_t byteCount)
{
    const int k = byteCount / 1024;
    const char *format = "MD000%i00000000\r\n";
    if (k > 99) {
        format = "MD0%i00000000\r\n";
    } else if (k >= 10) {
        format = "MD00%i00000000\r\n";
    }
    const int length = std::snprintf(nullptr, 0, format, k);
    std::string command(static_cast<std::size_t>(length), '\0');
    std::snprintf(command.data(), command.size() + 1, format, k);
    return command;
}
