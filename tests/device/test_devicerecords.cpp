// The serial line settings, the configuration record and the 16-byte command formats.

#include "device/devicecommands.h"
#include "device/deviceconfiguration.h"
#include "device/portsettings.h"

#include <QtTest>

#include <string>

namespace {

// Every command goes out as one 16-byte record ending in CR LF.
void verifyFrame(const std::string &command)
{
    // A command of the wrong length fails here before its last two bytes are checked. Bytes 14 and
    // 15 are the final two of the 16.
    QCOMPARE(command.size(), std::size_t(16));
    QCOMPARE(command[14], '\r');
    QCOMPARE(command[15], '\n');
}

} // namespace

// Checks the port settings, the configuration record and its MC command, and the MD and MI
// commands from DeviceCommands, with no device attached.
class TestDeviceRecords : public QObject
{
    Q_OBJECT

private slots:
    // A PortSettings built by default must already hold these values. They are read back exactly
    // as stored.
    void portSettingsAreEightNoneOneAt460800()
    {
        const PortSettings settings;
        QCOMPARE(settings.baudRate(), std::int32_t(460800));
        QCOMPARE(settings.wordLength(), std::uint8_t(8));
        QCOMPARE(settings.stopBits(), std::uint8_t(0));
        QCOMPARE(settings.parity(), std::uint8_t(0));
    }

    // Each setter stores its argument unchanged, values other than the defaults included.
    void portSettingsSettersStore()
    {
        PortSettings settings;
        settings.setBaudRate(9600);
        settings.setWordLength(7);
        settings.setStopBits(2);
        settings.setParity(4);
        QCOMPARE(settings.baudRate(), std::int32_t(9600));
        QCOMPARE(settings.wordLength(), std::uint8_t(7));
        QCOMPARE(settings.stopBits(), std::uint8_t(2));
        QCOMPARE(settings.parity(), std::uint8_t(4));
    }

    // These defaults are the fields that the "defaults" row below expects in MC0N050DN00000.
    void configurationDefaults()
    {
        const DeviceConfiguration configuration;
        QCOMPARE(configuration.type(), '0');
        QCOMPARE(configuration.reset(), 'N');
        QCOMPARE(configuration.resetTime(), std::string("050"));
        QCOMPARE(configuration.buffers(), 'D');
        QCOMPARE(configuration.selftest(), 'N');
        QCOMPARE(configuration.romSize(), std::int32_t(8192));
    }

    // Each row gives five fields and the whole command built from them. The command is MC, then
    // type, reset, three reset-time characters, buffers, selftest, five zeros and CR LF: 2 + 1 + 1
    // + 3 + 1 + 1 + 5 + 2 = 16 bytes.
    void configurationCommand_data()
    {
        QTest::addColumn<char>("type");
        QTest::addColumn<char>("reset");
        QTest::addColumn<QByteArray>("resetTime");
        QTest::addColumn<char>("buffers");
        QTest::addColumn<char>("selftest");
        QTest::addColumn<QByteArray>("command");

        QTest::newRow("defaults") << '0' << 'N' << QByteArray("050") << 'D' << 'N'
                                  << QByteArray("MC0N050DN00000\r\n");
        QTest::newRow("largest") << '6' << 'P' << QByteArray("255") << 'E' << 'N'
                                 << QByteArray("MC6P255EN00000\r\n");
        // Reset '0' follows type '0', so the command begins MC00, and the reset time 001 takes
        // bytes 4 to 6.
        QTest::newRow("reset off, shortest time")
            << '0' << '0' << QByteArray("001") << 'D' << 'N' << QByteArray("MC00001DN00000\r\n");
        QTest::newRow("self-test")
            << '3' << 'N' << QByteArray("100") << 'D' << 'S' << QByteArray("MC3N100DS00000\r\n");
    }

    void configurationCommand()
    {
        QFETCH(char, type);
        QFETCH(char, reset);
        QFETCH(QByteArray, resetTime);
        QFETCH(char, buffers);
        QFETCH(char, selftest);
        QFETCH(QByteArray, command);

        DeviceConfiguration configuration;
        configuration.setType(type);
        configuration.setReset(reset);
        configuration.setResetTime(resetTime.toStdString());
        configuration.setBuffers(buffers);
        configuration.setSelftest(selftest);
        // The getters are checked before the command, so a field that was never stored is caught
        // apart from a wrong format.
        QCOMPARE(configuration.type(), type);
        QCOMPARE(configuration.reset(), reset);
        QCOMPARE(configuration.resetTime(), resetTime.toStdString());
        QCOMPARE(configuration.buffers(), buffers);
        QCOMPARE(configuration.selftest(), selftest);

        // The command is built from the fields as they stand at the call, as the selftest test
        // below shows by building it again after a change.
        const std::string text = configuration.configurationCommand();
        QCOMPARE(QByteArray::fromStdString(text), command);
        verifyFrame(text);
    }

    // M and C take bytes 0 and 1, type byte 2, reset byte 3, the reset time bytes 4 to 6 and
    // buffers byte 7, so selftest lands at byte 8.
    void selftestChangesOnlyByteEight()
    {
        DeviceConfiguration configuration;
        const std::string before = configuration.configurationCommand();
        configuration.setSelftest('S');
        const std::string during = configuration.configurationCommand();
        configuration.setSelftest('N');
        // Setting selftest back to N must give the same text as before, so the flag leaves no
        // other trace.
        QCOMPARE(configuration.configurationCommand(), before);
        QCOMPARE(during.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            QCOMPARE(during[i], i == 8 ? 'S' : before[i]);
        }
    }

    void resetTimeTextIsCopied()
    {
        DeviceConfiguration configuration;
        std::string text = "123";
        configuration.setResetTime(text);
        // The stored reset time is its own copy, so changing the caller's string afterwards leaves
        // it at 123.
        text[0] = '9';
        QCOMPARE(configuration.resetTime(), std::string("123"));
    }

    // The ROM size of each type, and the MD header announcing exactly that size.
    void romSizeAndHeader_data()
    {
        QTest::addColumn<char>("type");
        QTest::addColumn<int>("romSize");
        QTest::addColumn<QByteArray>("header");

        QTest::newRow("2764") << '0' << 0x2000 << QByteArray("MD000800000000\r\n");
        QTest::newRow("27128") << '1' << 0x4000 << QByteArray("MD001600000000\r\n");
        QTest::newRow("27256") << '2' << 0x8000 << QByteArray("MD003200000000\r\n");
        QTest::newRow("27512") << '3' << 0x10000 << QByteArray("MD006400000000\r\n");
        QTest::newRow("27010") << '4' << 0x20000 << QByteArray("MD012800000000\r\n");
        QTest::newRow("27020") << '5' << 0x40000 << QByteArray("MD025600000000\r\n");
        QTest::newRow("27040") << '6' << 0x80000 << QByteArray("MD051200000000\r\n");
    }

    // The type selects the ROM size, and memorySize writes that size in KiB. Type '0' gives 0x2000
    // = 8192 bytes, and 8192 / 1024 = 8 is written as 0008.
    void romSizeAndHeader()
    {
        QFETCH(char, type);
        QFETCH(int, romSize);
        QFETCH(QByteArray, header);

        DeviceConfiguration configuration;
        configuration.setType(type);
        QCOMPARE(configuration.romSize(), romSize);
        const std::string text = DeviceCommands::memorySize(configuration.romSize());
        QCOMPARE(QByteArray::fromStdString(text), header);
        verifyFrame(text);
    }

    // The size field counts whole KiB; the format switches at 10 and 100 KiB.
    void memorySizeField_data()
    {
        QTest::addColumn<int>("byteCount");
        QTest::addColumn<QByteArray>("digits");

        QTest::newRow("0") << 0 << QByteArray("0000");
        QTest::newRow("1023 drops the remainder") << 1023 << QByteArray("0000");
        QTest::newRow("1024") << 1024 << QByteArray("0001");
        QTest::newRow("1025 drops the remainder") << 1025 << QByteArray("0001");
        QTest::newRow("9 KiB") << 9 * 1024 << QByteArray("0009");
        QTest::newRow("just under 10 KiB") << 10 * 1024 - 1 << QByteArray("0009");
        QTest::newRow("10 KiB") << 10 * 1024 << QByteArray("0010");
        QTest::newRow("99 KiB") << 99 * 1024 + 1023 << QByteArray("0099");
        QTest::newRow("100 KiB") << 100 * 1024 << QByteArray("0100");
        QTest::newRow("999 KiB") << 999 * 1024 << QByteArray("0999");
    }

    void memorySizeField()
    {
        QFETCH(int, byteCount);
        QFETCH(QByteArray, digits);

        const std::string text = DeviceCommands::memorySize(byteCount);
        // Only the four digits after MD depend on the byte count; the eight digits after them are
        // zero in every row.
        QCOMPARE(QByteArray::fromStdString(text), "MD" + digits + "00000000\r\n");
        verifyFrame(text);
    }

    void identifyCommand()
    {
        // identify is a fixed string and must keep the same 16-byte frame as the built commands.
        QCOMPARE(DeviceCommands::identify, std::string("MI000000000000\r\n"));
        verifyFrame(DeviceCommands::identify);
    }
};

// No application object is created, as none of these slots needs an event loop.
QTEST_APPLESS_MAIN(TestDeviceRecords)
#include "test_devicerecords.moc"
