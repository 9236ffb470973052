#pragma once

// The small part of the FTDI D2XX interface that the tool uses. Backends
// (real USB through libftdi1, or the emulated bus of the tests) provide these
// functions; which one an executable gets is decided when it is linked.

#include <cstdint>

extern "C" {

using FT_HANDLE = void *;
using FT_STATUS = std::uint32_t; // 0 is success
constexpr FT_STATUS FT_OK = 0;

FT_STATUS FT_CreateDeviceInfoList(std::uint32_t *numDevices);
FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t *flags, std::uint32_t *type,
                                 std::uint32_t *id, std::uint32_t *locId, char *serialNumber,
                                 char *description, FT_HANDLE *handle);
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE *handle);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baudRate);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                    std::uint8_t stopBits, std::uint8_t parity);
FT_STATUS FT_Write(FT_HANDLE handle, const void *buffer, std::uint32_t bytesToWrite,
                   std::uint32_t *bytesWritten);
FT_STATUS FT_GetStatus(FT_HANDLE handle, std::uint32_t *rxBytes, std::uint32_t *txBytes,
                       std::uint32_t *eventStatus);
FT_STATUS FT_Read(FT_HANDLE handle, void *buffer, std::uint32_t bytesToRead,
                  std::uint32_t *bytesReturned);
FT_STATUS FT_Close(FT_HANDLE handle);
}

namespace d2xx {
// Not a D2XX call: the process is ending. A write under way stops at its next
// piece and later writes fail, so that the end does not wait for the rest of
// an image. Safe to call from a signal handler: it takes no lock.
void processEnding();
// Not a D2XX call: gives back every device still open, as the end of the
// process does, for an end that runs no exit handlers; writes then end as after
// processEnding(). Safe on any thread, also while other threads are inside FT_*
// calls or the exit close runs: it waits a bounded time for I/O under way (with
// libftdi, the write time-out and a second) and leaves a handle still busy then
// open. It takes locks, so not in a signal handler.
void closeEveryHandle();
} // namespace d2xx
