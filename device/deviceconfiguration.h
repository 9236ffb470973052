#pragma once

#include <cstdint>
#include <string>

// The simulator settings that the configuration command carries. A plain value
// holder: setters store what they get, callers keep the values in their sets.
class DeviceConfiguration
{
public:
    DeviceConfiguration();

    char type() const { return typeCode; }
    char reset() const { return resetCode; }
    std::string resetTime() const { return resetTimeText; }
    char buffers() const { return buffersCode; }
    char selftest() const { return selftestCode; }

    void setType(char value) { typeCode = value; }
    void setReset(char value) { resetCode = value; }
    void setResetTime(const std::string &value) { resetTimeText = value; }
    void setBuffers(char value) { buffersCode = value; }
    void setSelftest(char value) { selftestCode = value; }

    // The MC command of the current values, 16 bytes ending in CR LF.
    std::string configurationCommand() const;
    // ROM size in bytes of the current EPROM type: 8 KiB for '0' up to 512 KiB for '6'.
    std::int32_t romSize() const;

private:
    char typeCode;
    char resetCode;
    std::string resetTimeText;
    char buffersCode;
    char selftestCode;
};
