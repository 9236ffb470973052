// The emulated D2XX backend: the FT_* functions over an in-process bus of
// emulated FTDI devices, some of which model the dorVEX4 simulator.
//
// All state lives in one object guarded by one mutex. Handles are integers
// cast to pointers; they are looked up in a table and never dereferenced, and
// they are never reused (not even across reset()), so a stale handle of an
// earlier test stays unknown.

#include "d2xx/emulatedbus.h"

#include "d2xx/d2xx.h"
#include "d2xx/simulatormodel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace emulated {
namespace {

// D2XX status numbers (only "0 is success" is part of our interface).
constexpr FT_STATUS statusInvalidHandle = 1;
constexpr FT_STATUS statusDeviceNotFound = 2;
constexpr FT_STATUS statusDeviceNotOpened = 3;
constexpr FT_STATUS statusIoError = 4;
constexpr FT_STATUS statusInvalidParameter = 6;
constexpr FT_STATUS statusInvalidBaudRate = 7;
// Every injected failure returns this status, whatever call it hits.
constexpr FT_STATUS statusOtherError = 18;

// Set in the flags of FT_GetDeviceInfoDetail while the device has an open handle.
constexpr std::uint32_t flagOpened = 1;
constexpr std::uint32_t typeFt232R = 5;
// Reported as the ID of every device, simulators and plain adapters alike.
constexpr std::uint32_t ftdiVendorProduct = 0x04036001;
constexpr std::size_t serialBufferSize = 16;      // D2XX serial-number field
constexpr std::size_t descriptionBufferSize = 64; // D2XX description field

// A serial number that begins with these seven characters makes the device a simulator:
// "DORVEX40417" does, while "DORVEX" and a lower-case "dorvex4" do not, since the compare is exact
// and case-sensitive.
constexpr char simulatorPrefix[] = "DORVEX4";

// One attached device as the bus keeps it; a record outlives its detach, so tests can still read
// what it received.
struct Device
{
    Device(std::string serialNumber, std::uint32_t location)
        : serial(std::move(serialNumber)),
          simulator(serial.compare(0, sizeof simulatorPrefix - 1, simulatorPrefix) == 0),
          locationId(location)
    {
        if (simulator) {
            model = std::make_unique<SimulatorModel>();
            // A simulator's model is given the reply it sends after an identify; other devices
            // have no model and only record what is written.
            model->setReplyAfterIdentify(
                std::vector<std::uint8_t>(identifyReply, identifyReply + sizeof identifyReply - 1));
        }
    }

    const std::string serial;
    const bool simulator;
    const std::uint32_t locationId;
    bool attached = true;
    // Open, Close and closeEveryHandle set this and the State::handles entry together, so
    // FT_GetDeviceInfoDetail can report the open flag without a search.
    std::uintptr_t handle = 0; // 0: not open
    // Counted per record, so a serial attached again starts at zero.
    int opens = 0;
    int closes = 0;
    // Every byte written to the device, in order, model or not; clearReceived empties it.
    std::vector<std::uint8_t> stream;
    LineSettings line;
    // Bytes FT_Read hands out from the front: what the model answers and what queueReply adds, in
    // the order they came.
    std::deque<std::uint8_t> replies;
    std::unique_ptr<SimulatorModel> model; // only behind a simulator's serial number

    // Called only at the end of a write, under the lock; the model appends its answers straight to
    // replies, where FT_GetStatus and FT_Read see them.
    void receive(const std::uint8_t *data, std::size_t size)
    {
        stream.insert(stream.end(), data, data + size);
        if (model) {
            model->receive(data, size, replies);
        }
    }
};

using DevicePtr = std::shared_ptr<Device>;

struct State
{
    std::mutex mutex;
    std::vector<DevicePtr> devices; // every record, in attach order, detached ones too
    // Open handle tokens to their device; FT_Close erases an entry, so closing the same handle
    // twice gives statusInvalidHandle.
    std::map<std::uintptr_t, DevicePtr> handles;
    // Each open takes the next token and moves it on by 0x10: 0x1000, 0x1010, 0x1020 and so on.
    std::uintptr_t nextHandle = 0x1000; // never reset: old handles stay unknown
    struct Failure
    {
        int after = 0; // calls that still pass first
        int times = 0; // then fail; < 0 until cleared
    };
    // At most one plan per kind of call; a plan that has run out stays with times 0 and injects
    // nothing.
    std::map<Call, Failure> failures;
    // Scales each write's hold; 0 delivers writes at once.
    double lineTiming = 0.0;
    // Each attach takes the next location, so two records of the same serial differ in location.
    std::uint32_t nextLocation = 0x1001;

    // A fresh list in attach order; its positions are the device numbers of FT_Open and the
    // indexes of FT_GetDeviceInfoDetail, so they shift when an earlier device is detached.
    std::vector<DevicePtr> attached() const
    {
        std::vector<DevicePtr> list;
        for (const auto &d : devices) {
            if (d->attached) {
                list.push_back(d);
            }
        }
        return list;
    }

    // The record of that name that was attached last (detached or not).
    DevicePtr find(const std::string &serial) const
    {
        // Walks from the back so that a serial attached again shadows its older, detached record.
        for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
            if ((*it)->serial == serial) {
                return *it;
            }
        }
        return nullptr;
    }

    // Consumes one injected failure of `call`, if any.
    bool injectedFailure(Call call)
    {
        // Worked example: failCall(Write, 2, 1) lets the first write pass, fails the second and
        // third, and passes every write after that; with times -1 every call after the passes
        // fails until cleared.
        auto it = failures.find(call);
        if (it == failures.end() || it->second.times == 0) {
            return false;
        }
        if (it->second.after > 0) {
            --it->second.after;
            return false;
        }
        if (it->second.times > 0) {
            --it->second.times;
        }
        return true;
    }

    // The device of an open handle, or a non-zero status.
    FT_STATUS lookup(FT_HANDLE handle, DevicePtr &device) const
    {
        const auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
        // The handle is checked before the device, so a detached device's handle gives
        // statusIoError rather than statusInvalidHandle; only FT_Close still accepts it.
        if (handle == nullptr || it == handles.end()) {
            return statusInvalidHandle;
        }
        if (!it->second->attached) {
            return statusIoError;
        }
        device = it->second;
        return FT_OK;
    }
};

// Set by d2xx::processEnding, which the signal thread calls, and by
// d2xx::closeEveryHandle: outside State and its lock, so the held write looks
// at it in short steps.
std::atomic<bool> processIsEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free, "processEnding must not take a lock");
// How often a held write looks at processIsEnding, so an ending process waits about this long at
// most for a hold to stop.
constexpr std::chrono::milliseconds holdStep{5};

State &state()
{
    // Never destroyed, so that calls made while the process ends stay safe.
    static State *s = new State;
    return *s;
}

void copyText(const std::string &text, char *buffer, std::size_t bufferSize)
{
    // Truncates to leave room for the terminator, which is always written: a 20-character serial
    // in the 16-byte field keeps its first 15 characters.
    const std::size_t n = std::min(text.size(), bufferSize - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

} // namespace

EmulatedBus &EmulatedBus::instance()
{
    static EmulatedBus bus;
    return bus;
}

// Clears the ending flag too, so writes work again after an earlier closeEveryHandle; a write
// still in its hold then finds its handle gone and fails with statusInvalidHandle.
void EmulatedBus::reset()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.clear();
    s.handles.clear();
    s.failures.clear();
    s.lineTiming = 0.0;
    s.nextLocation = 0x1001;
    processIsEnding = false;
}

void EmulatedBus::attach(const std::string &serialNumber)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A new record each time, even for a serial already known; the older one stays in the list.
    s.devices.push_back(std::make_shared<Device>(serialNumber, s.nextLocation++));
}

void EmulatedBus::detach(const std::string &serialNumber)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the newest still-attached record of that serial is detached, one per call, and an
    // unknown serial changes nothing; an open handle stays in the table.
    for (auto it = s.devices.rbegin(); it != s.devices.rend(); ++it) {
        if ((*it)->serial == serialNumber && (*it)->attached) {
            (*it)->attached = false;
            return;
        }
    }
}

std::size_t EmulatedBus::deviceCount() const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.attached().size();
}

void EmulatedBus::failCall(Call call, int times, int after)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (times == 0) {
        s.failures.erase(call);
    } else {
        // A negative after counts as 0, and any negative times becomes -1, which injectedFailure
        // never counts down, so the call fails until cleared.
        s.failures[call] = {std::max(after, 0), times < 0 ? -1 : times};
    }
}

void EmulatedBus::clearFailures()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
}

// Reads the newest record of that serial, detached or not; an unknown serial gives an empty
// result, as in the queries below.
std::vector<std::uint8_t> EmulatedBus::received(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    return d ? d->stream : std::vector<std::uint8_t>();
}

void EmulatedBus::clearReceived(const std::string &serialNumber)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const DevicePtr d = s.find(serialNumber)) {
        d->stream.clear();
    }
}

LineSettings EmulatedBus::lineSettings(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    return d ? d->line : LineSettings();
}

bool EmulatedBus::isOpen(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    return d && d->handle != 0;
}

int EmulatedBus::openCount(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    return d ? d->opens : 0;
}

int EmulatedBus::closeCount(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    return d ? d->closes : 0;
}

void EmulatedBus::queueReply(const std::string &serialNumber,
                             const std::vector<std::uint8_t> &bytes)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const DevicePtr d = s.find(serialNumber)) {
        // Appended behind any answer the model has queued, and FT_Read takes them in that order.
        d->replies.insert(d->replies.end(), bytes.begin(), bytes.end());
    }
}

std::size_t EmulatedBus::queuedReplyBytes(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    return d ? d->replies.size() : 0;
}

std::string EmulatedBus::lastConfiguration(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    // Plain adapters have no model, so these model queries give an empty or zero result for them.
    return d && d->model ? d->model->lastConfiguration() : std::string();
}

int EmulatedBus::identifyCount(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    return d && d->model ? d->model->identifyCount() : 0;
}

std::vector<std::uint8_t> EmulatedBus::ram(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    return d && d->model ? d->model->ram() : std::vector<std::uint8_t>();
}

std::size_t EmulatedBus::imageBytesReceived(const std::string &serialNumber) const
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DevicePtr d = s.find(serialNumber);
    return d && d->model ? d->model->imageBytesReceived() : 0;
}

void EmulatedBus::setLineTiming(double scale)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Anything not above zero, NaN included, turns the hold off.
    s.lineTiming = scale > 0.0 ? scale : 0.0;
}

} // namespace emulated

using emulated::Call;
using emulated::DevicePtr;
using emulated::state;
using emulated::State;

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(std::uint32_t *numDevices)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Injected failures are consumed before any argument is checked, so a call with a bad handle
    // still uses one up.
    if (s.injectedFailure(Call::CreateDeviceInfoList)) {
        return emulated::statusOtherError;
    }
    if (numDevices != nullptr) {
        *numDevices = static_cast<std::uint32_t>(s.attached().size());
    }
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t *flags, std::uint32_t *type,
                                 std::uint32_t *id, std::uint32_t *locId, char *serialNumber,
                                 char *description, FT_HANDLE *handle)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.injectedFailure(Call::GetDeviceInfoDetail)) {
        return emulated::statusOtherError;
    }
    const std::vector<DevicePtr> list = s.attached();
    if (index >= list.size()) {
        return emulated::statusDeviceNotFound;
    }
    const DevicePtr &d = list[index];
    if (flags != nullptr) {
        *flags = d->handle != 0 ? emulated::flagOpened : 0;
    }
    if (type != nullptr) {
        *type = emulated::typeFt232R;
    }
    if (id != nullptr) {
        *id = emulated::ftdiVendorProduct;
    }
    if (locId != nullptr) {
        *locId = d->locationId;
    }
    if (serialNumber != nullptr) {
        emulated::copyText(d->serial, serialNumber, emulated::serialBufferSize);
    }
    if (description != nullptr) {
        // The description tells simulators from plain adapters by the same serial prefix.
        emulated::copyText(d->simulator ? "dorVEX4" : "FT232R USB UART", description,
                           emulated::descriptionBufferSize);
    }
    if (handle != nullptr) {
        *handle = reinterpret_cast<FT_HANDLE>(d->handle);
    }
    return FT_OK;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE *handle)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.injectedFailure(Call::Open)) {
        return emulated::statusOtherError;
    }
    if (handle == nullptr) {
        return emulated::statusInvalidParameter; // an open nobody could close
    }
    const std::vector<DevicePtr> list = s.attached();
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= list.size()) {
        return emulated::statusDeviceNotFound;
    }
    const DevicePtr &d = list[static_cast<std::size_t>(deviceNumber)];
    // One handle per device at a time: a second open of the same device fails until the first is
    // closed.
    if (d->handle != 0) {
        return emulated::statusDeviceNotOpened;
    }
    const std::uintptr_t token = s.nextHandle;
    s.nextHandle += 0x10;
    d->handle = token;
    ++d->opens;
    s.handles[token] = d;
    *handle = reinterpret_cast<FT_HANDLE>(token);
    return FT_OK;
}

// Takes no injected failure; any non-zero rate is stored as given.
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baudRate)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    DevicePtr d;
    if (const FT_STATUS status = s.lookup(handle, d)) {
        return status;
    }
    if (baudRate == 0) {
        return emulated::statusInvalidBaudRate;
    }
    d->line.baudRate = baudRate;
    return FT_OK;
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                    std::uint8_t stopBits, std::uint8_t parity)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    DevicePtr d;
    if (const FT_STATUS status = s.lookup(handle, d)) {
        return status;
    }
    // Accepts 7 or 8 data bits, stop-bit codes 0 or 2 and parity codes up to 4, and stores nothing
    // when any is out of range.
    if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4) {
        return emulated::statusInvalidParameter;
    }
    d->line.wordLength = wordLength;
    d->line.stopBits = stopBits;
    d->line.parity = parity;
    d->line.dataCharacteristicsSet = true;
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE handle, const void *buffer, std::uint32_t bytesToWrite,
                   std::uint32_t *bytesWritten)
{
    State &s = state();
    const auto *bytes = static_cast<const std::uint8_t *>(buffer);
    DevicePtr d;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.injectedFailure(Call::Write)) {
        return emulated::statusOtherError;
    }
    if (const FT_STATUS status = s.lookup(handle, d)) {
        return status;
    }
    if (buffer == nullptr && bytesToWrite > 0) {
        return emulated::statusInvalidParameter;
    }
    // With lineTiming 0 nothing is held; at 0.5 a write is held half as long as lineBytesPerSecond
    // says the line would take, and at 1 for all of it.
    const double holdSeconds = bytesToWrite / emulated::lineBytesPerSecond * s.lineTiming;
    if (holdSeconds > 0.0) {
        // The hold releases the bus lock, so other threads can use the bus meanwhile.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end =
            Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(holdSeconds));
        lock.unlock();
        // Sleeps in steps of at most holdStep and leaves early once the process is ending, so the
        // end need not wait out a long write.
        for (Clock::time_point now = Clock::now(); now < end && !emulated::processIsEnding;
             now = Clock::now()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(emulated::holdStep, end - now));
        }
        lock.lock();
        // The bytes arrive at the end of the hold, if the handle still works then.
        DevicePtr after;
        // During the hold the handle may have been closed or the device detached; either way the
        // bytes are not delivered.
        if (const FT_STATUS status = s.lookup(handle, after)) {
            return status;
        }
        if (after != d) {
            return emulated::statusInvalidHandle;
        }
    }
    // Checked with or without a hold: once the process is ending, every write fails and nothing
    // reaches the device.
    if (emulated::processIsEnding) {
        return emulated::statusOtherError;
    }
    d->receive(bytes, bytesToWrite);
    // All bytes are taken in one call; the emulation never reports a short write.
    if (bytesWritten != nullptr) {
        *bytesWritten = bytesToWrite;
    }
    return FT_OK;
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, std::uint32_t *rxBytes, std::uint32_t *txBytes,
                       std::uint32_t *eventStatus)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.injectedFailure(Call::GetStatus)) {
        return emulated::statusOtherError;
    }
    DevicePtr d;
    if (const FT_STATUS status = s.lookup(handle, d)) {
        return status;
    }
    // The receive count is the bytes queued for FT_Read; the transmit count is always 0, since a
    // write is delivered before it returns.
    if (rxBytes != nullptr) {
        *rxBytes = static_cast<std::uint32_t>(d->replies.size());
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
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.injectedFailure(Call::Read)) {
        return emulated::statusOtherError;
    }
    DevicePtr d;
    if (const FT_STATUS status = s.lookup(handle, d)) {
        return status;
    }
    if (buffer == nullptr && bytesToRead > 0) {
        return emulated::statusInvalidParameter;
    }
    // A real read would wait here for bytes that have not arrived.
    if (bytesToRead > d->replies.size()) {
        return emulated::statusInvalidParameter;
    }
    // Copies from the front and removes what it copied; a zero-byte read with a null buffer
    // returns FT_OK.
    const std::size_t n = bytesToRead;
    auto *out = static_cast<std::uint8_t *>(buffer);
    std::copy(d->replies.begin(), d->replies.begin() + static_cast<std::ptrdiff_t>(n), out);
    d->replies.erase(d->replies.begin(), d->replies.begin() + static_cast<std::ptrdiff_t>(n));
    if (bytesReturned != nullptr) {
        *bytesReturned = static_cast<std::uint32_t>(n);
    }
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (handle == nullptr || it == s.handles.end()) {
        return emulated::statusInvalidHandle;
    }
    // Closing also works after the device was detached: it frees the handle.
    it->second->handle = 0;
    // Takes no injected failure, and counts closes of detached devices too.
    ++it->second->closes;
    s.handles.erase(it);
    return FT_OK;
}

} // extern "C"

// Only an atomic store, so it fits the signal thread; held writes see it within one holdStep.
void d2xx::processEnding()
{
    emulated::processIsEnding = true;
}

void d2xx::closeEveryHandle()
{
    // Set before taking the lock, which a held write does not keep, so that hold ends early and
    // then finds its handle gone.
    emulated::processIsEnding = true;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Frees every handle at once, as FT_Close would for each, counting one close per device.
    for (auto &h : s.handles) {
        h.second->handle = 0;
        ++h.second->closes;
    }
    s.handles.clear();
}
