#pragma once

// The umockdev testbed of a test process: a mocked sysfs and /dev/bus/usb into
// which emulated FT232R chips are plugged, with the real libusb and libftdi1
// above it. The process must run under umockdev-wrapper.
//
// One per process, created on first use and destroyed when the process ends.
// Create it before the first FT_Open: the D2XX backend then registers its exit
// handler later, so the handles it closes at exit still reach the chips.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EmulatedFt232r;

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

class UsbTestbed
{
public:
    static UsbTestbed &instance();

    // True when the umockdev preload library redirects this process.
    bool inMockEnvironment() const;

    // A new chip on a bus of its own, plugged in; chips are never removed.
    EmulatedFt232r &addChip(const std::string &serialNumber);
    // Unplugs every chip, so that the next case starts without devices.
    void unplugAll();

    // Used by the chips; each call is serialised.
    void attachIoctl(const std::string &deviceNode, UMockdevIoctlBase *handler);
    void addDevice(const std::string &record);
    void removeDevice(const std::string &sysPath);
    void uevent(const std::string &sysPath, const char *action);
    std::string rootDir() const { return root; }

    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

private:
    UsbTestbed();
    ~UsbTestbed();

    std::mutex mutex;
    UMockdevTestbed *testbed = nullptr;
    std::string root;
    bool mocked = false;
    std::vector<std::unique_ptr<EmulatedFt232r>> chips;
};
