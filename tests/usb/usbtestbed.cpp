#include "tests/usb/usbtestbed.h"

#include "tests/usb/emulatedft232r.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int firstBus = 101; // far above the buses of a real machine

void check(gboolean done, GError *error, const char *what)
{
    if (done == FALSE || error != nullptr) {
        std::fprintf(stderr, "%s failed: %s\n", what, error != nullptr ? error->message : "?");
        std::abort();
    }
}

} // namespace

UsbTestbed &UsbTestbed::instance()
{
    static UsbTestbed testbed;
    return testbed;
}

UsbTestbed::UsbTestbed() : testbed(umockdev_testbed_new())
{
    gchar *dir = umockdev_testbed_get_root_dir(testbed);
    root = dir;
    g_free(dir);
    // Asked only now: the answer is cached, and it is true only once the
    // testbed has set UMOCKDEV_DIR.
    mocked = umockdev_in_mock_environment() != FALSE;
}

UsbTestbed::~UsbTestbed()
{
    // The testbed first: it stops listening on the device nodes, and only then
    // may the handlers go.
    g_object_unref(testbed);
    chips.clear();
}

bool UsbTestbed::inMockEnvironment() const
{
    return mocked;
}

EmulatedFt232r &UsbTestbed::addChip(const std::string &serialNumber)
{
    const int bus = firstBus + static_cast<int>(chips.size());
    chips.push_back(std::make_unique<EmulatedFt232r>(*this, bus, serialNumber));
    chips.back()->plug();
    return *chips.back();
}

void UsbTestbed::unplugAll()
{
    for (const auto &chip : chips) {
        chip->unplug();
    }
}

void UsbTestbed::attachIoctl(const std::string &deviceNode, UMockdevIoctlBase *handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    GError *error = nullptr;
    check(umockdev_testbed_attach_ioctl(testbed, deviceNode.c_str(), handler, &error), error,
          "umockdev_testbed_attach_ioctl");
}

void UsbTestbed::addDevice(const std::string &record)
{
    std::lock_guard<std::mutex> lock(mutex);
    GError *error = nullptr;
    check(umockdev_testbed_add_from_string(testbed, record.c_str(), &error), error,
          "umockdev_testbed_add_from_string");
}

void UsbTestbed::removeDevice(const std::string &sysPath)
{
    std::lock_guard<std::mutex> lock(mutex);
    umockdev_testbed_remove_device(testbed, sysPath.c_str());
}

void UsbTestbed::uevent(const std::string &sysPath, const char *action)
{
    std::lock_guard<std::mutex> lock(mutex);
    umockdev_testbed_uevent(testbed, sysPath.c_str(), action);
}
