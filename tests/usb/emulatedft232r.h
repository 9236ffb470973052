#pragma once

// An FTDI FT232R as the kernel's usbdevfs shows it, emulated under umockdev
// (see UsbTestbed): one handler answers the ioctls that libusb sends on the
// chip's device node, so the real libusb and libftdi1 run unchanged above it.
// A dorVEX4 sits behind the chip and takes every byte of bulk OUT; bulk IN
// hands out its queued reply, two modem-status bytes ahead of each 64-byte
// packet. The chip records the vendor requests, the bulk-OUT bytes and what
// happened to its interface (claims, releases, the serial driver bound again).
//
// Faults are answers of the chip: the node refuses to open, a vendor request or
// a string descriptor stalls, the chip is unplugged (now or after so many
// bulk-OUT bytes), bulk OUT stalls or its submission hangs. Bulk OUT can be
// paced at a line rate: a URB's submission then returns once the line has
// carried its bytes, as when the chip's buffer is full.
//
// Every member is thread-safe: the handler runs on umockdev's worker thread.
// The chip learns that a node was closed at its next request (a claim left by
// a closed node is then dropped, as usbfs does, without binding the driver).

#include "d2xx/simulatormodel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class UsbTestbed;

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

// A vendor request as it arrived, with the number of bulk-OUT bytes before it.
struct ControlRequest
{
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::size_t bulkOutBefore = 0;

    bool operator==(const ControlRequest &o) const
    {
        return requestType == o.requestType && request == o.request && value == o.value &&
               index == o.index && bulkOutBefore == o.bulkOutBefore;
    }
};

// What the chip saw since it was last plugged in.
struct ChipRecord
{
    std::vector<ControlRequest> vendorRequests;
    std::vector<std::uint8_t> bulkOut;
    int opens = 0; // opens of the device node
    int claims = 0;
    int releases = 0;
    int reattaches = 0;  // the serial driver bound again on the host's request
    int hungBulkOut = 0; // bulk-OUT URBs that stalled or whose submission was held
    bool claimed = false;
    bool serialDriverBound = true;
};

class EmulatedFt232r
{
public:
    // A chip alone on bus `bus`, at address 1; plugged in by plug().
    EmulatedFt232r(UsbTestbed &testbed, int bus, std::string serialNumber);
    ~EmulatedFt232r();

    // Plugging in starts afresh: empty records, the simulator just switched on
    // (its reply settings kept), the serial driver bound. Handles opened before
    // an unplug stay dead.
    void plug();
    void unplug();
    // Unplugs once `bytes` more bulk-OUT bytes have arrived; the URB that
    // crosses the mark delivers the bytes before it and fails.
    void unplugAfterBulkOut(std::size_t bytes);
    // The device node refuses to open (EACCES), as to a user without access.
    // A privileged test process would open it anyway, so the calling thread
    // also gives up its file-access override until access is given back.
    void refuseAccess(bool refused);
    // Vendor requests with this bRequest stall from now on; -1 accepts all.
    void refuseRequest(int request);
    // Requests for the string descriptor of this index (2: product, 3: serial
    // number) stall from now on; -1 answers all.
    void refuseString(int index);
    // Bulk OUT takes as long as a line of this many bytes a second needs; 0 (the
    // default) takes no time.
    void paceBulkOut(double bytesPerSecond);
    static constexpr double lineRate = 46080; // the dorVEX4's line: 460800 baud, 8N1
    // Once `bytes` more bulk-OUT bytes have arrived, the chip takes no more until
    // it is plugged in again, as when the simulator stops reading: bulk-OUT URBs
    // stay pending until the host discards them (libusb does at its time-out).
    void stallBulkOutAfter(std::size_t bytes);
    // Once `bytes` more bulk-OUT bytes have arrived, the next bulk-OUT URB's
    // submission returns only after `hold` (its bytes arrive at once), as when
    // the host's USB stack hangs: libusb's time-out can't end that.
    void holdBulkOutSubmissionAfter(std::size_t bytes, std::chrono::milliseconds hold);

    ChipRecord record() const;
    emulated::SimulatorModel simulator() const; // a copy, as it is now
    std::size_t queuedReplyBytes() const;       // what bulk IN has yet to hand out
    void setReplyAfterIdentify(const std::vector<std::uint8_t> &bytes);
    void setReplyAfterImage(const std::vector<std::uint8_t> &bytes);

    EmulatedFt232r(const EmulatedFt232r &) = delete;
    EmulatedFt232r &operator=(const EmulatedFt232r &) = delete;

private:
    struct Result
    {
        long value = 0;
        int error = 0;
        unsigned delayMs = 0; // the caller waits this long for the answer
    };
    // A URB waiting to be reaped, or a stalled one waiting to be discarded.
    struct Urb
    {
        UMockdevIoctlData *urb = nullptr;
        UMockdevIoctlData *buffer = nullptr;
        std::size_t offset = 0; // where the answer goes in the buffer
        std::vector<std::uint8_t> answer;
        int actualLength = 0;
        int status = 0;
    };
    struct Client
    {
        int generation = 0; // the plug-in it opened
        std::deque<Urb> completed;
        std::deque<Urb> stalled; // bulk OUT the chip did not take, until discarded
    };
    enum class Driver
    {
        Serial,
        None,
        Usbfs
    };

    static int onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self);
    static void onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self);
    static int onRetry(void *retry);
    static bool dependsOnClaim(unsigned long request);

    bool handle(UMockdevIoctlClient *client, int attempt);
    void retryLater(UMockdevIoctlClient *client, int attempt);
    static void completeLater(UMockdevIoctlClient *client, const Result &result);
    unsigned lineTimeMs(std::size_t bytes);
    void connect(UMockdevIoctlClient *client);
    void forgetClosedClients();
    Result answer(UMockdevIoctlClient *client, Client &state, unsigned long request,
                  UMockdevIoctlData *arg);
    Result capabilities(UMockdevIoctlData *arg);
    Result interfaceRequest(UMockdevIoctlClient *client, unsigned long request,
                            UMockdevIoctlData *arg);
    Result getDriver(UMockdevIoctlData *arg);
    Result driverCommand(UMockdevIoctlData *arg);
    Result submit(Client &state, UMockdevIoctlData *arg);
    Result reap(Client &state, UMockdevIoctlData *arg, bool alive);
    Result discard(Client &state, UMockdevIoctlData *arg);
    void control(const std::uint8_t *setup, Urb &urb);
    void bulkOut(const std::uint8_t *data, std::size_t size, Urb &urb);
    void bulkIn(std::size_t size, Urb &urb);
    Result claim(UMockdevIoctlClient *client, bool detach);
    Result release(UMockdevIoctlClient *client);
    static void dropUrb(Urb &urb);
    static void dropUrbs(Client &state);
    void removeFromTestbed();
    std::string deviceRecord() const;

    UsbTestbed &testbed;
    const int bus;
    const std::string serial;
    const std::string deviceNode;
    const std::string sysPath;
    UMockdevIoctlBase *handler = nullptr;

    mutable std::mutex mutex;
    int generation = 0;
    bool present = false;
    bool unplugDue = false; // set by the handler, carried out once it let go of the lock
    std::size_t unplugMark = 0;
    bool unplugArmed = false;
    std::size_t stallMark = 0;
    bool stallArmed = false;
    std::size_t holdMark = 0;
    bool holdArmed = false;
    unsigned holdMs = 0;
    bool accessRefused = false;
    int refusedRequest = -1;
    int refusedString = -1;
    double bulkOutRate = 0;
    std::chrono::steady_clock::time_point lineFreeAt;
    std::map<UMockdevIoctlClient *, Client> clients;
    Driver driver = Driver::Serial;
    UMockdevIoctlClient *owner = nullptr;
    ChipRecord records;
    emulated::SimulatorModel dorvex4;
    std::deque<std::uint8_t> replies; // the simulator's answers, for bulk IN
    std::vector<std::uint8_t> identifyReply;
    std::vector<std::uint8_t> imageReply;
};
