#pragma once

// Control side of the emulated D2XX backend: the test double of the USB world.
// Tests attach devices, make calls fail, queue replies and read back what each
// device received. A device whose serial number starts with "DORVEX4" also
// models the simulator: it parses the 16-byte commands and keeps its RAM.
// All members are thread-safe.
//
// Behaviour of the FT_* functions over this bus (emulatedbus.cpp):
// - FT_CreateDeviceInfoList counts the attached devices; FT_GetDeviceInfoDetail
//   and FT_Open take an index into the attached list as it is at the call.
//   Details: serial truncated to 15 characters + NUL, description "dorVEX4" for
//   a simulator and "FT232R USB UART" otherwise, type 5 (FT232R), id 0x04036001,
//   flags bit 0 while open, the handle while open (else null).
// - FT_Open of a device that is already open fails; FT_Open with a null handle
//   output fails (it would open a device that nobody could close).
// - A handle is an integer token, never reused (not even across reset()). Null,
//   unknown and closed handles give a non-zero status. Once its device is
//   detached every call on the handle fails, except FT_Close, which still
//   succeeds, frees the handle and counts as a close.
// - FT_SetBaudRate refuses 0; FT_SetDataCharacteristics refuses a word length
//   other than 7 or 8, stop bits other than 0 or 2 and parity above 4. Refused
//   settings are not recorded.
// - FT_Read hands out exactly the count asked for. A real FT_Read would wait for
//   bytes that have not arrived, and the tool sets no time-out, so a count larger
//   than what is queued is refused: non-zero status, outputs and queue untouched.
// - An injected failure gives a non-zero status and leaves every output alone;
//   it is consumed before the arguments are looked at. Calls it lets pass first
//   (`after`) run normally.
// - Line timing: FT_Write holds for its time without the bus lock, and the bytes
//   are recorded (and parsed by the simulator) at the END of the hold, in one
//   piece. A device detached or a handle closed during the hold makes the write
//   fail and its bytes are not recorded.
// - After d2xx::processEnding every write fails without recording its bytes; a
//   write in its hold fails within a few milliseconds. reset() clears it.
//   d2xx::closeEveryHandle does the same and closes every open handle (each
//   counts as a close).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emulated {

enum class Call
{
    CreateDeviceInfoList,
    GetDeviceInfoDetail,
    Open,
    Write,
    GetStatus,
    Read
};

struct LineSettings
{
    std::uint32_t baudRate = 0; // 0 until FT_SetBaudRate
    std::uint8_t wordLength = 0;
    std::uint8_t stopBits = 0;
    std::uint8_t parity = 0;
    bool dataCharacteristicsSet = false;
};

constexpr std::size_t simulatorRamSize = 512 * 1024;
constexpr char identifyReply[] = "dorVEX4 v1.0\r\n"; // a simulator's answer to MI
constexpr double lineBytesPerSecond = 46080.0;       // 460800 baud, 8N1

class EmulatedBus
{
public:
    static EmulatedBus &instance();

    // Back to an empty bus: no devices, no failures, no timing, not ending.
    void reset();

    // Devices are listed in the order they were attached.
    void attach(const std::string &serialNumber);
    // Detaching keeps the device's record for inspection; its handle stops working.
    // With several attached devices of one name, it detaches the last attached one.
    // Attaching a name again makes a fresh record (new RAM, empty stream).
    void detach(const std::string &serialNumber);
    std::size_t deviceCount() const;

    // The next `times` calls of `call` fail, once the `after` calls before them
    // have run normally; times < 0 fails until cleared.
    void failCall(Call call, int times = 1, int after = 0);
    void clearFailures();

    // What the device with that serial number saw (the last attached one of that name).
    // An unknown name gives empty results (and queueReply/clearReceived do nothing).
    std::vector<std::uint8_t> received(const std::string &serialNumber) const;
    void clearReceived(const std::string &serialNumber);
    LineSettings lineSettings(const std::string &serialNumber) const;
    bool isOpen(const std::string &serialNumber) const;
    int openCount(const std::string &serialNumber) const;
    int closeCount(const std::string &serialNumber) const;

    // Reply bytes that FT_GetStatus reports and FT_Read hands out.
    void queueReply(const std::string &serialNumber, const std::vector<std::uint8_t> &bytes);
    std::size_t queuedReplyBytes(const std::string &serialNumber) const;

    // The simulator model (simulatormodel.h) of a device whose serial number
    // starts with "DORVEX4": it answers each MI with identifyReply and nothing
    // else. A device that is not a simulator has an empty ram(), counts nothing
    // and never answers.
    std::string lastConfiguration(const std::string &serialNumber) const;  // last MC, empty if none
    int identifyCount(const std::string &serialNumber) const;              // MI commands seen
    std::vector<std::uint8_t> ram(const std::string &serialNumber) const;  // 512 KiB, 0xFF at start
    std::size_t imageBytesReceived(const std::string &serialNumber) const; // behind the last MD

    // Each FT_Write is held for bytes / 46080 s times `scale`; 0 (the default) is instant.
    void setLineTiming(double scale);

    EmulatedBus(const EmulatedBus &) = delete;
    EmulatedBus &operator=(const EmulatedBus &) = delete;

private:
    EmulatedBus() = default;
};

} // namespace emulated
