/*
 * Formats the configuration record into the MC command and derives the ROM size from the EPROM
 * type.
 */
#include "device/deviceconfiguration.h"

#include <cstdio>

DeviceConfiguration::DeviceConfiguration()
    : typeCode('0'), resetCode('N'), resetTimeText("050"), buffersCode('D'), selftestCode('N')
{}

std::string DeviceConfiguration::configurationCommand() const
{
    // The defaults give "MC0N050DN00000\r\n", sixteen bytes; a resetTimeText of another length
    // changes the command's length.
    const char *format = "MC%c%c%s%c%c00000\r\n";
    const int length = std::snprintf(nullptr, 0, format, typeCode, resetCode, resetTimeText.c_str(),
                                     buffersCode, selftestCode);
    std::string command(static_cast<std::size_t>(length), '\0');
    std::snprintf(command.data(), command.size() + 1, format, typeCode, resetCode,
                  resetTimeText.c_str(), buffersCode, selftestCode);
    return command;
}

std::int32_t DeviceConfiguration::romSize() const
{
    if (typeCode < '0' || typeCode > '6') {
        return 0;
    }
    // Each type step doubles the size: '3' gives 0x2000 << 3, which is 64 KiB.
    return 0x2000 << (typeCode - '0');
}
