// The real D2XX backend: the FT_* functions over Debian's libftdi1 (and libusb).
//
// - FT_CreateDeviceInfoList enumerates the FTDI devices with the default ids
//   (ftdi_usb_find_all with 0, 0) on a context of its own, reads each one's
//   serial number and description there, and keeps that list: FT_GetDeviceInfoDetail
//   and FT_Open take their index into the list of the last FT_CreateDeviceInfoList,
//   never into a new enumeration (libusb gives no stable order).
// - The strings are read on the list's own context, on which no device is ever
//   opened: ftdi_usb_get_strings on a context that has a device open would read
//   through that device. Serial and description come in one open of the device;
//   when that fails the serial is read alone, so that a device whose serial can't
//   be read (no access, blank EEPROM, no serial) fails only its own
//   FT_GetDeviceInfoDetail.
// - Every open handle has an ftdi context of its own, with module_detach_mode
//   AUTO_DETACH_REATACH_SIO_MODULE so that the kernel's serial driver gets the
//   device back on FT_Close. Handles still open when the process ends are closed
//   the same way (the tool never closes its own), and an FT_Open that fails
//   after libftdi took the device from its driver gives it back. A handle keeps
//   the list it came from alive, since its libusb device belongs to that list's
//   context.
// - FT_Write goes out in pieces of libftdi's write chunk size, so that a write
//   that fails part-way reports the pieces that did reach the chip. Once the
//   process is ending (d2xx::processEnding, or exit), a write stops at its next
//   piece and fails.
// - The exit close, and d2xx::closeEveryHandle, wait a bounded time for a
//   handle's I/O: the longest write time-out among the open handles (a piece
//   ends within it) and a second. A handle they can't lock by then is left as
//   it is (usbfs drops the claim), and the process ends.
// - The latency timer is set to 2 ms on open, so that FT_GetStatus, which drains
//   what the chip holds into the handle's buffer, returns within a few
//   milliseconds when nothing is waiting. FT_Read serves from that buffer first,
//   then drains once more and returns what it has (it never waits for the rest).
// - Handles are integer tokens, never dereferenced; null, unknown or closed ones
//   give a non-zero status. One lock guards the list and the handle table, and
//   one lock per handle serialises its I/O, so a long write on one thread does not
//   block enumeration on another.

#include "d2xx/d2xx.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// D2XX status numbers (only "0 is success" is part of our interface).
constexpr FT_STATUS statusInvalidHandle = 1;
constexpr FT_STATUS statusDeviceNotFound = 2;
constexpr FT_STATUS statusDeviceNotOpened = 3;
constexpr FT_STATUS statusIoError = 4;
constexpr FT_STATUS statusInsufficientResources = 5;
constexpr FT_STATUS statusInvalidParameter = 6;
constexpr FT_STATUS statusInvalidBaudRate = 7;

constexpr std::uint32_t flagOpened = 1;
constexpr std::size_t serialBufferSize = 16;      // D2XX serial-number field
constexpr std::size_t descriptionBufferSize = 64; // D2XX description field
constexpr int drainChunk = 4096;
constexpr int drainChunksAtMost = 16;
constexpr int readTimeoutMs = 50; // a safety net: the chip answers within its latency
constexpr unsigned char latencyMs = 2;
// How long the exit close waits for I/O under way beyond the longest write
// time-out: a write stops at its next piece, which ends within the time-out
// even when the simulator stalls (and in about 90 ms at 460800 baud otherwise).
constexpr std::chrono::seconds exitCloseMargin{1};

// Set once the process is ending: by d2xx::processEnding, which the signal
// thread calls, or by the exit close. Outside backend(), whose first use would
// take a lock.
std::atomic<bool> processIsEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free, "processEnding must not take a lock");

// Polls rather than std::timed_mutex, whose timed lock ThreadSanitizer can't see.
bool lockBefore(std::mutex &mutex, std::chrono::steady_clock::time_point deadline)
{
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The D2XX device type from the chip's bcdDevice.
std::uint32_t deviceType(std::uint16_t bcdDevice)
{
    switch (bcdDevice >> 8) {
    case 0x04:
        return 0; // FT232B / FT245B
    case 0x05:
        return 4; // FT2232C
    case 0x06:
        return 5; // FT232R / FT245R
    case 0x07:
        return 6; // FT2232H
    case 0x08:
        return 7; // FT4232H
    case 0x09:
        return 8; // FT232H
    case 0x10:
        return 9; // FT-X series
    default:
        return 3; // unknown
    }
}

struct Location
{
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    bool operator==(const Location &o) const { return bus == o.bus && address == o.address; }
};

Location locationOf(libusb_device *device)
{
    return {libusb_get_bus_number(device), libusb_get_device_address(device)};
}

struct DeviceList
{
    struct Entry
    {
        libusb_device *device = nullptr; // owned by `devices`
        Location location;
        bool serialRead = false;
        std::string serial;
        std::string description;
        std::uint32_t id = 0;
        std::uint32_t type = 3;
    };

    ftdi_context *context = nullptr; // enumeration and strings; no device is opened on it
    ftdi_device_list *devices = nullptr;
    std::vector<Entry> entries;

    DeviceList() = default;
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;
    ~DeviceList()
    {
        if (devices != nullptr) {
            ftdi_list_free(&devices);
        }
        if (context != nullptr) {
            ftdi_free(context);
        }
    }
};

struct Handle
{
    std::mutex io;
    ftdi_context *context = nullptr; // null once closed
    std::shared_ptr<DeviceList> list;
    Location location;
    std::chrono::milliseconds writeTimeout{0}; // libftdi's, for each piece
    std::deque<unsigned char> received;

    // Moves what the chip holds into `received`, without waiting for more.
    bool drain()
    {
        unsigned char chunk[drainChunk];
        for (int i = 0; i < drainChunksAtMost; ++i) {
            const int n = ftdi_read_data(context, chunk, drainChunk);
            if (n == LIBUSB_ERROR_TIMEOUT) {
                return true; // nothing came within the time-out
            }
            if (n < 0) {
                return false;
            }
            received.insert(received.end(), chunk, chunk + n);
            if (n < drainChunk) {
                return true;
            }
        }
        return true;
    }
};

using HandlePtr = std::shared_ptr<Handle>;

struct Backend
{
    std::mutex enumeration; // one FT_CreateDeviceInfoList at a time
    std::mutex opening;     // one FT_Open at a time
    std::mutex registry;    // guards `list`, `handles`, `nextHandle`
    std::shared_ptr<DeviceList> list;
    std::map<std::uintptr_t, HandlePtr> handles;
    std::uintptr_t nextHandle = 0x1000;

    bool isOpen(const Location &location)
    {
        return std::any_of(handles.begin(), handles.end(),
                           [&](const auto &h) { return h.second->location == location; });
    }
};

Backend &backend()
{
    // Never destroyed, so that calls made while the process ends stay safe.
    static Backend *b = new Backend;
    return *b;
}

std::shared_ptr<DeviceList> currentList()
{
    Backend &b = backend();
    std::lock_guard<std::mutex> lock(b.registry);
    return b.list;
}

HandlePtr findHandle(FT_HANDLE handle)
{
    if (handle == nullptr) {
        return nullptr;
    }
    Backend &b = backend();
    std::lock_guard<std::mutex> lock(b.registry);
    const auto it = b.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == b.handles.end() ? nullptr : it->second;
}

// The handle for one call, its I/O locked; empty when unknown or already closed.
class OpenHandle
{
public:
    explicit OpenHandle(HandlePtr handle) : handle(std::move(handle))
    {
        if (this->handle) {
            lock = std::unique_lock<std::mutex>(this->handle->io);
            if (this->handle->context == nullptr) {
                lock.unlock();
                this->handle.reset();
            }
        }
    }
    explicit operator bool() const { return static_cast<bool>(handle); }
    Handle *operator->() const { return handle.get(); }

private:
    HandlePtr handle;
    std::unique_lock<std::mutex> lock;
};

OpenHandle lockOpenHandle(FT_HANDLE handle)
{
    return OpenHandle(findHandle(handle));
}

void copyText(const std::string &text, char *buffer, std::size_t bufferSize)
{
    const std::size_t n = std::min(text.size(), bufferSize - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// ftdi_usb_get_strings opens the device on the context, reads and closes it
// again; make sure nothing stays open on the list's context whatever happens.
void closeStray(ftdi_context *context)
{
    if (context->usb_dev != nullptr) {
        ftdi_usb_close(context);
    }
}

void readStrings(ftdi_context *context, DeviceList::Entry &entry)
{
    char serial[64] = {};
    char description[64] = {};
    const int both = ftdi_usb_get_strings(context, entry.device, nullptr, 0, description,
                                          sizeof description, serial, sizeof serial);
    closeStray(context);
    if (both == 0) {
        entry.serialRead = true;
        entry.serial = serial;
        entry.description = description;
        return;
    }
    // libftdi stops at the first string it can't read: the serial alone may still come.
    std::memset(serial, 0, sizeof serial);
    if (ftdi_usb_get_strings(context, entry.device, nullptr, 0, nullptr, 0, serial,
                             sizeof serial) == 0) {
        entry.serialRead = true;
        entry.serial = serial;
    }
    closeStray(context);
}

// libftdi's open gives up after the claim (a refused reset or baud request) by
// closing the device without releasing it, which leaves the kernel's serial
// driver detached. Bind a driver again when none is.
void giveBackToKernelDriver(libusb_device *device, int interface)
{
    libusb_device_handle *usb = nullptr;
    if (libusb_open(device, &usb) != 0) {
        return;
    }
    if (libusb_kernel_driver_active(usb, interface) == 0) {
        libusb_attach_kernel_driver(usb, interface);
    }
    libusb_close(usb);
}

// Gives the device back to the kernel driver. Its status is not passed on: the
// handle is gone either way (after an unplug the release fails, as it may).
void closeContext(Handle &h)
{
    ftdi_usb_close(h.context);
    ftdi_free(h.context);
    h.context = nullptr;
    h.list.reset();
}

// The tool never closes its handle, and when the process ends usbfs drops the
// claim without re-binding the driver: /dev/ttyUSB* would stay gone until the
// device is plugged in again. Runs at exit and from d2xx::closeEveryHandle, maybe
// both at once: the handle's lock and its null context make one of them close it.
void closeOpenHandles()
{
    Backend &b = backend();
    processIsEnding = true;
    const auto start = std::chrono::steady_clock::now();
    if (!lockBefore(b.registry, start + exitCloseMargin)) {
        return;
    }
    std::vector<HandlePtr> open;
    std::chrono::milliseconds longestTimeout{0};
    for (const auto &h : b.handles) {
        open.push_back(h.second);
        longestTimeout = std::max(longestTimeout, h.second->writeTimeout);
    }
    b.registry.unlock();
    const auto deadline = start + longestTimeout + exitCloseMargin;
    for (const HandlePtr &h : open) {
        if (!lockBefore(h->io, deadline)) {
            continue; // left open: usbfs drops the claim when the process ends
        }
        if (h->context != nullptr) {
            closeContext(*h);
        }
        h->io.unlock();
    }
}

} // namespace

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(std::uint32_t *numDevices)
{
    Backend &b = backend();
    std::lock_guard<std::mutex> enumerationLock(b.enumeration);
    auto fresh = std::make_shared<DeviceList>();
    fresh->context = ftdi_new();
    if (fresh->context == nullptr) {
        return statusInsufficientResources; // libusb could not start: no USB at all
    }
    if (ftdi_usb_find_all(fresh->context, &fresh->devices, 0, 0) < 0) {
        return statusIoError;
    }
    for (ftdi_device_list *node = fresh->devices; node != nullptr; node = node->next) {
        DeviceList::Entry entry;
        entry.device = node->dev;
        entry.location = locationOf(node->dev);
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(node->dev, &descriptor) == 0) {
            entry.id = static_cast<std::uint32_t>(descriptor.idVendor) << 16 | descriptor.idProduct;
            entry.type = deviceType(descriptor.bcdDevice);
        }
        readStrings(fresh->context, entry);
        fresh->entries.push_back(std::move(entry));
    }
    const auto count = static_cast<std::uint32_t>(fresh->entries.size());
    {
        std::lock_guard<std::mutex> lock(b.registry);
        b.list = std::move(fresh); // handles opened from the old list keep it alive
    }
    if (numDevices != nullptr) {
        *numDevices = count;
    }
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t *flags, std::uint32_t *type,
                                 std::uint32_t *id, std::uint32_t *locId, char *serialNumber,
                                 char *description, FT_HANDLE *handle)
{
    Backend &b = backend();
    std::lock_guard<std::mutex> lock(b.registry);
    if (!b.list || index >= b.list->entries.size()) {
        return statusDeviceNotFound;
    }
    const DeviceList::Entry &entry = b.list->entries[index];
    if (!entry.serialRead) {
        return statusDeviceNotFound;
    }
    std::uintptr_t openHandle = 0;
    for (const auto &h : b.handles) {
        if (h.second->location == entry.location) {
            openHandle = h.first;
        }
    }
    if (flags != nullptr) {
        *flags = openHandle != 0 ? flagOpened : 0;
    }
    if (type != nullptr) {
        *type = entry.type;
    }
    if (id != nullptr) {
        *id = entry.id;
    }
    if (locId != nullptr) {
        *locId = static_cast<std::uint32_t>(entry.location.bus) << 8 | entry.location.address;
    }
    if (serialNumber != nullptr) {
        copyText(entry.serial, serialNumber, serialBufferSize);
    }
    if (description != nullptr) {
        copyText(entry.description, description, descriptionBufferSize);
    }
    if (handle != nullptr) {
        *handle = reinterpret_cast<FT_HANDLE>(openHandle);
    }
    return FT_OK;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE *handle)
{
    if (handle == nullptr) {
        return statusInvalidParameter; // an open nobody could close
    }
    Backend &b = backend();
    std::lock_guard<std::mutex> openingLock(b.opening);
    const std::shared_ptr<DeviceList> list = currentList();
    if (!list || deviceNumber < 0 ||
        static_cast<std::size_t>(deviceNumber) >= list->entries.size()) {
        return statusDeviceNotFound;
    }
    const DeviceList::Entry &entry = list->entries[static_cast<std::size_t>(deviceNumber)];
    {
        std::lock_guard<std::mutex> lock(b.registry);
        if (b.isOpen(entry.location)) {
            return statusDeviceNotOpened;
        }
    }
    auto h = std::make_shared<Handle>();
    h->context = ftdi_new();
    if (h->context == nullptr) {
        return statusInsufficientResources;
    }
    h->context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_usb_open_dev(h->context, entry.device) < 0) {
        const int interface = h->context->interface;
        ftdi_free(h->context);
        giveBackToKernelDriver(entry.device, interface);
        return statusDeviceNotOpened;
    }
    static const bool closedAtExit = std::atexit(closeOpenHandles) == 0;
    static_cast<void>(closedAtExit);
    ftdi_set_latency_timer(h->context, latencyMs); // only makes drains quicker
    h->context->usb_read_timeout = readTimeoutMs;
    h->writeTimeout = std::chrono::milliseconds(std::max(h->context->usb_write_timeout, 0));
    h->list = list;
    h->location = entry.location;
    std::lock_guard<std::mutex> lock(b.registry);
    const std::uintptr_t token = b.nextHandle;
    b.nextHandle += 0x10;
    b.handles[token] = h;
    *handle = reinterpret_cast<FT_HANDLE>(token);
    return FT_OK;
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baudRate)
{
    const OpenHandle h = lockOpenHandle(handle);
    if (!h) {
        return statusInvalidHandle;
    }
    if (baudRate == 0 || baudRate > INT_MAX) {
        return statusInvalidBaudRate;
    }
    const int r = ftdi_set_baudrate(h->context, static_cast<int>(baudRate));
    if (r == -1) {
        return statusInvalidBaudRate;
    }
    return r < 0 ? statusIoError : FT_OK;
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                    std::uint8_t stopBits, std::uint8_t parity)
{
    const OpenHandle h = lockOpenHandle(handle);
    if (!h) {
        return statusInvalidHandle;
    }
    ftdi_bits_type bits;
    switch (wordLength) {
    case 7:
        bits = BITS_7;
        break;
    case 8:
        bits = BITS_8;
        break;
    default:
        return statusInvalidParameter;
    }
    ftdi_stopbits_type stop;
    switch (stopBits) {
    case 0:
        stop = STOP_BIT_1;
        break;
    case 2:
        stop = STOP_BIT_2;
        break;
    default:
        return statusInvalidParameter;
    }
    ftdi_parity_type par;
    switch (parity) {
    case 0:
        par = NONE;
        break;
    case 1:
        par = ODD;
        break;
    case 2:
        par = EVEN;
        break;
    case 3:
        par = MARK;
        break;
    case 4:
        par = SPACE;
        break;
    default:
        return statusInvalidParameter;
    }
    return ftdi_set_line_property(h->context, bits, stop, par) < 0 ? statusIoError : FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE handle, const void *buffer, std::uint32_t bytesToWrite,
                   std::uint32_t *bytesWritten)
{
    const OpenHandle h = lockOpenHandle(handle);
    if (!h) {
        return statusInvalidHandle;
    }
    if (buffer == nullptr && bytesToWrite > 0) {
        return statusInvalidParameter;
    }
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    // ftdi_write_data reports no count when it fails, so each call is one chunk:
    // the count then says how many whole chunks reached the chip.
    const auto chunk = static_cast<std::uint32_t>(std::max(h->context->writebuffer_chunksize, 1u));
    std::uint32_t done = 0;
    FT_STATUS status = FT_OK;
    while (done < bytesToWrite) {
        if (processIsEnding) {
            status = statusIoError; // the rest would hold up the end of the process
            break;
        }
        const int piece = static_cast<int>(std::min(bytesToWrite - done, chunk));
        const int n = ftdi_write_data(h->context, bytes + done, piece);
        if (n <= 0) {
            status = statusIoError;
            break;
        }
        done += static_cast<std::uint32_t>(n);
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = done;
    }
    return status;
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, std::uint32_t *rxBytes, std::uint32_t *txBytes,
                       std::uint32_t *eventStatus)
{
    const OpenHandle h = lockOpenHandle(handle);
    if (!h) {
        return statusInvalidHandle;
    }
    if (!h->drain()) {
        return statusIoError;
    }
    if (rxBytes != nullptr) {
        *rxBytes = static_cast<std::uint32_t>(h->received.size());
    }
    if (txBytes != nullptr) {
        *txBytes = 0;
    }
    if (eventStatus != nullptr) {
        *eventStatus = 0;
    }
    return FT_OK;
}

FT_STATUS FT_Read(FT_HANDLE handle, void *buffer, std::uint32_t bytesToRead,
                  std::uint32_t *bytesReturned)
{
    const OpenHandle h = lockOpenHandle(handle);
    if (!h) {
        return statusInvalidHandle;
    }
    if (buffer == nullptr && bytesToRead > 0) {
        return statusInvalidParameter;
    }
    if (h->received.size() < bytesToRead && !h->drain() && h->received.empty()) {
        return statusIoError;
    }
    const std::size_t n = std::min<std::size_t>(bytesToRead, h->received.size());
    auto *out = static_cast<unsigned char *>(buffer);
    std::copy(h->received.begin(), h->received.begin() + static_cast<std::ptrdiff_t>(n), out);
    h->received.erase(h->received.begin(), h->received.begin() + static_cast<std::ptrdiff_t>(n));
    if (bytesReturned != nullptr) {
        *bytesReturned = static_cast<std::uint32_t>(n);
    }
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle)
{
    HandlePtr h;
    {
        Backend &b = backend();
        std::lock_guard<std::mutex> lock(b.registry);
        const auto it = b.handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (handle == nullptr || it == b.handles.end()) {
            return statusInvalidHandle;
        }
        h = it->second;
        b.handles.erase(it);
    }
    std::lock_guard<std::mutex> lock(h->io); // waits for I/O under way on another thread
    if (h->context != nullptr) {
        closeContext(*h);
    }
    return FT_OK;
}

} // extern "C"

void d2xx::processEnding()
{
    processIsEnding = true;
}

void d2xx::closeEveryHandle()
{
    closeOpenHandles();
}
