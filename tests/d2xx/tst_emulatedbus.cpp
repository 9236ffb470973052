// Tests of the emulated D2XX backend and its control API.

#include "d2xx/d2xx.h"
#include "d2xx/emulatedbus.h"
#include "tests/support/deviceserial.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using emulated::Call;
using emulated::EmulatedBus;

// Registers Call as a metatype so the failureOnce data table can hold it in a column and QFETCH
// can read it back.
Q_DECLARE_METATYPE(emulated::Call)

// What cuts a held write short.
enum class Cut
{
    Detach,
    ProcessEnding,
    CloseEveryHandle
};
// Registers Cut the same way for the holdCutShort data table; the enumerators choose which of the
// three cuts the test applies while a write is held.
Q_DECLARE_METATYPE(Cut)

namespace {

// All tests share the single EmulatedBus instance, so devices, records and failure settings carry
// over between tests unless reset() clears them.
EmulatedBus &bus()
{
    return EmulatedBus::instance();
}

// Copies each char as one byte, so text commands compare equal to the byte records that
// bus().received() returns.
std::vector<std::uint8_t> bytesOf(const std::string &text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Fills a buffer with repeatable, non-constant data: byte i is (i*7 + i/251 + seed) mod 256. With
// seed 0, byte 1 is 7 and byte 251 is (1757+1) mod 256 = 222. The i/251 term shifts the values
// every 251 bytes, so the data does not repeat with a 256-byte period. The seed lets two images of
// the same size differ.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed = 0)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
    }
    return data;
}

using deviceserial::serialOf;

// Turns any failing FT_Open status into a null handle, so callers need only QVERIFY(h).
FT_HANDLE openAt(int index)
{
    FT_HANDLE h = nullptr;
    if (FT_Open(index, &h) != FT_OK) {
        return nullptr;
    }
    return h;
}

// Folds a short write into failure: when FT_Write reports FT_OK but wrote fewer bytes than asked,
// 99 is returned instead, a status other than FT_OK. QCOMPARE(write(...), FT_OK) therefore also
// proves that every byte was accepted.
FT_STATUS write(FT_HANDLE h, const std::vector<std::uint8_t> &data)
{
    std::uint32_t written = 0;
    const FT_STATUS status =
        FT_Write(h, data.data(), static_cast<std::uint32_t>(data.size()), &written);
    if (status == FT_OK && written != data.size()) {
        return 99;
    }
    return status;
}

FT_STATUS write(FT_HANDLE h, const std::string &text)
{
    return write(h, bytesOf(text));
}

// Builds a 16-byte MD command: "MD", the size zero-padded to four digits, eight zeros and CR LF,
// plus the NUL, fill the 17-byte buffer. mdHeader(8) gives "MD000800000000\r\n", which the
// simulator tests follow with 8 * 1024 image bytes.
std::string mdHeader(int kib)
{
    char text[17];
    std::snprintf(text, sizeof text, "MD%04d00000000\r\n", kib);
    return text;
}

// Both commands are 16 bytes, the same length as an MD header; the hammer test writes identify
// with a fixed count of 16.
const std::string identify = "MI000000000000\r\n";
const std::string defaultConfiguration = "MC0N050DN00000\r\n";

// Every call on `h` that takes a handle must fail.
void expectEveryHandleCallFails(FT_HANDLE h)
{
    // The outputs start at sentinel values, so each failing call is also shown to leave its
    // outputs unwritten. Because QVERIFY and QCOMPARE return only from this helper, a mismatch
    // marks the test failed while the caller goes on running.
    std::uint8_t buffer[8] = {};
    std::uint32_t count = 12345;
    std::uint32_t rx = 777;
    QVERIFY(FT_SetBaudRate(h, 460800) != FT_OK);
    QVERIFY(FT_SetDataCharacteristics(h, 8, 0, 0) != FT_OK);
    QVERIFY(FT_Write(h, buffer, sizeof buffer, &count) != FT_OK);
    QCOMPARE(count, 12345u);
    QVERIFY(FT_GetStatus(h, &rx, nullptr, nullptr) != FT_OK);
    QCOMPARE(rx, 777u);
    QVERIFY(FT_Read(h, buffer, sizeof buffer, &count) != FT_OK);
    QCOMPARE(count, 12345u);
}

} // namespace

// Each private slot is one QtTest case. init() runs before every case and resets the bus, so
// device indices, counters and failure settings start from nothing. cleanupTestCase() leaves the
// bus empty after the last case.
class TestEmulatedBus : public QObject
{
    Q_OBJECT

private slots:
    void init() { bus().reset(); }
    void cleanupTestCase() { bus().reset(); }

    void emptyBus()
    {
        // n starts at 99, so the comparison below proves that the call wrote 0 rather than leaving
        // n alone.
        std::uint32_t n = 99;
        QCOMPARE(FT_CreateDeviceInfoList(&n), FT_OK);
        QCOMPARE(n, 0u);
        QCOMPARE(bus().deviceCount(), std::size_t(0));
        // A null count pointer is accepted and still succeeds.
        QCOMPARE(FT_CreateDeviceInfoList(nullptr), FT_OK);
        QVERIFY(serialOf(0) == "<unreadable>");
        // The 0x42 sentinel shows that a failing FT_Open leaves the caller's handle unwritten.
        FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x42);
        QVERIFY(FT_Open(0, &h) != FT_OK);
        QCOMPARE(h, reinterpret_cast<FT_HANDLE>(0x42));
    }

    // Device indices follow attach order. Detaching closes the gap, and attaching the same serial
    // again puts it at the end, as index 2 shows. An index past the end makes serialOf return
    // "<unreadable>".
    void attachDetachKeepsOrder()
    {
        bus().attach("FTA1");
        bus().attach("DORVEX4-0001");
        bus().attach("FTC3");
        std::uint32_t n = 0;
        QCOMPARE(FT_CreateDeviceInfoList(&n), FT_OK);
        QCOMPARE(n, 3u);
        QCOMPARE(bus().deviceCount(), std::size_t(3));
        QCOMPARE(serialOf(0), std::string("FTA1"));
        QCOMPARE(serialOf(1), std::string("DORVEX4-0001"));
        QCOMPARE(serialOf(2), std::string("FTC3"));
        QCOMPARE(serialOf(3), std::string("<unreadable>"));

        bus().detach("DORVEX4-0001");
        QCOMPARE(FT_CreateDeviceInfoList(&n), FT_OK);
        QCOMPARE(n, 2u);
        QCOMPARE(serialOf(0), std::string("FTA1"));
        QCOMPARE(serialOf(1), std::string("FTC3"));

        bus().attach("DORVEX4-0001");
        QCOMPARE(bus().deviceCount(), std::size_t(3));
        QCOMPARE(serialOf(2), std::string("DORVEX4-0001"));

        bus().detach("nobody"); // unknown: nothing happens
        QCOMPARE(bus().deviceCount(), std::size_t(3));
    }

    // Detaching keeps the per-serial record readable: the bytes received, the identify count and
    // the close count. Attaching the same serial again starts a new record with empty bytes and
    // zero counters.
    void detachKeepsRecordAndReattachIsFresh()
    {
        bus().attach("DORVEX4X");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        QCOMPARE(write(h, identify), FT_OK);
        QCOMPARE(FT_Close(h), FT_OK);
        bus().detach("DORVEX4X");
        QCOMPARE(bus().deviceCount(), std::size_t(0));
        QCOMPARE(bus().received("DORVEX4X"), bytesOf(identify));
        QCOMPARE(bus().identifyCount("DORVEX4X"), 1);
        QCOMPARE(bus().closeCount("DORVEX4X"), 1);

        bus().attach("DORVEX4X");
        QVERIFY(bus().received("DORVEX4X").empty());
        QCOMPARE(bus().identifyCount("DORVEX4X"), 0);
        QCOMPARE(bus().openCount("DORVEX4X"), 0);
    }

    void deviceInfoDetail()
    {
        // The serial output buffer below has 16 bytes, so this 23-character serial must be cut to
        // 15 characters plus a NUL.
        bus().attach("DORVEX4ABCDEFGHIJKLMNOP"); // longer than the 15 characters that fit
        bus().attach("FT9XYZ");
        char serial[16];
        char description[64];
        // flags starts at 7 and handle at 0x1, so the later checks for 0 and null prove that the
        // call wrote them for a closed device.
        std::uint32_t flags = 7, type = 0, id = 0, loc = 0;
        FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(0x1);
        // Filling the buffer with 'x' first means the NUL found at index 15 must have been written
        // by the call.
        std::memset(serial, 'x', sizeof serial);
        QCOMPARE(FT_GetDeviceInfoDetail(0, &flags, &type, &id, &loc, serial, description, &handle),
                 FT_OK);
        QCOMPARE(std::string(serial), std::string("DORVEX4ABCDEFGH"));
        QCOMPARE(serial[15], '\0');
        QCOMPARE(std::string(description), std::string("dorVEX4"));
        QCOMPARE(flags, 0u);
        QCOMPARE(id, 0x04036001u);
        QVERIFY(handle == nullptr);

        // A serial without the simulator prefix gets a different description string; null outputs
        // among the arguments are simply skipped.
        QCOMPARE(FT_GetDeviceInfoDetail(1, nullptr, nullptr, nullptr, nullptr, serial, description,
                                        nullptr),
                 FT_OK);
        QCOMPARE(std::string(serial), std::string("FT9XYZ"));
        QCOMPARE(std::string(description), std::string("FT232R USB UART"));

        // Every output may be null.
        QCOMPARE(FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
                 FT_OK);

        // An open device shows its flag and handle.
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        QCOMPARE(
            FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, &handle),
            FT_OK);
        // Bit 0 of flags is set while the device is open, and the open handle is reported back.
        QCOMPARE(flags & 1u, 1u);
        QCOMPARE(handle, h);

        // Out of range: fails and leaves the buffer alone.
        std::memset(serial, 'x', sizeof serial);
        // Index 2 is one past the two attached devices.
        QVERIFY(FT_GetDeviceInfoDetail(2, nullptr, nullptr, nullptr, nullptr, serial, nullptr,
                                       nullptr) != FT_OK);
        QCOMPARE(serial[0], 'x');
    }

    void failureOnce_data()
    {
        // One row for each of six calls that failCall can target; failureOnce runs the same script
        // against each one.
        QTest::addColumn<emulated::Call>("call");
        QTest::newRow("CreateDeviceInfoList") << Call::CreateDeviceInfoList;
        QTest::newRow("GetDeviceInfoDetail") << Call::GetDeviceInfoDetail;
        QTest::newRow("Open") << Call::Open;
        QTest::newRow("Write") << Call::Write;
        QTest::newRow("GetStatus") << Call::GetStatus;
        QTest::newRow("Read") << Call::Read;
    }

    void failureOnce()
    {
        QFETCH(emulated::Call, call);
        bus().attach("DORVEX4F");
        bus().attach("OTHER");
        // Index 1 is opened so the handle calls have a handle, while index 0 stays closed for the
        // Open and GetDeviceInfoDetail rows.
        FT_HANDLE h = openAt(1); // the other device is open for the handle calls
        QVERIFY(h);
        // Three reply bytes are queued, so GetStatus has a count other than zero to report and
        // Read has data to take.
        bus().queueReply("OTHER", bytesOf("abc"));

        // Runs the call once: true when it succeeded with the expected outputs.
        auto run = [&]() -> bool {
            // value starts at 4242, so a call that claims success must also write the expected
            // count.
            std::uint32_t value = 4242;
            switch (call) {
            case Call::CreateDeviceInfoList:
                return FT_CreateDeviceInfoList(&value) == FT_OK && value == 2;
            case Call::GetDeviceInfoDetail: {
                char serial[16] = "untouched";
                return FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, serial,
                                              nullptr, nullptr) == FT_OK &&
                       std::string(serial) == "DORVEX4F";
            }
            case Call::Open: {
                FT_HANDLE opened = nullptr;
                // The opened device is closed again at once: an open device can't be opened a
                // second time, so the next run() would otherwise fail.
                return FT_Open(0, &opened) == FT_OK && opened != nullptr &&
                       FT_Close(opened) == FT_OK;
            }
            case Call::Write:
                return FT_Write(h, "xy", 2, &value) == FT_OK && value == 2;
            case Call::GetStatus:
                // Compared with the live queue size rather than a constant, since earlier Read
                // runs consume bytes from the queue.
                return FT_GetStatus(h, &value, nullptr, nullptr) == FT_OK &&
                       value == bus().queuedReplyBytes("OTHER");
            case Call::Read: {
                // Each Read run queues one byte before reading it, so the queue never runs dry; a
                // read longer than what is queued is refused.
                bus().queueReply("OTHER", bytesOf("w"));
                char buffer[1] = {'q'};
                return FT_Read(h, buffer, 1, &value) == FT_OK && value == 1;
            }
            }
            // Reached only for a Call value that no case handles, which counts as failure.
            return false;
        };
        // Runs the call once: true when it failed and left its outputs alone.
        auto fails = [&]() {
            // The outputs start at sentinels (4242, "untouched", 0x77, 'q'), so fails() holds only
            // when the call failed and also left every output unwritten.
            std::uint32_t value = 4242;
            switch (call) {
            case Call::CreateDeviceInfoList:
                return FT_CreateDeviceInfoList(&value) != FT_OK && value == 4242;
            case Call::GetDeviceInfoDetail: {
                char serial[16] = "untouched";
                return FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, serial,
                                              nullptr, nullptr) != FT_OK &&
                       std::string(serial) == "untouched";
            }
            case Call::Open: {
                FT_HANDLE opened = reinterpret_cast<FT_HANDLE>(0x77);
                return FT_Open(0, &opened) != FT_OK && opened == reinterpret_cast<FT_HANDLE>(0x77);
            }
            case Call::Write:
                return FT_Write(h, "xy", 2, &value) != FT_OK && value == 4242;
            case Call::GetStatus:
                return FT_GetStatus(h, &value, nullptr, nullptr) != FT_OK && value == 4242;
            case Call::Read: {
                char buffer[1] = {'q'};
                return FT_Read(h, buffer, 1, &value) != FT_OK && value == 4242 && buffer[0] == 'q';
            }
            }
            return false;
        };

        // The first run() shows the call works before any failure is set.
        QVERIFY(run());
        // With one argument, failCall makes only the next call fail; the two runs after it pass
        // again.
        bus().failCall(call); // once
        QVERIFY(fails());
        QVERIFY(run());
        QVERIFY(run());

        // A count of 2 fails exactly the next two calls, then the third one passes.
        bus().failCall(call, 2);
        QVERIFY(fails());
        QVERIFY(fails());
        QVERIFY(run());

        // A count of -1 keeps failing until clearFailures(); five failures in a row show that it
        // does not run out.
        bus().failCall(call, -1); // until cleared
        for (int i = 0; i < 5; ++i) {
            QVERIFY(fails());
        }
        bus().clearFailures();
        QVERIFY(run());

        // The third argument lets that many calls pass first: pass, pass, fail once, then pass
        // again.
        bus().failCall(call, 1, 2); // two pass first
        QVERIFY(run());
        QVERIFY(run());
        QVERIFY(fails());
        QVERIFY(run());

        // A failure set until cleared is removed by reset(). In the CreateDeviceInfoList row the
        // count check below would fail if it were left; in every row it also shows that reset
        // detached both devices, so one attach gives a count of 1.
        bus().failCall(call, -1);
        bus().reset(); // reset clears failures as well
        bus().attach("DORVEX4F");
        std::uint32_t n = 0;
        QCOMPARE(FT_CreateDeviceInfoList(&n), FT_OK);
        QCOMPARE(n, 1u);
    }

    void failureOnlyAffectsItsCall()
    {
        bus().attach("DORVEX4F");
        // A Write failure set until cleared must not touch SetBaudRate, GetStatus or Close on the
        // same handle.
        bus().failCall(Call::Write, -1);
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        QCOMPARE(FT_SetBaudRate(h, 460800), FT_OK);
        QVERIFY(write(h, identify) != FT_OK);
        // The refused write records no bytes and, with rx at 0 below, queues no identify reply.
        QVERIFY(bus().received("DORVEX4F").empty());
        std::uint32_t rx = 1;
        QCOMPARE(FT_GetStatus(h, &rx, nullptr, nullptr), FT_OK);
        QCOMPARE(rx, 0u);
        QCOMPARE(FT_Close(h), FT_OK);
    }

    void byteStreamIsRecorded()
    {
        bus().attach("PLAIN");
        bus().attach("DORVEX4S");
        FT_HANDLE plain = openAt(0);
        FT_HANDLE sim = openAt(1);
        QVERIFY(plain && sim);
        QVERIFY(plain != sim);
        // The bytes include NUL, 0xFF, CR and LF, to show that the record keeps every byte value
        // in order.
        const std::vector<std::uint8_t> a = {0x00, 0xFF, 0x0D, 0x0A, 0x41};
        const std::vector<std::uint8_t> b = pattern(1000);
        QCOMPARE(write(plain, a), FT_OK);
        QCOMPARE(write(plain, b), FT_OK);
        QCOMPARE(write(sim, identify), FT_OK);
        std::vector<std::uint8_t> expected = a;
        expected.insert(expected.end(), b.begin(), b.end());
        QCOMPARE(bus().received("PLAIN"), expected);
        QCOMPARE(bus().received("DORVEX4S"), bytesOf(identify));

        // A zero-length write and a null count output are fine.
        QCOMPARE(FT_Write(plain, a.data(), 0, nullptr), FT_OK);
        QCOMPARE(FT_Write(plain, a.data(), 2, nullptr), FT_OK);
        expected.insert(expected.end(), a.begin(), a.begin() + 2);
        QCOMPARE(bus().received("PLAIN"), expected);

        // A device that is not a simulator only records.
        QCOMPARE(write(plain, identify + defaultConfiguration), FT_OK);
        QCOMPARE(bus().identifyCount("PLAIN"), 0);
        QCOMPARE(bus().queuedReplyBytes("PLAIN"), std::size_t(0));
        QVERIFY(bus().lastConfiguration("PLAIN").empty());
        QVERIFY(bus().ram("PLAIN").empty());

        // clearReceived empties the record of one serial only; the other device keeps its bytes,
        // and an unknown serial reads as empty.
        bus().clearReceived("PLAIN");
        QVERIFY(bus().received("PLAIN").empty());
        QCOMPARE(bus().received("DORVEX4S"), bytesOf(identify));
        QVERIFY(bus().received("unknown").empty());
    }

    void lineSettings()
    {
        bus().attach("DORVEX4L");
        emulated::LineSettings line = bus().lineSettings("DORVEX4L");
        // Before any setting call, baudRate reads 0 and dataCharacteristicsSet is false.
        QCOMPARE(line.baudRate, 0u);
        QVERIFY(!line.dataCharacteristicsSet);
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        QCOMPARE(FT_SetBaudRate(h, 460800), FT_OK);
        QCOMPARE(FT_SetDataCharacteristics(h, 8, 0, 0), FT_OK);
        line = bus().lineSettings("DORVEX4L");
        QCOMPARE(line.baudRate, 460800u);
        QCOMPARE(int(line.wordLength), 8);
        QCOMPARE(int(line.stopBits), 0);
        QCOMPARE(int(line.parity), 0);
        QVERIFY(line.dataCharacteristicsSet);

        // A later setting call replaces the earlier word length, stop bits and parity.
        QCOMPARE(FT_SetDataCharacteristics(h, 7, 2, 2), FT_OK);
        line = bus().lineSettings("DORVEX4L");
        QCOMPARE(int(line.wordLength), 7);
        QCOMPARE(int(line.stopBits), 2);
        QCOMPARE(int(line.parity), 2);

        // Codes outside the D2XX sets are refused and not recorded.
        QVERIFY(FT_SetDataCharacteristics(h, 9, 0, 0) != FT_OK);
        QVERIFY(FT_SetDataCharacteristics(h, 8, 1, 0) != FT_OK);
        QVERIFY(FT_SetDataCharacteristics(h, 8, 0, 5) != FT_OK);
        QVERIFY(FT_SetBaudRate(h, 0) != FT_OK);
        line = bus().lineSettings("DORVEX4L");
        QCOMPARE(line.baudRate, 460800u);
        QCOMPARE(int(line.wordLength), 7);
    }

    void openClose()
    {
        bus().attach("DORVEX4O");
        QVERIFY(!bus().isOpen("DORVEX4O"));
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        QVERIFY(bus().isOpen("DORVEX4O"));
        QCOMPARE(bus().openCount("DORVEX4O"), 1);

        // Like a real driver: an open device can't be opened again.
        FT_HANDLE second = reinterpret_cast<FT_HANDLE>(0x55);
        QVERIFY(FT_Open(0, &second) != FT_OK);
        QCOMPARE(second, reinterpret_cast<FT_HANDLE>(0x55));
        QCOMPARE(bus().openCount("DORVEX4O"), 1);
        // Index 1 with one device attached, index -1 and a null handle pointer are all refused.
        QVERIFY(FT_Open(1, &second) != FT_OK);
        QVERIFY(FT_Open(-1, &second) != FT_OK);
        QVERIFY(FT_Open(0, nullptr) != FT_OK);

        QCOMPARE(FT_Close(h), FT_OK);
        QVERIFY(!bus().isOpen("DORVEX4O"));
        QCOMPARE(bus().closeCount("DORVEX4O"), 1);
        // After FT_Close, every call that takes this handle fails.
        expectEveryHandleCallFails(h); // closed
        // A second close fails and does not raise closeCount.
        QVERIFY(FT_Close(h) != FT_OK); // twice
        QCOMPARE(bus().closeCount("DORVEX4O"), 1);

        FT_HANDLE again = openAt(0);
        QVERIFY(again);
        QVERIFY(again != h); // tokens are not reused
        // Reopening raises openCount to 2, and the new handle works for writing.
        QCOMPARE(bus().openCount("DORVEX4O"), 2);
        QCOMPARE(write(again, identify), FT_OK);
        QCOMPARE(FT_Close(again), FT_OK);
        QCOMPARE(bus().closeCount("DORVEX4O"), 2);
    }

    void detachedHandleStopsWorking()
    {
        bus().attach("FTFIRST");
        bus().attach("DORVEX4D");
        // The device at index 1 is used, so the test also covers a handle whose device is not the
        // first one.
        FT_HANDLE h = openAt(1);
        QVERIFY(h);
        QCOMPARE(write(h, identify), FT_OK);
        // A reply is queued before the detach, so the GetStatus and Read checks run on a handle
        // that had data waiting.
        bus().queueReply("DORVEX4D", bytesOf("xyz"));
        bus().detach("DORVEX4D");
        // Once the device is detached, every call on its handle fails, while its record stays
        // readable below.
        expectEveryHandleCallFails(h);
        QCOMPARE(bus().received("DORVEX4D"), bytesOf(identify));
        QCOMPARE(bus().lineSettings("DORVEX4D").baudRate, 0u);
        QVERIFY(bus().isOpen("DORVEX4D")); // the tool has not closed it yet

        // Closing a handle of a detached device frees it; it doesn't crash.
        QCOMPARE(FT_Close(h), FT_OK);
        QVERIFY(!bus().isOpen("DORVEX4D"));
        QCOMPARE(bus().closeCount("DORVEX4D"), 1);
        // A second close of the freed handle fails.
        QVERIFY(FT_Close(h) != FT_OK);

        // Plugged in again: a fresh device that opens normally.
        bus().attach("DORVEX4D");
        FT_HANDLE fresh = openAt(1);
        QVERIFY(fresh);
        QCOMPARE(write(fresh, identify), FT_OK);
        QCOMPARE(bus().identifyCount("DORVEX4D"), 1);
        QCOMPARE(bus().openCount("DORVEX4D"), 1);
    }

    void nullAndUnknownHandlesFail()
    {
        bus().attach("DORVEX4U");
        // A null handle fails every call and cannot be closed.
        expectEveryHandleCallFails(nullptr);
        QVERIFY(FT_Close(nullptr) != FT_OK);
        int local = 0;
        FT_HANDLE bogus = &local; // never dereferenced by the bus
        expectEveryHandleCallFails(bogus);
        QVERIFY(FT_Close(bogus) != FT_OK);
        // An address that was never handed out fails in the same way.
        expectEveryHandleCallFails(reinterpret_cast<FT_HANDLE>(0x1001));
        // None of these calls wrote to the attached device.
        QVERIFY(bus().received("DORVEX4U").empty());
    }

    // reset() makes every handle issued before it fail, even after the same serial is attached
    // again, and a new open gets a different handle.
    void handlesDieWithReset()
    {
        bus().attach("DORVEX4R");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        bus().reset();
        bus().attach("DORVEX4R");
        expectEveryHandleCallFails(h);
        QVERIFY(FT_Close(h) != FT_OK);
        FT_HANDLE fresh = openAt(0);
        QVERIFY(fresh);
        QVERIFY(fresh != h);
        QCOMPARE(write(fresh, identify), FT_OK);
        QCOMPARE(bus().identifyCount("DORVEX4R"), 1);
    }

    void replyQueue()
    {
        bus().attach("DORVEX4Q");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        // The three outputs start at 99, so the check of rx proves it was written as 0; a call
        // with null outputs also succeeds.
        std::uint32_t rx = 99, tx = 99, events = 99;
        QCOMPARE(FT_GetStatus(h, &rx, &tx, &events), FT_OK);
        QCOMPARE(rx, 0u);
        QCOMPARE(FT_GetStatus(h, nullptr, nullptr, nullptr), FT_OK);

        // The simulator answers MI, and nothing else.
        const std::string answer = emulated::identifyReply;
        // One write carries MI, MC and a zero-size MD; only MI queues an answer, so rx equals the
        // answer's length.
        QCOMPARE(write(h, identify + defaultConfiguration + mdHeader(0)), FT_OK);
        QCOMPARE(FT_GetStatus(h, &rx, nullptr, nullptr), FT_OK);
        QCOMPARE(rx, std::uint32_t(answer.size()));
        // text holds 32 bytes, so this read relies on the identify reply being no longer than
        // that.
        char text[32] = {};
        std::uint32_t got = 0;
        QCOMPARE(FT_Read(h, text, rx, &got), FT_OK);
        QCOMPARE(std::string(text, got), answer);

        // Two queued pieces of 100 and 200 bytes form one 300-byte queue in order. A 256-byte read
        // crosses the border between them and leaves 300 - 256 = 44 bytes.
        const std::vector<std::uint8_t> reply = pattern(300, 3);
        bus().queueReply("DORVEX4Q", std::vector<std::uint8_t>(reply.begin(), reply.begin() + 100));
        bus().queueReply("DORVEX4Q", std::vector<std::uint8_t>(reply.begin() + 100, reply.end()));
        QCOMPARE(bus().queuedReplyBytes("DORVEX4Q"), std::size_t(300));
        QCOMPARE(FT_GetStatus(h, &rx, nullptr, nullptr), FT_OK);
        QCOMPARE(rx, 300u);

        std::uint8_t buffer[256];
        QCOMPARE(FT_Read(h, buffer, 256, &got), FT_OK);
        QCOMPARE(got, 256u);
        QVERIFY(std::equal(buffer, buffer + 256, reply.begin()));
        QCOMPARE(FT_GetStatus(h, &rx, nullptr, nullptr), FT_OK);
        QCOMPARE(rx, 44u);
        QCOMPARE(bus().queuedReplyBytes("DORVEX4Q"), std::size_t(44));

        // Asking for more than is queued would wait on a real device: refused,
        // with the buffer, the count and the queue untouched.
        std::memset(buffer, 0x5A, sizeof buffer);
        got = 4242;
        // Asking for 45 when 44 are queued is refused as a whole; the buffer, the count and the
        // queue all stay as they were.
        QVERIFY(FT_Read(h, buffer, 45, &got) != FT_OK);
        QCOMPARE(got, 4242u);
        QVERIFY(
            std::all_of(buffer, buffer + sizeof buffer, [](std::uint8_t b) { return b == 0x5A; }));
        QCOMPARE(bus().queuedReplyBytes("DORVEX4Q"), std::size_t(44));
        QCOMPARE(FT_Read(h, buffer, 44, &got), FT_OK);
        QCOMPARE(got, 44u);
        QVERIFY(std::equal(buffer, buffer + 44, reply.begin() + 256));
        QCOMPARE(FT_GetStatus(h, &rx, nullptr, nullptr), FT_OK);
        QCOMPARE(rx, 0u);
        // With the queue empty, a 1-byte read is refused, while a 0-byte read succeeds and reports
        // 0.
        QVERIFY(FT_Read(h, buffer, 1, &got) != FT_OK);
        QCOMPARE(FT_Read(h, buffer, 0, &got), FT_OK);
        QCOMPARE(got, 0u);

        bus().queueReply("DORVEX4Q", bytesOf("ok"));
        // A null count pointer is accepted, and the two bytes are still taken from the queue.
        QCOMPARE(FT_Read(h, buffer, 2, nullptr), FT_OK);
        QCOMPARE(bus().queuedReplyBytes("DORVEX4Q"), std::size_t(0));
        // An unknown serial reports no queued bytes.
        QCOMPARE(bus().queuedReplyBytes("unknown"), std::size_t(0));
    }

    // Replies are queued per device: bytes queued for the device at index 1 show up only on that
    // device's handle.
    void repliesGoToTheirDevice()
    {
        bus().attach("DORVEX4A");
        bus().attach("FTOTHER");
        FT_HANDLE a = openAt(0);
        FT_HANDLE b = openAt(1);
        QVERIFY(a && b);
        bus().queueReply("FTOTHER", bytesOf("12345"));
        std::uint32_t rx = 0;
        QCOMPARE(FT_GetStatus(a, &rx, nullptr, nullptr), FT_OK);
        QCOMPARE(rx, 0u);
        QCOMPARE(FT_GetStatus(b, &rx, nullptr, nullptr), FT_OK);
        QCOMPARE(rx, 5u);
    }

    void simulatorStartsErased()
    {
        bus().attach("DORVEX4");
        const std::vector<std::uint8_t> ram = bus().ram("DORVEX4");
        // A simulator's RAM has simulatorRamSize bytes, 512 KiB, and all of them start at 0xFF.
        QCOMPARE(ram.size(), emulated::simulatorRamSize);
        QCOMPARE(ram.size(), std::size_t(512 * 1024));
        QVERIFY(std::all_of(ram.begin(), ram.end(), [](std::uint8_t b) { return b == 0xFF; }));
        QCOMPARE(bus().imageBytesReceived("DORVEX4"), std::size_t(0));
        QVERIFY(bus().lastConfiguration("DORVEX4").empty());
        QCOMPARE(bus().identifyCount("DORVEX4"), 0);
        // An unknown serial has no RAM. The lowercase serial and the serial that stops short of
        // the prefix are not simulators, so their RAM reads empty too.
        QVERIFY(bus().ram("unknown").empty());
        // The prefix is case-sensitive.
        bus().attach("dorvex4abc");
        QVERIFY(bus().ram("dorvex4abc").empty());
        bus().attach("DORVEX");
        QVERIFY(bus().ram("DORVEX").empty());
    }

    void simulatorImage8KiB()
    {
        bus().attach("DORVEX4-8K");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        const std::vector<std::uint8_t> image = pattern(8192, 11);
        // After the 16-byte header no image byte has arrived yet, so imageBytesReceived stays 0.
        QCOMPARE(write(h, mdHeader(8)), FT_OK);
        QCOMPARE(bus().imageBytesReceived("DORVEX4-8K"), std::size_t(0));
        QCOMPARE(write(h, image), FT_OK);
        QCOMPARE(bus().imageBytesReceived("DORVEX4-8K"), std::size_t(8192));
        const std::vector<std::uint8_t> ram = bus().ram("DORVEX4-8K");
        // The image fills RAM from offset 0, and everything past its 8192 bytes stays 0xFF.
        QVERIFY(std::equal(image.begin(), image.end(), ram.begin()));
        QVERIFY(
            std::all_of(ram.begin() + 8192, ram.end(), [](std::uint8_t b) { return b == 0xFF; }));
        // The record keeps the header and the image: 16 + 8192 bytes.
        QCOMPARE(bus().received("DORVEX4-8K").size(), std::size_t(16 + 8192));

        // Behind the image the stream is commands again, even MD lookalikes inside
        // the image were data.
        QCOMPARE(write(h, identify), FT_OK);
        QCOMPARE(bus().identifyCount("DORVEX4-8K"), 1);
        // The identify after the image leaves RAM as it was.
        QCOMPARE(bus().ram("DORVEX4-8K"), ram);
    }

    void simulatorImageDataLooksLikeCommands()
    {
        bus().attach("DORVEX4C");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        // Each round adds 48 bytes of valid command text; after 22 rounds there are 1056 bytes,
        // cut to 1024 in the middle of a command.
        std::string data;
        while (data.size() < 1024) {
            data += identify + defaultConfiguration + mdHeader(4);
        }
        data.resize(1024);
        // The 1 KiB header makes all 1024 following bytes image data, so no command inside them is
        // acted on.
        QCOMPARE(write(h, mdHeader(1) + data), FT_OK);
        QCOMPARE(bus().identifyCount("DORVEX4C"), 0);
        QVERIFY(bus().lastConfiguration("DORVEX4C").empty());
        QCOMPARE(bus().imageBytesReceived("DORVEX4C"), std::size_t(1024));
        const std::vector<std::uint8_t> ram = bus().ram("DORVEX4C");
        QVERIFY(std::equal(data.begin(), data.end(), ram.begin(),
                           [](char c, std::uint8_t b) { return std::uint8_t(c) == b; }));
        // ram[1024] still holding 0xFF shows that exactly 1024 bytes were stored.
        QCOMPARE(ram[1024], std::uint8_t(0xFF));
    }

    void simulatorImageSplitOverWrites()
    {
        bus().attach("DORVEX4SPLIT");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        const std::vector<std::uint8_t> image = pattern(64 * 1024, 5);
        // The stream is the 16-byte header followed by 65536 image bytes.
        std::vector<std::uint8_t> stream = bytesOf(mdHeader(64));
        stream.insert(stream.end(), image.begin(), image.end());
        // Odd pieces: the header itself split, pieces crossing the header/data border.
        const std::size_t pieces[] = {3, 5, 9, 1, 100, 4095, 7, 30000};
        std::size_t at = 0;
        std::size_t k = 0;
        while (at < stream.size()) {
            // k++ % 8 cycles through the eight sizes, and the last piece is trimmed to what
            // remains of the stream.
            const std::size_t n = std::min(pieces[k++ % 8], stream.size() - at);
            QCOMPARE(
                write(h, std::vector<std::uint8_t>(stream.begin() + at, stream.begin() + at + n)),
                FT_OK);
            at += n;
            // Image bytes are counted only after the 16 header bytes: at 17 the count is 1, and
            // before 16 it is 0.
            QCOMPARE(bus().imageBytesReceived("DORVEX4SPLIT"), at < 16 ? 0 : at - 16);
        }
        const std::vector<std::uint8_t> ram = bus().ram("DORVEX4SPLIT");
        QVERIFY(std::equal(image.begin(), image.end(), ram.begin()));
        QCOMPARE(ram[64 * 1024], std::uint8_t(0xFF));
        // The record holds the whole stream, joined back from all the pieces.
        QCOMPARE(bus().received("DORVEX4SPLIT"), stream);
    }

    // A 512-KiB image fills the RAM exactly, so the RAM equals the image with no 0xFF left at the
    // end.
    void simulatorFullImage()
    {
        bus().attach("DORVEX4FULL");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        const std::vector<std::uint8_t> image = pattern(512 * 1024, 1);
        QCOMPARE(write(h, mdHeader(512)), FT_OK);
        QCOMPARE(write(h, image), FT_OK);
        QCOMPARE(bus().imageBytesReceived("DORVEX4FULL"), std::size_t(512 * 1024));
        QCOMPARE(bus().ram("DORVEX4FULL"), image);
    }

    // A second header starts counting from 0 again and writes from offset 0. The first 8 KiB hold
    // the small image, 8 to 16 KiB still hold the big one, and everything from 16 KiB on is still
    // 0xFF.
    void simulatorSecondImageOverwrites()
    {
        bus().attach("DORVEX4TWO");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        const std::vector<std::uint8_t> big = pattern(16 * 1024, 2);
        const std::vector<std::uint8_t> small = pattern(8 * 1024, 9);
        QCOMPARE(write(h, mdHeader(16)), FT_OK);
        QCOMPARE(write(h, big), FT_OK);
        QCOMPARE(write(h, mdHeader(8)), FT_OK);
        QCOMPARE(write(h, std::vector<std::uint8_t>(small.begin(), small.begin() + 1000)), FT_OK);
        // After 1000 bytes of the second image the count reads 1000, which shows that the new
        // header reset the counter.
        QCOMPARE(bus().imageBytesReceived("DORVEX4TWO"), std::size_t(1000));
        QCOMPARE(write(h, std::vector<std::uint8_t>(small.begin() + 1000, small.end())), FT_OK);
        QCOMPARE(bus().imageBytesReceived("DORVEX4TWO"), std::size_t(8192));
        const std::vector<std::uint8_t> ram = bus().ram("DORVEX4TWO");
        QVERIFY(std::equal(small.begin(), small.end(), ram.begin()));
        QVERIFY(std::equal(big.begin() + 8192, big.end(), ram.begin() + 8192));
        QCOMPARE(ram[16 * 1024], std::uint8_t(0xFF));
    }

    void simulatorZeroSizeImage()
    {
        bus().attach("DORVEX4ZERO");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        // A zero-size MD has no data phase, so the identify right behind it in the same write is
        // parsed as a command.
        QCOMPARE(write(h, mdHeader(0) + identify), FT_OK);
        QCOMPARE(bus().imageBytesReceived("DORVEX4ZERO"), std::size_t(0));
        QCOMPARE(bus().identifyCount("DORVEX4ZERO"), 1);
    }

    void simulatorConfigurationAndIdentify()
    {
        bus().attach("DORVEX4CFG");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        // A valid MC command is kept whole, CR LF included, as the last configuration.
        QCOMPARE(write(h, defaultConfiguration), FT_OK);
        QCOMPARE(bus().lastConfiguration("DORVEX4CFG"), defaultConfiguration);
        QCOMPARE(write(h, identify), FT_OK);
        QCOMPARE(write(h, identify), FT_OK);
        QCOMPARE(bus().identifyCount("DORVEX4CFG"), 2);

        // The last accepted configuration is kept; a split command still counts.
        const std::string other = "MC6P255EN00000\r\n";
        // The first 7 bytes of a command change nothing; once the rest arrives, the joined command
        // is accepted.
        QCOMPARE(write(h, other.substr(0, 7)), FT_OK);
        QCOMPARE(bus().lastConfiguration("DORVEX4CFG"), defaultConfiguration);
        QCOMPARE(write(h, other.substr(7)), FT_OK);
        QCOMPARE(bus().lastConfiguration("DORVEX4CFG"), other);

        const std::string resetOff = "MC00001DN00000\r\n";
        const std::string selftest = "MC3N100ES00000\r\n";
        // With two configurations in one write the later one is kept, and writing the first one
        // again replaces it.
        QCOMPARE(write(h, resetOff + selftest), FT_OK);
        QCOMPARE(bus().lastConfiguration("DORVEX4CFG"), selftest);
        QCOMPARE(write(h, resetOff), FT_OK);
        QCOMPARE(bus().lastConfiguration("DORVEX4CFG"), resetOff);
    }

    void simulatorIgnoresMalformedCommands()
    {
        bus().attach("DORVEX4BAD");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        QCOMPARE(write(h, defaultConfiguration), FT_OK);
        // The comments name the field that each of the first seven variants gets wrong; the rest
        // alter MI, the MD size or its tail, or the command letters.
        const std::string malformed[] = {
            "MC7N050DN00000\r\n", // type outside '0'-'6'
            "MC0X050DN00000\r\n", // reset code
            "MC0N0A0DN00000\r\n", // reset time not digits
            "MC0N050XN00000\r\n", // buffers
            "MC0N050DX00000\r\n", // self-test
            "MC0N050DN00001\r\n", // trailing zeros
            "MC0N050DN00000\n\r", // line end
            "MI000000000001\r\n", "MD00A800000000\r\n", "MD000800000001\r\n",
            "XX000000000000\r\n", "mi000000000000\r\n",
        };
        // Each malformed command is still accepted as a write and recorded, but it is not acted
        // on.
        for (const std::string &m : malformed) {
            QCOMPARE(write(h, m), FT_OK);
        }
        // The earlier configuration survives, no identify is counted, and no image starts.
        QCOMPARE(bus().lastConfiguration("DORVEX4BAD"), defaultConfiguration);
        QCOMPARE(bus().identifyCount("DORVEX4BAD"), 0);
        QCOMPARE(bus().imageBytesReceived("DORVEX4BAD"), std::size_t(0));
        // Parsing goes on behind them.
        QCOMPARE(write(h, identify + "MC1P010EN00000\r\n"), FT_OK);
        QCOMPARE(bus().identifyCount("DORVEX4BAD"), 1);
        QCOMPARE(bus().lastConfiguration("DORVEX4BAD"), std::string("MC1P010EN00000\r\n"));
        const std::vector<std::uint8_t> ram = bus().ram("DORVEX4BAD");
        // RAM is still all 0xFF, so the malformed MD lines did not write any image bytes.
        QVERIFY(std::all_of(ram.begin(), ram.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }

    // Two devices with the same serial get separate indices and separate records.
    void sameSerialTwice()
    {
        bus().attach("DORVEX4SAME");
        bus().attach("DORVEX4SAME");
        QCOMPARE(bus().deviceCount(), std::size_t(2));
        FT_HANDLE first = openAt(0);
        FT_HANDLE second = openAt(1);
        QVERIFY(first && second);
        // The write to the first device does not show in the inspection below, which follows the
        // later one.
        QCOMPARE(write(first, identify), FT_OK);
        // Inspection follows the last attached one.
        QCOMPARE(bus().identifyCount("DORVEX4SAME"), 0);
        QCOMPARE(write(second, identify), FT_OK);
        QCOMPARE(bus().identifyCount("DORVEX4SAME"), 1);
        // Detach takes the last attached one that is still attached.
        bus().detach("DORVEX4SAME");
        QCOMPARE(bus().deviceCount(), std::size_t(1));
        // After the first detach, the earlier device's handle still works while the later one's
        // fails.
        QCOMPARE(write(first, identify), FT_OK);
        QVERIFY(write(second, identify) != FT_OK);
        // A second detach removes the remaining device with that serial.
        bus().detach("DORVEX4SAME");
        QCOMPARE(bus().deviceCount(), std::size_t(0));
    }

    void resetGivesCleanBus()
    {
        bus().attach("DORVEX4Z");
        bus().attach("OTHER");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        QCOMPARE(write(h, defaultConfiguration + identify), FT_OK);
        // Replies, failure settings and line timing are all set before reset(), to show that reset
        // clears each of them.
        bus().queueReply("DORVEX4Z", bytesOf("abc"));
        bus().failCall(Call::CreateDeviceInfoList, -1);
        bus().failCall(Call::Read, 3);
        // At a factor of 1.0, 46080 bytes are held for about 1 s, so at 1000.0 the write below
        // would be held far longer than 500 ms if the setting survived reset().
        bus().setLineTiming(1000.0);

        bus().reset();
        QCOMPARE(bus().deviceCount(), std::size_t(0));
        std::uint32_t n = 5;
        QCOMPARE(FT_CreateDeviceInfoList(&n), FT_OK);
        QCOMPARE(n, 0u);
        QVERIFY(bus().received("DORVEX4Z").empty());
        QVERIFY(!bus().isOpen("DORVEX4Z"));
        QCOMPARE(bus().openCount("DORVEX4Z"), 0);
        QCOMPARE(bus().queuedReplyBytes("DORVEX4Z"), std::size_t(0));
        QVERIFY(bus().lastConfiguration("DORVEX4Z").empty());

        bus().attach("DORVEX4Z");
        FT_HANDLE fresh = openAt(0);
        QVERIFY(fresh);
        QCOMPARE(bus().lineSettings("DORVEX4Z").baudRate, 0u);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(write(fresh, pattern(46080)), FT_OK); // timing is off again
        QVERIFY(timer.elapsed() < 500);
        std::uint32_t rx = 1;
        QCOMPARE(FT_GetStatus(fresh, &rx, nullptr, nullptr), FT_OK);
        QCOMPARE(rx, 0u);
        std::uint8_t buffer[4];
        std::uint32_t got = 1;
        // The Read failure armed before reset is gone: a zero-length read succeeds.
        QCOMPARE(FT_Read(fresh, buffer, 0, &got), FT_OK); // no failure left
        QCOMPARE(got, 0u);
        // The reattached simulator has a full, erased RAM again.
        QCOMPARE(bus().ram("DORVEX4Z").size(), emulated::simulatorRamSize);
        QCOMPARE(bus().ram("DORVEX4Z")[0], std::uint8_t(0xFF));
    }

    void lineTimingOffByDefault()
    {
        bus().attach("DORVEX4FAST");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(write(h, mdHeader(512)), FT_OK);
        // 16 + 524288 bytes pass well within 3 s, which shows that no hold is applied by default.
        QCOMPARE(write(h, pattern(512 * 1024)), FT_OK); // 11.4 s on a real line
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    }

    void lineTimingHoldsWrites()
    {
        bus().attach("DORVEX4SLOW");
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        // At a factor of 1.0 the bus holds writes for 46080 bytes per second: 4608 bytes take 100
        // ms. The check allows 95 ms for timer granularity.
        bus().setLineTiming(1.0);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(write(h, pattern(4608)), FT_OK); // 100 ms at 46080 bytes/s
        QVERIFY2(timer.elapsed() >= 95, qPrintable(QString::number(timer.elapsed())));

        // A factor of 0.25 scales the 1 s for 46080 bytes down to 250 ms, checked from 245 ms with
        // a loose upper bound.
        bus().setLineTiming(0.25);
        timer.restart();
        QCOMPARE(write(h, pattern(46080)), FT_OK); // 1 s scaled to 250 ms
        const qint64 scaled = timer.elapsed();
        QVERIFY2(scaled >= 245 && scaled < 5000, qPrintable(QString::number(scaled)));
        // Held writes are still recorded in full once their hold ends.
        QCOMPARE(bus().received("DORVEX4SLOW").size(), std::size_t(4608 + 46080));

        // A factor of 0.0 turns the hold off again.
        bus().setLineTiming(0.0);
        timer.restart();
        QCOMPARE(write(h, pattern(46080)), FT_OK);
        QVERIFY(timer.elapsed() < 200);
    }

    void lineTimingLeavesBusUsable()
    {
        bus().attach("DORVEX4HOLD");
        bus().attach("FTSECOND");
        FT_HANDLE h = openAt(0);
        FT_HANDLE other = openAt(1);
        QVERIFY(h && other);
        bus().setLineTiming(1.0);
        // 22 * 1024 = 22528 bytes at 46080 bytes per second gives about 489 ms, long enough for
        // the polling loop below.
        const std::vector<std::uint8_t> image = pattern(22 * 1024, 4); // held 489 ms

        std::atomic<bool> writing{true};
        // writeStatus starts at a value other than FT_OK and is read only after join(), so a
        // worker that never set it can't pass.
        FT_STATUS writeStatus = 1;
        std::thread worker([&] {
            // The header goes in its own write, so its 16 bytes are recorded before the long image
            // hold begins.
            writeStatus = write(h, mdHeader(22)); // 16 bytes: held 0.35 ms
            if (writeStatus == FT_OK) {
                writeStatus = write(h, image);
            }
            writing = false;
        });
        // Meanwhile the other thread uses the bus; the bytes arrive at the end of the hold.
        QVERIFY(QTest::qWaitFor(
            [&] { return bus().received("DORVEX4HOLD").size() == 16 || !writing; }, 10000));
        bool sawHold = false;
        // At most 20 rounds of about 5 ms each, well inside the 489 ms hold. Each round shows that
        // other threads can list devices, write to another device and inspect while the held write
        // has not yet been recorded.
        for (int i = 0; i < 20 && writing; ++i) {
            std::uint32_t n = 0;
            QCOMPARE(FT_CreateDeviceInfoList(&n), FT_OK);
            QCOMPARE(n, 2u);
            QCOMPARE(write(other, identify), FT_OK);
            QCOMPARE(bus().isOpen("DORVEX4HOLD"), true);
            if (writing) {
                sawHold = true;
                QCOMPARE(bus().imageBytesReceived("DORVEX4HOLD"), std::size_t(0));
                QCOMPARE(bus().received("DORVEX4HOLD").size(), std::size_t(16));
            }
            QTest::qWait(5);
        }
        worker.join();
        // sawHold proves that at least one round ran while the image write was still held.
        QVERIFY(sawHold);
        QCOMPARE(writeStatus, FT_OK);
        // Once the hold ends, the whole image is counted and stored in RAM.
        QCOMPARE(bus().imageBytesReceived("DORVEX4HOLD"), image.size());
        const std::vector<std::uint8_t> ram = bus().ram("DORVEX4HOLD");
        QVERIFY(std::equal(image.begin(), image.end(), ram.begin()));
    }

    // A write in its hold fails, unrecorded, when its device is detached, and
    // within a few milliseconds when the process is ending or every handle is
    // closed; later writes fail too, until reset().
    void holdCutShort_data()
    {
        // size sets the held length: 46080 / 4 = 11520 bytes is held 250 ms, and 512 KiB is held
        // about 11.4 s. closes is the close count expected afterwards: only the row that closes
        // every handle expects 1.
        QTest::addColumn<Cut>("cut");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("closes");
        QTest::newRow("device detached") << Cut::Detach << 46080 / 4 << 0;        // held 250 ms
        QTest::newRow("process ending") << Cut::ProcessEnding << 512 * 1024 << 0; // held 11.4 s
        QTest::newRow("every handle closed") << Cut::CloseEveryHandle << 512 * 1024 << 1;
    }

    void holdCutShort()
    {
        QFETCH(Cut, cut);
        QFETCH(int, size);
        QFETCH(int, closes);
        const std::string serial = "DORVEX4HELD";
        bus().attach(serial);
        FT_HANDLE h = openAt(0);
        QVERIFY(h);
        bus().setLineTiming(1.0);
        FT_STATUS status = FT_OK;
        // written starts at 4242, so the check after join shows that the cut write reported no
        // count.
        std::uint32_t written = 4242;
        const std::vector<std::uint8_t> data = pattern(static_cast<std::size_t>(size));
        QElapsedTimer timer;
        timer.start();
        std::thread worker([&] {
            status = FT_Write(h, data.data(), static_cast<std::uint32_t>(data.size()), &written);
        });
        // The 50 ms wait lets the worker's write enter its hold before the cut.
        QTest::qWait(50);
        switch (cut) {
        case Cut::Detach:
            bus().detach(serial);
            break;
        case Cut::ProcessEnding:
            d2xx::processEnding();
            break;
        case Cut::CloseEveryHandle:
            d2xx::closeEveryHandle();
            break;
        }
        worker.join();
        // Finishing under 1 s means even the 11.4 s hold ended early after the cut.
        QVERIFY2(timer.elapsed() < 1000, "the hold ran on");
        QVERIFY(status != FT_OK);
        QCOMPARE(written, 4242u);
        // Later writes fail too, held or unheld as in dorvex4-emulated, and record nothing.
        for (const double timing : {1.0, 0.0}) {
            bus().setLineTiming(timing);
            QVERIFY(write(h, identify) != FT_OK);
        }
        // Nothing was recorded, not even the bytes of the write that was held.
        QVERIFY(bus().received(serial).empty());
        QCOMPARE(bus().closeCount(serial), closes);

        // After reset() and a new attach, the serial records writes again.
        bus().reset();
        bus().attach(serial);
        FT_HANDLE fresh = openAt(0);
        QVERIFY(fresh);
        QCOMPARE(write(fresh, identify), FT_OK);
        QCOMPARE(bus().received(serial), bytesOf(identify));
    }

    void twoThreadsHammering()
    {
        bus().attach("DORVEX4HAMMER");
        // The tool thread does 2000 rounds of listing, reading the detail, writing MI, checking
        // the status and reading, while this thread attaches, detaches and inspects at the same
        // time.
        constexpr int rounds = 2000;
        std::atomic<long> repliesQueued{0};
        std::atomic<bool> failed{false};
        std::atomic<bool> done{false};
        // done ends this thread's loop; stopped tells the tool thread that no more replies will be
        // queued, so it can drain the queue and compare totals.
        std::atomic<bool> stopped{false};

        // Thread 1: the tool's side, a transmission-like loop over the simulator.
        std::thread tool([&] {
            FT_HANDLE h = nullptr;
            if (FT_Open(0, &h) != FT_OK) {
                failed = true;
                done = true;
                return;
            }
            long read = 0;
            for (int i = 0; i < rounds; ++i) {
                std::uint32_t n = 0;
                std::uint32_t written = 0;
                char serial[16];
                // The simulator was attached first and later devices are attached behind it, so
                // index 0 is always this serial.
                if (FT_CreateDeviceInfoList(&n) != FT_OK || n < 1 ||
                    FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, serial, nullptr,
                                           nullptr) != FT_OK ||
                    std::string(serial) != "DORVEX4HAMMER" ||
                    FT_Write(h, identify.data(), 16, &written) != FT_OK || written != 16) {
                    failed = true;
                }
                std::uint32_t rx = 0;
                if (FT_GetStatus(h, &rx, nullptr, nullptr) != FT_OK) {
                    failed = true;
                }
                if (rx > 0) {
                    std::uint8_t buffer[256];
                    std::uint32_t got = 0;
                    // Only this thread reads, and the other thread only adds, so a read of at most
                    // rx bytes is never refused for asking more than is queued.
                    if (FT_Read(h, buffer, std::min<std::uint32_t>(rx, 256), &got) != FT_OK) {
                        failed = true;
                    }
                    read += got;
                }
            }
            done = true;
            while (!stopped) {
                std::this_thread::yield();
            }
            // Collect the rest of what was queued.
            for (;;) {
                std::uint32_t rx = 0;
                std::uint8_t buffer[256];
                std::uint32_t got = 0;
                if (FT_GetStatus(h, &rx, nullptr, nullptr) != FT_OK ||
                    FT_Read(h, buffer, std::min<std::uint32_t>(rx, 256), &got) != FT_OK) {
                    failed = true;
                    break;
                }
                if (got == 0) {
                    break;
                }
                read += got;
            }
            // The other thread's replies and the simulator's answers to MI.
            if (read != repliesQueued + rounds * long(sizeof emulated::identifyReply - 1)) {
                failed = true;
            }
            // The single close here is what the final closeCount check expects.
            FT_Close(h);
        });

        // Thread 2 (this one): the test's side, plugging other devices and inspecting.
        int k = 0;
        while (!done) {
            // Each round attaches and detaches the same name, so index 1 is always the device just
            // attached.
            const std::string name = "FT" + std::to_string(k % 3);
            bus().attach(name);
            // Two bytes are queued each round, which is why repliesQueued grows by 2.
            bus().queueReply("DORVEX4HAMMER", {std::uint8_t(k), 'r'});
            repliesQueued += 2;
            (void)bus().received("DORVEX4HAMMER");
            (void)bus().identifyCount("DORVEX4HAMMER");
            (void)bus().queuedReplyBytes("DORVEX4HAMMER");
            FT_HANDLE other = nullptr;
            // Opens the newly attached device and writes one byte with a null count, then closes
            // it before the detach.
            if (FT_Open(1, &other) == FT_OK) {
                FT_Write(other, "z", 1, nullptr);
                FT_Close(other);
            }
            bus().detach(name);
            ++k;
        }
        stopped = true;
        tool.join();
        QVERIFY(!failed);
        QVERIFY(k > 0);
        // Only the tool thread wrote to this serial: 2000 identify commands of 16 bytes each.
        QCOMPARE(bus().identifyCount("DORVEX4HAMMER"), rounds);
        QCOMPARE(bus().received("DORVEX4HAMMER").size(), std::size_t(rounds * 16));
        QCOMPARE(bus().closeCount("DORVEX4HAMMER"), 1);
        // Every name attached in the loop was detached again, so only the simulator remains.
        QCOMPARE(bus().deviceCount(), std::size_t(1));
    }
};

// Runs the test class without a GUI application; the moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestEmulatedBus)
#include "tst_emulatedbus.moc"
