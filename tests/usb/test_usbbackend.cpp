// The libftdi1 backend's FT_* calls over an FT232R emulated at the usbdevfs
// level: what the chip is asked, in which order, and what it gets back when a
// handle closes, an open fails or the chip goes away in the middle of a write.

#include "d2xx/d2xx.h"
#include "tests/usb/emulatedft232r.h"
#include "tests/usb/usbtestbed.h"

#include <QtTest>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string simulatorSerial = "DORVEX4123";

// Vendor requests of libftdi's open (reset, 9600 baud) and of the backend's
// latency timer.
const std::vector<ControlRequest> openRequests = {
    {0x40, 0, 0x0000, 1, 0},
    {0x40, 3, 0x4138, 0, 0},
    {0x40, 9, 0x0002, 1, 0},
};

UsbTestbed &testbed()
{
    return UsbTestbed::instance();
}

std::string serialOf(std::uint32_t index)
{
    char serial[16];
    std::memset(serial, 'x', sizeof serial);
    if (FT_GetDeviceInfoDetail(index, nullptr, nullptr, nullptr, nullptr, serial, nullptr,
                               nullptr) != FT_OK) {
        return "<unreadable>";
    }
    return serial;
}

} // namespace

class TestUsbBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!testbed().inMockEnvironment()) {
            QFAIL("run under umockdev-wrapper");
        }
    }

    void cleanup() { testbed().unplugAll(); }

    void openAndClose()
    {
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        std::uint32_t count = 0;
        QCOMPARE(FT_CreateDeviceInfoList(&count), FT_OK);
        QCOMPARE(count, 1u);
        QCOMPARE(serialOf(0), simulatorSerial);
        std::uint32_t type = 0;
        std::uint32_t id = 0;
        char description[64] = {};
        QCOMPARE(
            FT_GetDeviceInfoDetail(0, nullptr, &type, &id, nullptr, nullptr, description, nullptr),
            FT_OK);
        QCOMPARE(type, 5u); // FT232R
        QCOMPARE(id, 0x04036001u);
        QCOMPARE(QByteArray(description), QByteArray("FT232R USB UART"));
        // Serial and description in one open of the node.
        ChipRecord seen = chip.record();
        QCOMPARE(seen.opens, 1);
        QCOMPARE(seen.claims, 0);

        FT_HANDLE handle = nullptr;
        QCOMPARE(FT_Open(0, &handle), FT_OK);
        seen = chip.record();
        QCOMPARE(seen.opens, 2);
        QVERIFY(seen.claimed);
        QVERIFY(!seen.serialDriverBound);
        QCOMPARE(seen.vendorRequests, openRequests);

        QCOMPARE(FT_Close(handle), FT_OK);
        seen = chip.record();
        QVERIFY(!seen.claimed);
        QCOMPARE(seen.releases, 1);
        QCOMPARE(seen.reattaches, 1);
        QVERIFY(seen.serialDriverBound);
    }

    // The chip stalls the reset that libftdi sends once it has claimed the
    // interface: the open fails, and the serial driver gets the device back.
    void failedOpenGivesDeviceBack()
    {
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        chip.refuseRequest(0);
        std::uint32_t count = 0;
        QCOMPARE(FT_CreateDeviceInfoList(&count), FT_OK);
        QCOMPARE(count, 1u);
        FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(0x42);
        QVERIFY(FT_Open(0, &handle) != FT_OK);
        QCOMPARE(handle, reinterpret_cast<FT_HANDLE>(0x42));

        const ChipRecord seen = chip.record();
        QCOMPARE(seen.claims, 1);
        QVERIFY(!seen.claimed);
        QCOMPARE(seen.reattaches, 1);
        QVERIFY(seen.serialDriverBound);
        QCOMPARE(seen.vendorRequests, std::vector<ControlRequest>{openRequests.front()});

        // Once the chip takes the reset again, the device opens as usual.
        chip.refuseRequest(-1);
        QCOMPARE(FT_Open(0, &handle), FT_OK);
        QVERIFY(chip.record().claimed);
        QCOMPARE(FT_Close(handle), FT_OK);
    }

    // The chip goes away after so many bulk-OUT bytes of a 512 KiB write:
    // FT_Write fails and counts the chunks (4096 bytes) that reached the chip.
    void writeFailsPartWay_data()
    {
        QTest::addColumn<int>("unplugAfter");
        QTest::addColumn<int>("written");
        QTest::newRow("before the first byte") << 0 << 0;
        QTest::newRow("inside the first chunk") << 100 << 0;
        QTest::newRow("after the first chunk") << 4096 << 4096;
        QTest::newRow("inside the third chunk") << 10000 << 8192;
        QTest::newRow("after the third chunk") << 12288 << 12288;
        QTest::newRow("inside the last chunk") << 524000 << 520192;
    }

    void writeFailsPartWay()
    {
        QFETCH(int, unplugAfter);
        QFETCH(int, written);
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        std::uint32_t count = 0;
        QCOMPARE(FT_CreateDeviceInfoList(&count), FT_OK);
        QCOMPARE(count, 1u);
        FT_HANDLE handle = nullptr;
        QCOMPARE(FT_Open(0, &handle), FT_OK);
        std::vector<std::uint8_t> image(512 * 1024);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        }
        chip.unplugAfterBulkOut(static_cast<std::size_t>(unplugAfter));

        std::uint32_t done = 4242;
        QVERIFY(FT_Write(handle, image.data(), static_cast<std::uint32_t>(image.size()), &done) !=
                FT_OK);
        QCOMPARE(done, static_cast<std::uint32_t>(written));
        const ChipRecord seen = chip.record();
        QVERIFY(seen.bulkOut ==
                std::vector<std::uint8_t>(image.begin(), image.begin() + unplugAfter));
        // The chip is gone: nothing more goes through the handle, and it is
        // no longer listed.
        std::uint32_t queued = 0;
        QVERIFY(FT_GetStatus(handle, &queued, nullptr, nullptr) != FT_OK);
        QVERIFY(FT_Write(handle, image.data(), 16, &done) != FT_OK);
        QCOMPARE(FT_CreateDeviceInfoList(&count), FT_OK);
        QCOMPARE(count, 0u);
        QCOMPARE(FT_Close(handle), FT_OK);
    }
};

QTEST_GUILESS_MAIN(TestUsbBackend)
#include "test_usbbackend.moc"
