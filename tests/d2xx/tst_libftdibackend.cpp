// Tests of the libftdi backend that run without hardware. On a machine without
// an FTDI device (or without any USB bus) every call must fail cleanly or find
// nothing, never crash; null and unknown handles must fail for every call.
// Anything that needs a real device is exercised on hardware only.

#include "d2xx/d2xx.h"

#include <QtTest>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Every call that takes a handle fails for `h` and leaves its outputs alone.
void expectEveryHandleCallFails(FT_HANDLE h)
{
    std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t count = 4242;
    std::uint32_t rx = 4242, tx = 4242, events = 4242;
    QVERIFY(FT_SetBaudRate(h, 460800) != FT_OK);
    QVERIFY(FT_SetDataCharacteristics(h, 8, 0, 0) != FT_OK);
    QVERIFY(FT_Write(h, buffer, sizeof buffer, &count) != FT_OK);
    QCOMPARE(count, 4242u);
    QVERIFY(FT_Write(h, buffer, sizeof buffer, nullptr) != FT_OK);
    QVERIFY(FT_GetStatus(h, &rx, &tx, &events) != FT_OK);
    QCOMPARE(rx, 4242u);
    QVERIFY(FT_GetStatus(h, nullptr, nullptr, nullptr) != FT_OK);
    QVERIFY(FT_Read(h, buffer, sizeof buffer, &count) != FT_OK);
    QCOMPARE(count, 4242u);
    QCOMPARE(buffer[0], std::uint8_t(1));
    QVERIFY(FT_Read(h, nullptr, 0, nullptr) != FT_OK);
    QVERIFY(FT_Close(h) != FT_OK);
}

} // namespace

class TestLibftdiBackend : public QObject
{
    Q_OBJECT

private slots:
    void noDeviceGivesZeroOrFailure()
    {
        std::uint32_t n = 4242;
        const FT_STATUS status = FT_CreateDeviceInfoList(&n);
        qInfo("FT_CreateDeviceInfoList: status %u, count %u", status, n);
        if (status != FT_OK) {
            QCOMPARE(n, 4242u); // the count is left alone on failure
        } else if (n > 0) {
            QSKIP("FTDI devices are attached: these tests are for a machine without any");
        }
        QVERIFY(FT_CreateDeviceInfoList(nullptr) == status);
    }

    void nothingToOpenOrProbe()
    {
        std::uint32_t n = 0;
        if (FT_CreateDeviceInfoList(&n) == FT_OK && n > 0) {
            QSKIP("FTDI devices are attached: these tests are for a machine without any");
        }
        char serial[16];
        std::memset(serial, 'x', sizeof serial);
        std::uint32_t flags = 4242;
        FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(0x42);
        QVERIFY(FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, serial, nullptr,
                                       &handle) != FT_OK);
        QCOMPARE(serial[0], 'x');
        QCOMPARE(flags, 4242u);
        QVERIFY(FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) != FT_OK);
        QVERIFY(FT_GetDeviceInfoDetail(0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr, serial,
                                       nullptr, nullptr) != FT_OK);
        QVERIFY(FT_Open(0, &handle) != FT_OK);
        QCOMPARE(handle, reinterpret_cast<FT_HANDLE>(0x42));
        QVERIFY(FT_Open(-1, &handle) != FT_OK);
        QVERIFY(FT_Open(12345, &handle) != FT_OK);
        QVERIFY(FT_Open(0, nullptr) != FT_OK);
    }

    void nullHandleFails() { expectEveryHandleCallFails(nullptr); }

    void unknownHandlesFail()
    {
        int local = 0;
        expectEveryHandleCallFails(&local); // never dereferenced by the backend
        expectEveryHandleCallFails(reinterpret_cast<FT_HANDLE>(0x1000));
        expectEveryHandleCallFails(reinterpret_cast<FT_HANDLE>(~std::uintptr_t(0)));
    }

    void callsFromTwoThreads()
    {
        auto hammer = [] {
            for (int i = 0; i < 20; ++i) {
                std::uint32_t n = 0;
                FT_CreateDeviceInfoList(&n);
                char serial[16];
                FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, serial, nullptr,
                                       nullptr);
                FT_HANDLE h = nullptr;
                if (FT_Open(0, &h) == FT_OK) {
                    FT_Close(h);
                }
                std::uint32_t rx = 0;
                FT_GetStatus(nullptr, &rx, nullptr, nullptr);
            }
        };
        std::thread other(hammer);
        hammer();
        other.join();
        expectEveryHandleCallFails(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestLibftdiBackend)
#include "tst_libftdibackend.moc"
