/*
 * Emulates a USB serial chip as a usbfs device node inside a umockdev testbed. umockdev's worker
 * thread calls the ioctl handler, which answers usbfs requests such as claims, driver queries and
 * URB submission and reaping. Each connected client keeps its own queues of completed and stalled
 * URBs. Bulk-out bytes are recorded and fed to the simulator, whose reply bytes come back through
 * bulk-in URBs. The test thread arms faults (unplug, stall, hold, pacing, refusals) as byte marks
 * or request numbers, and one mutex guards all of this state across both threads. plug bumps a
 * generation counter, so handles opened before a replug only get ENODEV.
 */
#include "tests/usb/emulatedft232r.h"

#include "tests/usb/usbtestbed.h"

#include <umockdev.h>

#include <linux/capability.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint8_t endpointIn = 0x81;
constexpr std::uint8_t endpointOut = 0x02;
// Size of one bulk-in packet, of which two bytes are modem status.
constexpr std::size_t packetSize = 64;
constexpr std::uint8_t modemStatus[2] = {0x01, 0x60};
constexpr std::size_t setupSize = 8;
constexpr std::uint8_t requestGetDescriptor = 6;
constexpr std::uint8_t descriptorDevice = 1;
constexpr std::uint8_t descriptorConfiguration = 2;
constexpr std::uint8_t descriptorString = 3;
constexpr std::uint8_t typeMask = 0x60;
constexpr std::uint8_t typeVendor = 0x40;
constexpr std::uint8_t directionIn = 0x80;
// With 2 ms steps, a request waits at least about 200 ms in total for another handle's claim to go
// before it is answered anyway.
constexpr int claimWaitAttempts = 100;
constexpr unsigned claimWaitStepMs = 2;
// How long a reap waits before it says that a stalled URB is still under way, so
// that libusb's event loop does not spin until its time-out.
constexpr unsigned stalledReapMs = 5;

const char *const manufacturer = "FTDI";
const char *const product = "FT232R USB UART";

// VID 0403, PID 6001, bcdDevice 0600, strings 1 (manufacturer), 2 (product), 3 (serial).
const char deviceDescriptor[] = "120100020000000803040160000601020301";
// One configuration with one vendor interface: bulk endpoints 0x81 IN and 0x02 OUT, 64 bytes.
const char configurationDescriptor[] = "09022000010100a02d"
                                       "0904000002ffffff02"
                                       "07058102400000"
                                       "07050202400000";

// Reads two hex digits per byte, so "1a2b" gives {0x1a, 0x2b}, and a trailing odd digit is
// ignored.
std::vector<std::uint8_t> bytesOf(const char *hex)
{
    std::vector<std::uint8_t> bytes;
    for (const char *p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return bytes;
}

// The device number is always 1, so bus 3 gives /dev/bus/usb/003/001.
std::string nodeOf(int bus)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/001", bus);
    return node;
}

std::vector<std::uint8_t> stringDescriptor(const std::string &text)
{
    // The length byte counts two header bytes plus two per character, so "FTDI" makes a 10-byte
    // descriptor. Each character goes out as a low byte followed by a zero high byte.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), descriptorString};
    for (const char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

std::uint16_t word(const std::uint8_t *bytes)
{
    // Little-endian: {0x34, 0x12} gives 0x1234.
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// A copy of the client's memory that a pointer in `data` points to; null when
// it can't be read.
UMockdevIoctlData *resolve(UMockdevIoctlData *data, std::size_t offset, std::size_t size)
{
    GError *error = nullptr;
    // The error is discarded; every caller turns a null result into EFAULT.
    UMockdevIoctlData *resolved = umockdev_ioctl_data_resolve(data, offset, size, &error);
    g_clear_error(&error);
    return resolved;
}

// A request that waits on umockdev's worker thread for another handle's claim.
struct Retry
{
    EmulatedFt232r *chip;
    // Holds its own reference, which onRetry releases.
    UMockdevIoctlClient *client;
    int attempt;
};

// The test process may be privileged; without these capabilities the calling
// thread meets a node's mode as an ordinary user would.
void setFileAccessOverride(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // If the current sets can't be read, nothing is changed.
    if (syscall(SYS_capget, &header, data) != 0) {
        return;
    }
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        __user_cap_data_struct &set = data[capability / 32];
        const std::uint32_t bit = 1u << (capability % 32);
        // An effective bit is switched on only if it is also permitted, and switched off
        // unconditionally.
        set.effective = on ? set.effective | (set.permitted & bit) : set.effective & ~bit;
    }
    syscall(SYS_capset, &header, data);
}

} // namespace

EmulatedFt232r::EmulatedFt232r(UsbTestbed &testbed, int bus, std::string serialNumber)
    : testbed(testbed), bus(bus), serial(std::move(serialNumber)), deviceNode(nodeOf(bus)),
      sysPath("/sys/devices/usb" + std::to_string(bus)), handler(umockdev_ioctl_base_new())
{
    // Both signals carry this object as user data, which the destructor uses to disconnect them.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), this);
    g_signal_connect(handler, "client-connected", G_CALLBACK(onClientConnected), this);
    // Before the device exists, so that no open can miss the handler.
    testbed.attachIoctl(deviceNode, handler);
}

EmulatedFt232r::~EmulatedFt232r()
{
    // Disconnects first so that no later signal reaches this object while its clients are
    // released.
    g_signal_handlers_disconnect_by_data(handler, this);
    // Releases the URB data and the client reference taken in connect or handle.
    for (auto &entry : clients) {
        dropUrbs(entry.second);
        g_object_unref(entry.first);
    }
    g_object_unref(handler);
}

std::string EmulatedFt232r::deviceRecord() const
{
    const std::string number = std::to_string(bus);
    // substr(5) removes "/dev/" from the node name for the N line. Attribute values end in an
    // escaped newline written as backslash-n, and the descriptors are the two hex strings joined
    // together.
    return "P: /devices/usb" + number + "\nN: " + deviceNode.substr(5) +
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=" + number +
           "\nE: DEVNUM=001\nE: DEVNAME=" + deviceNode + "\nA: busnum=" + number +
           "\\n\nA: devnum=1\\n\nA: dev=189:" + std::to_string((bus - 1) * 128) +
           "\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\nA: idVendor=0403\\n\n"
           "A: idProduct=6001\\n\nA: bcdDevice=0600\\n\nA: manufacturer=" +
           manufacturer + "\\n\nA: product=" + product + "\\n\nA: serial=" + serial +
           "\\n\nH: descriptors=" + deviceDescriptor + configurationDescriptor + "\n";
}

void EmulatedFt232r::plug()
{
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Clients tagged with an earlier generation now get ENODEV, even if they stay open.
        ++generation;
        present = true;
        unplugArmed = false;
        unplugDue = false;
        stallArmed = false;
        holdArmed = false;
        // The chip arrives with the serial driver bound and no claim, so a client must detach it
        // before claiming.
        driver = Driver::Serial;
        owner = nullptr;
        records = ChipRecord();
        dorvex4 = emulated::SimulatorModel();
        replies.clear();
        // Reapplies the stored replies to the new simulator, since resetting it dropped them.
        dorvex4.setReplyAfterIdentify(identifyReply);
        dorvex4.setReplyAfterImage(imageReply);
        refused = accessRefused;
    }
    // Called outside the lock, like every testbed call in this file.
    testbed.addDevice(deviceRecord());
    if (refused) {
        chmod((testbed.rootDir() + deviceNode).c_str(), 0);
    }
}

void EmulatedFt232r::unplug()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A second unplug does nothing. Clearing present under the lock makes requests answer
        // ENODEV before the device has left the testbed.
        if (!present) {
            return;
        }
        present = false;
    }
    removeFromTestbed();
}

void EmulatedFt232r::removeFromTestbed()
{
    // The event first: it carries the properties that the removal deletes.
    testbed.uevent(sysPath, "remove");
    testbed.removeDevice(sysPath);
}

void EmulatedFt232r::unplugAfterBulkOut(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    unplugArmed = true;
    // The mark is an absolute count of recorded bulk-out bytes: with 100 already sent and 16 more
    // allowed, it is 116.
    unplugMark = records.bulkOut.size() + bytes;
}

void EmulatedFt232r::stallBulkOutAfter(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    stallArmed = true;
    // A bulk-out submitted once 116 bytes are recorded (with a mark of 116) hangs until it is
    // discarded or the device goes.
    stallMark = records.bulkOut.size() + bytes;
}

void EmulatedFt232r::holdBulkOutSubmissionAfter(std::size_t bytes, std::chrono::milliseconds hold)
{
    std::lock_guard<std::mutex> lock(mutex);
    holdArmed = true;
    // One-shot: the first bulk-out submitted at or past the mark is accepted at once, but its
    // completion is delayed by at least the hold.
    holdMark = records.bulkOut.size() + bytes;
    holdMs = static_cast<unsigned>(hold.count());
}

void EmulatedFt232r::refuseAccess(bool refused)
{
    bool plugged = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        accessRefused = refused;
        // The refusal is also remembered, so that plug applies it to the next node.
        plugged = present;
    }
    if (plugged) {
        chmod((testbed.rootDir() + deviceNode).c_str(), refused ? 0 : 0644);
    }
    // Privileged capabilities are dropped while access is refused, so that mode 0 really blocks
    // the open, and restored once it is allowed again.
    setFileAccessOverride(!refused);
}

void EmulatedFt232r::refuseRequest(int request)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Vendor control requests with this request number stall with EPIPE.
    refusedRequest = request;
}

void EmulatedFt232r::refuseString(int index)
{
    std::lock_guard<std::mutex> lock(mutex);
    refusedString = index;
}

void EmulatedFt232r::paceBulkOut(double bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A rate of zero or less turns pacing off; otherwise the line starts out free now.
    bulkOutRate = bytesPerSecond;
    lineFreeAt = std::chrono::steady_clock::now();
}

ChipRecord EmulatedFt232r::record() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy taken under the lock, so the test can read it while the handler keeps
    // running.
    return records;
}

emulated::SimulatorModel EmulatedFt232r::simulator() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return dorvex4;
}

std::size_t EmulatedFt232r::queuedReplyBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return replies.size();
}

void EmulatedFt232r::setReplyAfterIdentify(const std::vector<std::uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Also stored here so that plug can reapply it after resetting the simulator.
    identifyReply = bytes;
    dorvex4.setReplyAfterIdentify(bytes);
}

void EmulatedFt232r::setReplyAfterImage(const std::vector<std::uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    imageReply = bytes;
    dorvex4.setReplyAfterImage(bytes);
}

// The handler, on umockdev's worker thread.

int EmulatedFt232r::onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self)
{
    // Always returns TRUE: each request is completed either now or later by a timeout source. A
    // request starts at attempt 0.
    return static_cast<EmulatedFt232r *>(self)->handle(client, 0) ? TRUE : FALSE;
}

void EmulatedFt232r::onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self)
{
    static_cast<EmulatedFt232r *>(self)->connect(client);
}

void EmulatedFt232r::connect(UMockdevIoctlClient *client)
{
    std::lock_guard<std::mutex> lock(mutex);
    g_object_ref(client);
    // Tags the client with the current plug, so the device can tell stale handles from current
    // ones.
    clients[client].generation = generation;
}

// A closed node: usbfs drops its claim without binding a driver again.
void EmulatedFt232r::forgetClosedClients()
{
    // Expects the mutex to be held; handle runs it at the start of every request.
    for (auto it = clients.begin(); it != clients.end();) {
        if (umockdev_ioctl_client_get_connected(it->first) != FALSE) {
            ++it;
            continue;
        }
        if (owner == it->first) {
            owner = nullptr;
            // The driver becomes None rather than Serial, matching the existing comment above this
            // function: nothing is bound again until a USBDEVFS_CONNECT.
            driver = Driver::None;
            records.claimed = false;
        }
        dropUrbs(it->second);
        g_object_unref(it->first);
        it = clients.erase(it);
    }
}

bool EmulatedFt232r::handle(UMockdevIoctlClient *client, int attempt)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Result result;
    bool unplugNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        forgetClosedClients();
        auto it = clients.find(client);
        // A client whose connect signal has not been seen yet is registered here with the current
        // generation.
        if (it == clients.end()) {
            g_object_ref(client);
            it = clients.emplace(client, Client{generation, {}, {}}).first;
        }
        // The kernel drops a claim when the node is closed, before the close
        // returns; here the closed connection shows a little later, so a
        // request that depends on another handle's claim waits a while for it.
        if (dependsOnClaim(request) && owner != nullptr && owner != client &&
            attempt < claimWaitAttempts) {
            // Returns without completing the request; the retry calls handle again later and
            // completes it then. After 100 attempts the request is answered as it stands, so for
            // example a claim then gets EBUSY.
            retryLater(client, attempt + 1);
            return true;
        }
        result = answer(client, it->second, request, arg);
        unplugNow = unplugDue;
        unplugDue = false;
    }
    // An unplug triggered by bulkOut is carried out here, after the lock is released.
    if (unplugNow) {
        removeFromTestbed();
    }
    // A delay means a paced, held or stalled-reap reply, which is completed by a timer so the
    // worker thread keeps serving other requests.
    if (result.delayMs > 0) {
        completeLater(client, result);
    } else {
        umockdev_ioctl_client_complete(client, result.value, result.error);
    }
    return true;
}

// Answers on umockdev's worker thread once the time is up, without holding it
// up meanwhile.
void EmulatedFt232r::completeLater(UMockdevIoctlClient *client, const Result &result)
{
    struct Answer
    {
        UMockdevIoctlClient *client;
        Result result;
    };
    GSource *source = g_timeout_source_new(result.delayMs);
    // The Answer owns a client reference until the callback has completed the request.
    auto *answer = new Answer{static_cast<UMockdevIoctlClient *>(g_object_ref(client)), result};
    g_source_set_callback(
        source,
        [](void *data) -> int {
            auto *a = static_cast<Answer *>(data);
            umockdev_ioctl_client_complete(a->client, a->result.value, a->result.error);
            g_object_unref(a->client);
            delete a;
            return G_SOURCE_REMOVE;
        },
        answer, nullptr);
    // Attached to the worker thread's default context. The context keeps the source alive after
    // the unref that follows.
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
}

// Until the paced line has carried these bytes too, behind those before them.
unsigned EmulatedFt232r::lineTimeMs(std::size_t bytes)
{
    // Expects the mutex to be held, since it moves lineFreeAt.
    if (bulkOutRate <= 0 || bytes == 0) {
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    // At 1000 bytes per second, a 64-byte URB on a free line finishes in 64 ms. A second one
    // submitted right away queues behind it and waits 128 ms.
    lineFreeAt = std::max(lineFreeAt, now) +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(bytes) / bulkOutRate));
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(lineFreeAt - now);
    // At least 1 ms, so a paced URB is always completed through completeLater.
    return static_cast<unsigned>(std::max<long>(wait.count(), 1));
}

void EmulatedFt232r::retryLater(UMockdevIoctlClient *client, int attempt)
{
    GSource *source = g_timeout_source_new(claimWaitStepMs);
    auto *retry =
        new Retry{this, static_cast<UMockdevIoctlClient *>(g_object_ref(client)), attempt};
    g_source_set_callback(source, &EmulatedFt232r::onRetry, retry, nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
}

int EmulatedFt232r::onRetry(void *data)
{
    auto *retry = static_cast<Retry *>(data);
    retry->chip->handle(retry->client, retry->attempt);
    g_object_unref(retry->client);
    delete retry;
    return G_SOURCE_REMOVE;
}

bool EmulatedFt232r::dependsOnClaim(unsigned long request)
{
    // The requests whose answer changes with the claim or the bound driver.
    return request == USBDEVFS_DISCONNECT_CLAIM || request == USBDEVFS_CLAIMINTERFACE ||
           request == USBDEVFS_GETDRIVER || request == USBDEVFS_IOCTL;
}

EmulatedFt232r::Result EmulatedFt232r::answer(UMockdevIoctlClient *client, Client &state,
                                              unsigned long request, UMockdevIoctlData *arg)
{
    // Both conditions are needed: the device must be plugged in, and the client must have opened
    // it since the latest plug.
    const bool alive = present && state.generation == generation;
    // Reaping works even when the device is gone, so URBs can still be collected after an unplug.
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
        return reap(state, arg, alive);
    }
    if (!alive) {
        return {-1, ENODEV};
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
        return capabilities(arg);
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        return interfaceRequest(client, request, arg);
    case USBDEVFS_GETDRIVER:
        return getDriver(arg);
    case USBDEVFS_IOCTL:
        return driverCommand(arg);
    case USBDEVFS_SUBMITURB:
        return submit(state, arg);
    case USBDEVFS_DISCARDURB:
        return discard(state, arg);
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        // Accepted with no effect on the emulated state.
        return {};
    default:
        return {-1, ENOTTY};
    }
}

EmulatedFt232r::Result EmulatedFt232r::capabilities(UMockdevIoctlData *arg)
{
    UMockdevIoctlData *caps = resolve(arg, 0, sizeof(std::uint32_t));
    if (caps == nullptr) {
        return {-1, EFAULT};
    }
    // Includes reap-after-disconnect, which the reap path below honours.
    const std::uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    std::memcpy(caps->data, &value, sizeof value);
    g_object_unref(caps);
    ++records.opens; // libusb asks right after every open of the node
    return {};
}

EmulatedFt232r::Result EmulatedFt232r::interfaceRequest(UMockdevIoctlClient *client,
                                                        unsigned long request,
                                                        UMockdevIoctlData *arg)
{
    // The interface number leads the argument of all three.
    UMockdevIoctlData *data = resolve(arg, 0, sizeof(unsigned int));
    if (data == nullptr) {
        return {-1, EFAULT};
    }
    unsigned int interface = 0;
    std::memcpy(&interface, data->data, sizeof interface);
    g_object_unref(data);
    // Only interface 0 exists.
    if (interface != 0) {
        return {-1, EINVAL};
    }
    if (request == USBDEVFS_RELEASEINTERFACE) {
        return release(client);
    }
    return claim(client, request == USBDEVFS_DISCONNECT_CLAIM);
}

EmulatedFt232r::Result EmulatedFt232r::getDriver(UMockdevIoctlData *arg)
{
    UMockdevIoctlData *data = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    if (data == nullptr) {
        return {-1, EFAULT};
    }
    auto *query = reinterpret_cast<usbdevfs_getdriver *>(data->data);
    Result result;
    // The interface number is checked first, so a wrong number gives EINVAL even when no driver is
    // bound.
    if (query->interface != 0) {
        result = {-1, EINVAL};
    } else if (driver == Driver::None) {
        result = {-1, ENODATA};
    } else {
        std::snprintf(query->driver, sizeof query->driver, "%s",
                      driver == Driver::Serial ? "ftdi_sio" : "usbfs");
    }
    g_object_unref(data);
    return result;
}

// Unbinding and binding the kernel's driver (the serial one, ftdi_sio).
EmulatedFt232r::Result EmulatedFt232r::driverCommand(UMockdevIoctlData *arg)
{
    UMockdevIoctlData *data = resolve(arg, 0, sizeof(usbdevfs_ioctl));
    if (data == nullptr) {
        return {-1, EFAULT};
    }
    usbdevfs_ioctl command{};
    std::memcpy(&command, data->data, sizeof command);
    g_object_unref(data);
    if (command.ifno != 0) {
        return {-1, EINVAL};
    }
    if (command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        // Only the serial driver can be unbound here; a usbfs claim or no driver gives ENODATA.
        if (driver != Driver::Serial) {
            return {-1, ENODATA};
        }
        driver = Driver::None;
        records.serialDriverBound = false;
        return {};
    }
    if (command.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        if (driver != Driver::None) {
            return {0, 0}; // a driver holds the interface: nothing bound
        }
        driver = Driver::Serial;
        records.serialDriverBound = true;
        ++records.reattaches;
        // Returns 1 when the serial driver was bound.
        return {1, 0};
    }
    return {-1, ENOTTY};
}

EmulatedFt232r::Result EmulatedFt232r::claim(UMockdevIoctlClient *client, bool detach)
{
    // A repeated claim by the owner succeeds and counts nothing.
    if (owner == client) {
        return {};
    }
    // Another client's claim always blocks. A bound serial driver blocks only the plain claim,
    // because the disconnect-claim variant detaches it.
    if (driver == Driver::Usbfs || (driver == Driver::Serial && !detach)) {
        return {-1, EBUSY};
    }
    driver = Driver::Usbfs;
    owner = client;
    records.serialDriverBound = false;
    records.claimed = true;
    ++records.claims;
    return {};
}

EmulatedFt232r::Result EmulatedFt232r::release(UMockdevIoctlClient *client)
{
    // Only the claiming client may release the interface.
    if (owner != client) {
        return {-1, EINVAL};
    }
    owner = nullptr;
    driver = Driver::None;
    records.claimed = false;
    ++records.releases;
    return {};
}

EmulatedFt232r::Result EmulatedFt232r::submit(Client &state, UMockdevIoctlData *arg)
{
    UMockdevIoctlData *urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (urbData == nullptr) {
        return {-1, EFAULT};
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urbData->data);
    // A negative buffer length is treated as zero, and then no buffer is resolved.
    const auto length = static_cast<std::size_t>(std::max(urb->buffer_length, 0));
    UMockdevIoctlData *buffer = nullptr;
    if (length > 0) {
        // The resolved data is the memory that the URB's buffer field points to.
        buffer = resolve(urbData, offsetof(usbdevfs_urb, buffer), length);
        if (buffer == nullptr) {
            g_object_unref(urbData);
            return {-1, EFAULT};
        }
    }
    Urb pending;
    pending.urb = urbData;
    pending.buffer = buffer;
    Result result;
    // A control URB needs at least the 8-byte setup packet; a shorter one falls through to EINVAL.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && length >= setupSize) {
        control(buffer->data, pending);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == endpointOut) {
        // Checked before anything is recorded, so a stalled URB carries no data. It is reported as
        // accepted and waits in the stalled queue.
        if (stallArmed && records.bulkOut.size() >= stallMark) {
            ++records.hungBulkOut;
            state.stalled.push_back(pending);
            return result;
        }
        // Evaluated before bulkOut, because bulkOut grows the byte count.
        const bool held = holdArmed && records.bulkOut.size() >= holdMark;
        bulkOut(buffer != nullptr ? buffer->data : nullptr, length, pending);
        // The line time covers only the bytes accepted, so a URB cut by an unplug is timed on the
        // part that was taken.
        result.delayMs = lineTimeMs(static_cast<std::size_t>(pending.actualLength));
        if (held) {
            holdArmed = false;
            ++records.hungBulkOut;
            result.delayMs = std::max(result.delayMs, holdMs);
        }
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == endpointIn) {
        bulkIn(length, pending);
    } else {
        result = {-1, EINVAL};
    }
    // A rejected URB gives back its references at once. An accepted one queues for reaping in
    // submission order.
    if (result.value != 0) {
        dropUrb(pending);
        return result;
    }
    state.completed.push_back(pending);
    return result;
}

void EmulatedFt232r::control(const std::uint8_t *setup, Urb &urb)
{
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    // The setup packet is bmRequestType, bRequest, then the little-endian wValue, wIndex and
    // wLength.
    const std::uint16_t value = word(setup + 2);
    const std::uint16_t index = word(setup + 4);
    const std::size_t length = word(setup + 6);
    // In a control URB the data stage follows the 8-byte setup, so the answer is copied in after
    // it.
    urb.offset = setupSize;
    if ((requestType & typeMask) == typeVendor) {
        records.vendorRequests.push_back(
            {requestType, request, value, index, records.bulkOut.size()});
        if (request == refusedRequest) {
            urb.status = -EPIPE;
            return;
        }
        if ((requestType & directionIn) != 0) {
            // Vendor IN requests are answered with wLength zero bytes.
            urb.answer.assign(length, 0);
        }
    } else if (requestType == directionIn && request == requestGetDescriptor) {
        // wValue 0x0302 asks for string index 2, which is the product name.
        const int type = value >> 8;
        const int number = value & 0xFF;
        if (type == descriptorDevice) {
            urb.answer = bytesOf(deviceDescriptor);
        } else if (type == descriptorConfiguration) {
            urb.answer = bytesOf(configurationDescriptor);
        } else if (type == descriptorString) {
            if (number == refusedString) {
                urb.status = -EPIPE;
                return;
            }
            switch (number) {
            case 0:
                urb.answer = {4, descriptorString, 0x09, 0x04}; // US English
                break;
            case 1:
                urb.answer = stringDescriptor(manufacturer);
                break;
            case 2:
                urb.answer = stringDescriptor(product);
                break;
            case 3:
                urb.answer = stringDescriptor(serial);
                break;
            default:
                urb.status = -EPIPE;
                return;
            }
        } else {
            urb.status = -EPIPE;
            return;
        }
        // The answer is cut to wLength: a request for 8 bytes of the device descriptor gets its
        // first 8 bytes.
        urb.answer.resize(std::min(urb.answer.size(), length));
    }
    urb.actualLength = static_cast<int>(urb.answer.size());
}

void EmulatedFt232r::bulkOut(const std::uint8_t *data, std::size_t size, Urb &urb)
{
    std::size_t take = size;
    // With 100 bytes recorded, a mark of 116 and a 64-byte URB, only 16 bytes are taken and the
    // device goes. If the URB ends exactly at the mark, all of it is taken and the status stays 0,
    // but the device still goes.
    if (unplugArmed && records.bulkOut.size() + size >= unplugMark) {
        take = unplugMark - records.bulkOut.size();
        unplugArmed = false;
        present = false;
        unplugDue = true;
    }
    records.bulkOut.insert(records.bulkOut.end(), data, data + take);
    // Only the accepted bytes reach the simulator, which queues its replies into this chip's
    // queue.
    dorvex4.receive(data, take, replies);
    urb.actualLength = static_cast<int>(take);
    urb.status = take < size ? -ENODEV : 0;
}

// Answers from the reply queue right away, so a bulk-in never waits for data.
void EmulatedFt232r::bulkIn(std::size_t size, Urb &urb)
{
    // Packets of two status bytes and up to 62 data bytes; a short one ends the URB.
    while (size - urb.answer.size() >= sizeof modemStatus) {
        // The last packet can be shorter than 64 bytes when the URB's space runs out.
        const std::size_t room = std::min(packetSize, size - urb.answer.size());
        // With room for 512 bytes and 70 replies queued, the first packet carries 62 replies and
        // the second carries 8. The second is short, which ends the URB at 74 bytes. With nothing
        // queued, the URB ends with one 2-byte packet.
        const std::size_t n = std::min(room - sizeof modemStatus, replies.size());
        urb.answer.insert(urb.answer.end(), std::begin(modemStatus), std::end(modemStatus));
        urb.answer.insert(urb.answer.end(), replies.begin(),
                          replies.begin() + static_cast<std::ptrdiff_t>(n));
        replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(n));
        if (n + sizeof modemStatus < packetSize) {
            break;
        }
    }
    urb.actualLength = static_cast<int>(urb.answer.size());
}

EmulatedFt232r::Result EmulatedFt232r::reap(Client &state, UMockdevIoctlData *arg, bool alive)
{
    // Once the device is gone, stalled URBs complete with ENODEV, in the order they were stalled.
    if (!alive) {
        // Gone with the device, as usbfs ends the URBs under way.
        for (Urb &urb : state.stalled) {
            urb.status = -ENODEV;
            state.completed.push_back(urb);
        }
        state.stalled.clear();
    }
    if (state.completed.empty()) {
        if (alive && !state.stalled.empty()) {
            return {-1, EAGAIN, stalledReapMs};
        }
        // With nothing to reap, the answer is EAGAIN while the device is alive and ENODEV once it
        // is gone.
        return {-1, alive ? EAGAIN : ENODEV};
    }
    UMockdevIoctlData *pointer = resolve(arg, 0, sizeof(void *));
    if (pointer == nullptr) {
        return {-1, EFAULT};
    }
    Urb done = state.completed.front();
    state.completed.pop_front();
    if (!done.answer.empty() && done.buffer != nullptr) {
        // The copy is bounded by the buffer size minus the setup offset.
        const std::size_t room = static_cast<std::size_t>(done.buffer->data_len) - done.offset;
        std::memcpy(done.buffer->data + done.offset, done.answer.data(),
                    std::min(done.answer.size(), room));
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(done.urb->data);
    urb->actual_length = done.actualLength;
    urb->status = done.status;
    // Hands the client its own URB address, as a real reap would.
    umockdev_ioctl_data_set_ptr(pointer, 0, done.urb);
    g_object_unref(pointer);
    // Dropped only after the URB and its buffer have been written.
    dropUrb(done);
    return {};
}

// A URB under way ends as discarded: reaped with -ENOENT and nothing carried.
// One that completed when it was submitted can't be discarded any more.
EmulatedFt232r::Result EmulatedFt232r::discard(Client &state, UMockdevIoctlData *arg)
{
    UMockdevIoctlData *urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (urbData == nullptr) {
        return {-1, EFAULT};
    }
    // The URB is matched by its address in the client's memory.
    const gulong address = urbData->client_addr;
    g_object_unref(urbData);
    const auto it = std::find_if(state.stalled.begin(), state.stalled.end(),
                                 [&](const Urb &urb) { return urb.urb->client_addr == address; });
    if (it == state.stalled.end()) {
        return {-1, EINVAL};
    }
    it->status = -ENOENT;
    state.completed.push_back(*it);
    state.stalled.erase(it);
    return {};
}

// Leaves the containers as they are; every caller discards the client afterwards.
void EmulatedFt232r::dropUrbs(Client &state)
{
    for (Urb &urb : state.completed) {
        dropUrb(urb);
    }
    for (Urb &urb : state.stalled) {
        dropUrb(urb);
    }
}

void EmulatedFt232r::dropUrb(Urb &urb)
{
    // Gives back the references taken by resolve in submit.
    g_object_unref(urb.urb);
    if (urb.buffer != nullptr) {
        g_object_unref(urb.buffer);
    }
}
