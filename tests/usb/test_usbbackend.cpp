// The libftdi1 backend's FT_* calls over an FT232R emulated at the usbdevfs
// level: what the chip is asked, in which order, and what it gets back when a
// handle closes, an open fails, the chip goes away in the middle of a write or
// the process ends (child processes of this binary, in the same testbed).

#include "d2xx/d2xx.h"
#include "tests/support/childprocess.h"
#include "tests/support/deviceserial.h"
#include "tests/usb/emulatedft232r.h"
#include "tests/usb/givenback.h"
#include "tests/usb/usbtestbed.h"

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string simulatorSerial = "DORVEX4123";
const std::string otherSerial = "DORVEX4777";
constexpr int chunk = 4096;                     // libftdi's write chunk size
constexpr std::uint32_t imageSize = 512 * 1024; // 11.4 s at the line rate
constexpr int childWatchdogMs = 60000;
// The end waits for a write at most libftdi's write time-out (5 s) and a
// second; a child has ended well within this.
constexpr int endWithinMs = 10000;
// Child processes: open every device and return from main; write a long image
// on one thread until SIGUSR1 makes the main thread end the process.
const char openAllArgument[] = "--open-all-and-return";
const char endDuringWriteArgument[] = "--end-during-write";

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

using deviceserial::serialOf;

// The serial numbers listed, in order; "<unreadable>" where the call fails.
QStringList listing()
{
    std::uint32_t count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK) {
        return {QStringLiteral("<no list>")};
    }
    QStringList serials;
    for (std::uint32_t i = 0; i < count; ++i) {
        serials << QString::fromStdString(serialOf(i));
    }
    return serials;
}

std::vector<std::uint8_t> imageOf(std::size_t size)
{
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return image;
}

FT_HANDLE openFirst()
{
    std::uint32_t count = 0;
    FT_HANDLE handle = nullptr;
    if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0 || FT_Open(0, &handle) != FT_OK) {
        return nullptr;
    }
    return handle;
}

int openAllAndReturn()
{
    std::uint32_t count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0) {
        return 1;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        FT_HANDLE handle = nullptr;
        if (FT_Open(static_cast<int>(i), &handle) != FT_OK) {
            return 1;
        }
    }
    return 0;
}

struct WriteResult
{
    FT_STATUS status = 42;
    std::uint32_t written = 0;
};

const char *outcome(FT_STATUS status)
{
    return status == FT_OK ? "ok" : "failed";
}

// The main thread waits for SIGUSR1 from the parent while another thread is
// inside a 512 KiB FT_Write, then ends the process as `end` names it:
// - exit: std::exit, whose exit close gives the device back;
// - closeEveryHandle: as the signal thread does when the end takes too long,
//   d2xx::closeEveryHandle and then _Exit, which runs no exit handlers;
// - both: the two at once, on two threads;
// - processEnding: d2xx::processEnding, then what the write and a later write
//   gave, on stdout, and a normal return.
int endDuringWrite(const std::string &end)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr); // every thread started from here on too
    const FT_HANDLE handle = openFirst();
    if (handle == nullptr) {
        return 1;
    }
    std::promise<WriteResult> result;
    std::future<WriteResult> written = result.get_future();
    std::thread([handle, &result] {
        const std::vector<std::uint8_t> image = imageOf(imageSize);
        WriteResult r;
        r.status = FT_Write(handle, image.data(), imageSize, &r.written);
        result.set_value(r);
    }).detach(); // still writing when the process ends
    int number = 0;
    sigwait(&usr1, &number);
    if (end == "exit") {
        std::exit(0);
    }
    if (end == "closeEveryHandle") {
        d2xx::closeEveryHandle();
        std::_Exit(0);
    }
    if (end == "both") {
        std::thread([] {
            d2xx::closeEveryHandle();
            std::_Exit(0);
        }).detach();
        std::exit(0);
    }
    d2xx::processEnding();
    if (written.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        std::printf("the write ran on for a second\n");
        std::fflush(stdout);
        std::_Exit(0);
    }
    const WriteResult cut = written.get();
    std::uint32_t laterWritten = 0;
    const FT_STATUS later = FT_Write(handle, "MI000000000000\r\n", 16, &laterWritten);
    std::printf("write %s after %u bytes, later write %s\n", outcome(cut.status), cut.written,
                outcome(later));
    return 0;
}

// Runs this binary as a child in the same testbed; its stdout is kept.
bool runChild(ChildProcess &child, const QStringList &arguments)
{
    return child.start(QCoreApplication::applicationFilePath(), arguments);
}

} // namespace

// How the fifth chunk of a write hangs, if it does.
enum class Hang
{
    None,
    ChipStalls,    // its URB stays pending until libusb discards it
    SubmissionHeld // the submission itself does not return
};
Q_DECLARE_METATYPE(Hang)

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

    // A write whose length is not a whole number of chunks counts exactly its bytes.
    void writeReportsItsLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("one byte") << 1;
        QTest::newRow("one byte short of a chunk") << chunk - 1;
        QTest::newRow("one byte past a chunk") << chunk + 1;
        QTest::newRow("a command") << 16;
        QTest::newRow("an image and a bit") << 128 * 1024 + 100;
    }

    void writeReportsItsLength()
    {
        QFETCH(int, length);
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        const FT_HANDLE handle = openFirst();
        QVERIFY(handle != nullptr);
        const std::vector<std::uint8_t> image = imageOf(static_cast<std::size_t>(length));
        std::uint32_t done = 4242;
        QCOMPARE(FT_Write(handle, image.data(), static_cast<std::uint32_t>(length), &done), FT_OK);
        QCOMPARE(done, static_cast<std::uint32_t>(length));
        QVERIFY(chip.record().bulkOut == image);
        QCOMPARE(FT_Close(handle), FT_OK);
    }

    // A chip that can't give one of its strings, beside a sound one: it is still
    // listed when only its product string fails, and fails only its own call
    // when its serial number does.
    void stringRefused_data()
    {
        QTest::addColumn<int>("stringIndex");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("product") << 2
                                 << QStringList{QString::fromStdString(simulatorSerial),
                                                QString::fromStdString(otherSerial)};
        QTest::newRow("serial number")
            << 3
            << QStringList{QStringLiteral("<unreadable>"), QString::fromStdString(otherSerial)};
    }

    void stringRefused()
    {
        QFETCH(int, stringIndex);
        QFETCH(QStringList, listed);
        testbed().addChip(simulatorSerial).refuseString(stringIndex);
        testbed().addChip(otherSerial);
        QStringList serials = listing();
        // libusb lists in no set order: compare sorted, unreadable ones first.
        std::sort(serials.begin(), serials.end(), [](const QString &a, const QString &b) {
            return a.startsWith('<') || (!b.startsWith('<') && a < b);
        });
        QCOMPARE(serials, listed);
    }

    // An open device can't be opened a second time, and that try leaves the
    // device and the first handle alone.
    void secondOpenRefused()
    {
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        const FT_HANDLE first = openFirst();
        QVERIFY(first != nullptr);
        const ChipRecord before = chip.record();

        FT_HANDLE second = reinterpret_cast<FT_HANDLE>(0x42);
        QVERIFY(FT_Open(0, &second) != FT_OK);
        QCOMPARE(second, reinterpret_cast<FT_HANDLE>(0x42));

        ChipRecord seen = chip.record();
        QCOMPARE(seen.opens, before.opens);
        QCOMPARE(seen.claims, 1);
        QVERIFY(seen.claimed);
        QCOMPARE(seen.reattaches, 0);
        std::uint32_t done = 0;
        QCOMPARE(FT_Write(first, "MI000000000000\r\n", 16, &done), FT_OK);
        QCOMPARE(done, 16u);
        const std::vector<std::uint8_t> bulk = chip.record().bulkOut;
        QCOMPARE(std::string(bulk.begin(), bulk.end()), std::string("MI000000000000\r\n"));
        QCOMPARE(FT_Close(first), FT_OK);
        QCOMPARE(givenback::interfaceHistory(chip.record()), givenback::once);
    }

    // FT_Close on one thread while another is inside a long write: the close
    // waits for the write, which goes out whole, and then gives the device back.
    void closeDuringWrite()
    {
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        chip.paceBulkOut(EmulatedFt232r::lineRate);
        const FT_HANDLE handle = openFirst();
        QVERIFY(handle != nullptr);
        const std::vector<std::uint8_t> image = imageOf(8 * chunk);
        std::atomic<FT_STATUS> status{42};
        std::atomic<std::uint32_t> done{0};
        std::thread writer([&] {
            std::uint32_t n = 0;
            status = FT_Write(handle, image.data(), static_cast<std::uint32_t>(image.size()), &n);
            done = n;
        });
        QTRY_VERIFY(!chip.record().bulkOut.empty());

        const FT_STATUS closed = FT_Close(handle);
        const ChipRecord seen = chip.record();
        writer.join();

        QCOMPARE(closed, FT_OK);
        QCOMPARE(status.load(), FT_OK);
        QCOMPARE(done.load(), static_cast<std::uint32_t>(image.size()));
        QVERIFY(seen.bulkOut == image);
        QCOMPARE(givenback::interfaceHistory(seen), givenback::once);
    }

    // Two devices open when a child process returns from main: both are given back.
    void processEndClosesEveryHandle()
    {
        EmulatedFt232r &one = testbed().addChip(simulatorSerial);
        EmulatedFt232r &other = testbed().addChip(otherSerial);
        ChildProcess child;
        QVERIFY(runChild(child, {openAllArgument}));
        QVERIFY(child.waitForEnd(childWatchdogMs));
        QCOMPARE(child.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.process().exitCode(), 0);
        for (const EmulatedFt232r *chip : {&one, &other}) {
            QCOMPARE(givenback::interfaceHistory(chip->record()), givenback::once);
        }
    }

    // The process ends one way or another while another thread is inside a
    // 512 KiB write at the line rate, whose fifth chunk may hang: the write
    // stops at a chunk, the end comes within its bound, and the device is given
    // back unless the hang outlasts the bound.
    void endDuringWrite_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<Hang>("hang");
        QTest::addColumn<bool>("givenBack");
        for (const char *end : {"exit", "closeEveryHandle"}) {
            QTest::addRow("%s", end) << QString(end) << Hang::None << true;
            // libusb gives up on the chunk at libftdi's write time-out, 5 s.
            QTest::addRow("%s, the chip stops taking bytes", end)
                << QString(end) << Hang::ChipStalls << true;
            QTest::addRow("%s, the submission hangs for a minute", end)
                << QString(end) << Hang::SubmissionHeld << false;
        }
        QTest::newRow("exit and closeEveryHandle at once, the chip stops taking bytes")
            << QStringLiteral("both") << Hang::ChipStalls << true;
        QTest::newRow("processEnding, then return")
            << QStringLiteral("processEnding") << Hang::None << true;
    }

    void endDuringWrite()
    {
        QFETCH(QString, end);
        QFETCH(Hang, hang);
        QFETCH(bool, givenBack);
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        chip.paceBulkOut(EmulatedFt232r::lineRate);
        if (hang == Hang::ChipStalls) {
            chip.stallBulkOutAfter(4 * chunk);
        } else if (hang == Hang::SubmissionHeld) {
            chip.holdBulkOutSubmissionAfter(4 * chunk, std::chrono::minutes(1));
        }
        ChildProcess child;
        QVERIFY(runChild(child, {endDuringWriteArgument, end}));
        // The fifth chunk is under way (and hangs, if it does).
        QTRY_VERIFY_WITH_TIMEOUT(hang == Hang::None ? chip.record().bulkOut.size() > 4 * chunk
                                                    : chip.record().hungBulkOut > 0,
                                 childWatchdogMs);

        QCOMPARE(::kill(child.pid(), SIGUSR1), 0);

        QVERIFY2(child.waitForEnd(endWithinMs), "the end ran past its bound");
        QCOMPARE(child.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.process().exitCode(), 0);
        const ChipRecord seen = chip.record();
        QVERIFY2(seen.bulkOut.size() < imageSize, "the write went on to its end");
        QCOMPARE(seen.bulkOut.size() % chunk, std::size_t(0));
        const QString report =
            QString::fromLocal8Bit(child.process().readAllStandardOutput()).trimmed();
        if (end == QLatin1String("processEnding")) {
            QCOMPARE(report, QStringLiteral("write failed after %1 bytes, later write failed")
                                 .arg(seen.bulkOut.size()));
        } else {
            QCOMPARE(report, QString());
        }
        QCOMPARE(givenback::interfaceHistory(seen),
                 givenBack ? givenback::once
                           : QStringLiteral("claims 1, releases 0, re-attaches 0, serial driver "
                                            "unbound"));
    }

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
        QCOMPARE(givenback::interfaceHistory(seen), givenback::once);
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
        const std::vector<std::uint8_t> image = imageOf(512 * 1024);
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

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], openAllArgument) == 0) {
        return openAllAndReturn();
    }
    if (argc == 3 && std::strcmp(argv[1], endDuringWriteArgument) == 0) {
        return endDuringWrite(argv[2]);
    }
    QCoreApplication application(argc, argv);
    TestUsbBackend test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_usbbackend.moc"
