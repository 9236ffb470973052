// The connection manager on its own, on one thread and without a main window:
// probing, connecting, writing and reading over the emulated bus.

#include "d2xx/emulatedbus.h"
#include "device/connectionmanager.h"
#include "device/devicecommands.h"
#include "tests/device/devicetest.h"
#include "tests/support/linesettings.h"
#include "ui/messagelog.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

using emulated::Call;
using emulated::EmulatedBus;

// Lets QTest data columns and QFETCH carry Call values and lists of them.
Q_DECLARE_METATYPE(emulated::Call)

namespace {

// Begins with the exact prefix DORVEX4, so matching it sets the serial number to "123".
const std::string simulator = "DORVEX4123";
// The default configuration command: 14 characters plus CR LF make the 16 bytes that the write
// debug lines report.
const std::string defaultConfiguration = "MC0N050DN00000\r\n";
// Log view lines written by connecting: found in black, not found in red.
const QString notFound = QStringLiteral("dorVEX4 not found!");
const QString found = QStringLiteral("dorVEX4 v1.0; 512kB RAM");
const std::string identifyReply = emulated::identifyReply;

EmulatedBus &bus()
{
    return EmulatedBus::instance();
}

ConnectionManager *manager()
{
    return ConnectionManager::instance();
}

// Everything the emulated device has received since the last reset or clearReceived, as a string.
std::string received(const std::string &serial)
{
    const std::vector<std::uint8_t> bytes = bus().received(serial);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> bytesOf(const std::string &text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The text of a "Received :" debug line with that byte count, or "<other line>".
QString receivedText(const QString &line, const QString &count)
{
    // The count must match exactly, and two spaces precede "bytes", as in the debug line the
    // manager prints.
    const QString prefix = "Received : " + count + "  bytes ";
    if (!line.startsWith(prefix)) {
        return QStringLiteral("<other line>");
    }
    QString text = line.mid(prefix.size());
    // The debug stream may quote a string.
    if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"')) {
        text = text.mid(1, text.size() - 2);
    }
    return text;
}

int write(const std::string &bytes)
{
    // The manager returns 0 when the write succeeds and 1 when it is refused or fails.
    return manager()->writeToDevice(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

} // namespace

class TestConnectionManager : public QObject
{
    Q_OBJECT

private slots:
    // The log view is attached once for the whole run; init only clears it.
    void initTestCase() { MessageLog::instance()->setTextEdit(&view); }

    void init()
    {
        // The manager is a singleton and persists across test functions, so every test starts from
        // an empty bus, an empty view and the default configuration.
        bus().reset();
        view.clear();
        *manager()->configuration() = DeviceConfiguration();
    }

    void cleanupTestCase()
    {
        MessageLog::instance()->setTextEdit(nullptr);
        bus().reset();
    }

    // Runs first in its process: nothing has connected yet.
    void freshManager()
    {
        QVERIFY(manager() == ConnectionManager::instance());
        QCOMPARE(manager()->serialNumber(), QString());
        QCOMPARE(manager()->configuration()->configurationCommand(), defaultConfiguration);

        // A device is there but nothing was opened: refused without a word.
        bus().attach(simulator);
        devicetest::DebugCapture debug;
        // A device is attached but none was opened, so the write reports failure, and nothing
        // reaches the device or either log.
        QCOMPARE(write(defaultConfiguration), 1);
        QCOMPARE(received(simulator), std::string());
        QVERIFY(devicetest::lines(view).isEmpty());
        QVERIFY(debug.lines().isEmpty());
    }

    // A serial matches only when it starts with the case-sensitive seven characters DORVEX4; the
    // rest becomes the serial number, and a non-match sets it to "- ".
    void matchDevice_data()
    {
        QTest::addColumn<QByteArray>("serialNumber");
        QTest::addColumn<int>("match");
        QTest::addColumn<QString>("serial");

        QTest::newRow("simulator") << QByteArray("DORVEX40417") << 1 << QString("0417");
        QTest::newRow("exactly the prefix") << QByteArray("DORVEX4") << 1 << QString();
        QTest::newRow("rest in UTF-8")
            << QByteArray("DORVEX4-\xc3\xa9") << 1 << QString::fromUtf8("-\xc3\xa9");
        QTest::newRow("lower case") << QByteArray("dorvex4123") << 0 << QString("- ");
        QTest::newRow("mixed case") << QByteArray("DorVEX4123") << 0 << QString("- ");
        QTest::newRow("six characters") << QByteArray("DORVEX") << 0 << QString("- ");
        QTest::newRow("seventh character differs")
            << QByteArray("DORVEX5123") << 0 << QString("- ");
        QTest::newRow("prefix not at the start") << QByteArray("XDORVEX4") << 0 << QString("- ");
        QTest::newRow("empty") << QByteArray() << 0 << QString("- ");
    }

    void matchDevice()
    {
        QFETCH(QByteArray, serialNumber);
        QFETCH(int, match);
        QFETCH(QString, serial);

        // Seeds the serial "-before", so each row shows whether matching overwrote it.
        manager()->matchDevice("DORVEX4-before");
        QCOMPARE(manager()->matchDevice(serialNumber.toStdString()), match);
        QCOMPARE(manager()->serialNumber(), serial);
    }

    void findDevice()
    {
        // With nothing attached, no index matches and -1 comes back.
        QCOMPARE(manager()->findDevice(0), -1);

        bus().attach("FT000001");
        bus().attach("DORVEX4A");
        bus().attach("DORVEX4B");
        QCOMPARE(manager()->deviceSerialNumber(0), std::string("FT000001"));
        QCOMPARE(manager()->deviceSerialNumber(3), std::string());
        // Probes indices 0 to 2 and returns the first match: index 1, DORVEX4A, whose rest is "A".
        QCOMPARE(manager()->findDevice(3), 1);
        QCOMPARE(manager()->serialNumber(), QString("A"));

        // The count bounds the probe.
        QCOMPARE(manager()->findDevice(1), -1);
        QCOMPARE(manager()->serialNumber(), QString("- "));

        // A serial number that cannot be read does not match.
        bus().failCall(Call::GetDeviceInfoDetail, 2);
        QCOMPARE(manager()->findDevice(3), 2);
        QCOMPARE(manager()->serialNumber(), QString("B"));
    }

    void connectDevice_data()
    {
        // Each row lists the attached serials, the bus calls made to fail, the expected result and
        // serial number, and the one device expected to end open, or an empty string for none.
        QTest::addColumn<QStringList>("attached");
        QTest::addColumn<QList<emulated::Call>>("failures");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("opened");

        using Calls = QList<emulated::Call>;
        QTest::newRow("simulator") << QStringList{"DORVEX4123"} << Calls() << 0 << "123"
                                   << "DORVEX4123";
        QTest::newRow("behind another device")
            << QStringList{"FT000001", "DORVEX4777"} << Calls() << 0 << "777"
            << "DORVEX4777";
        QTest::newRow("first of two simulators")
            << QStringList{"DORVEX4A", "DORVEX4B"} << Calls() << 0 << "A"
            << "DORVEX4A";
        // A refused configuration write or a failed reply read still counts as a successful
        // connection.
        QTest::newRow("configuration refused")
            << QStringList{"DORVEX4123"} << Calls{Call::Write} << 0 << "123"
            << "DORVEX4123";
        QTest::newRow("reply read fails")
            << QStringList{"DORVEX4123"} << Calls{Call::GetStatus, Call::Read} << 0 << "123"
            << "DORVEX4123";
        // Serial stays what it was when nothing is attached or nothing can be counted.
        QTest::newRow("nothing attached") << QStringList() << Calls() << 1 << "-before"
                                          << "";
        QTest::newRow("count fails")
            << QStringList{"DORVEX4123"} << Calls{Call::CreateDeviceInfoList} << 1 << "-before"
            << "";
        QTest::newRow("no simulator")
            << QStringList{"FT000001", "dorvex4123"} << Calls() << 1 << "- "
            << "";
        // The serial is already set to "123" when the open fails.
        QTest::newRow("open fails") << QStringList{"DORVEX4123"} << Calls{Call::Open} << 1 << "123"
                                    << "";
    }

    void connectDevice()
    {
        QFETCH(QStringList, attached);
        QFETCH(QList<emulated::Call>, failures);
        QFETCH(int, result);
        QFETCH(QString, serial);
        QFETCH(QString, opened);

        manager()->matchDevice("DORVEX4-before");
        for (const QString &name : attached) {
            bus().attach(name.toStdString());
        }
        for (Call call : failures) {
            bus().failCall(call);
        }
        // "ID" is queued before connecting, so a successful reply read returns it ahead of the
        // simulator's answer to identify.
        bus().queueReply(opened.toStdString(), bytesOf("ID"));

        devicetest::DebugCapture debug;
        QCOMPARE(manager()->connectDevice(), result);
        QCOMPARE(manager()->serialNumber(), serial);
        const QStringList log = devicetest::lines(view);
        // Every outcome writes exactly one log line.
        QCOMPARE(log, QStringList{result == 0 ? found : notFound});
        QCOMPARE(devicetest::lineColor(view, 0), QColor(result == 0 ? "black" : "red"));

        for (const QString &name : attached) {
            const std::string device = name.toStdString();
            // Devices other than the expected one must stay closed and receive nothing.
            if (name != opened) {
                QVERIFY(!bus().isOpen(device));
                QCOMPARE(received(device), std::string());
                continue;
            }
            QVERIFY(bus().isOpen(device));
            QCOMPARE(linesettings::text(bus().lineSettings(device)),
                     QStringLiteral("460800 baud, 8N1"));
            const bool configurationRefused = failures.contains(Call::Write);
            // The identify command is expected even when the configuration write was refused.
            QCOMPARE(received(device),
                     (configurationRefused ? "" : defaultConfiguration) + DeviceCommands::identify);
            // Read behind the MI write, the reply holds the simulator's answer to it.
            const bool replyRead = !failures.contains(Call::GetStatus);
            const QStringList replies = debug.linesStartingWith("Received");
            QCOMPARE(replies.size(), replyRead ? 1 : 0);
            if (replyRead) {
                const std::string reply = "ID" + identifyReply;
                QCOMPARE(receivedText(replies.first(), QString::number(reply.size())),
                         QString::fromStdString(reply));
            }
            // When nothing was read, the queue still holds "ID" (2 bytes) plus the identify reply.
            QCOMPARE(bus().queuedReplyBytes(device),
                     replyRead ? std::size_t(0) : 2 + identifyReply.size());
        }
    }

    // A device left open by an earlier connection would refuse to open again.
    void reconnectClosesTheOpenHandle()
    {
        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        // The failed write leaves the handle open, so the second connection must close it first:
        // two opens and one close.
        bus().failCall(Call::Write);
        QCOMPARE(write("x"), 1);

        QCOMPARE(manager()->connectDevice(), 0);
        QCOMPARE(bus().openCount(simulator), 2);
        QCOMPARE(bus().closeCount(simulator), 1);
        QVERIFY(bus().isOpen(simulator));
        QCOMPARE(devicetest::lines(view), QStringList({found, found}));

        // The configuration must reach the device over the new handle.
        bus().clearReceived(simulator);
        QCOMPARE(manager()->sendConfiguration(), 0);
        QCOMPARE(received(simulator), defaultConfiguration);
    }

    void reconnectAfterReplug()
    {
        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        bus().detach(simulator);
        // With the device gone, both calls fail and each logs "not found", which makes up the two
        // middle log lines.
        QCOMPARE(manager()->sendConfiguration(), 1);
        QCOMPARE(manager()->connectDevice(), 1);

        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        QVERIFY(bus().isOpen(simulator));
        // Only one configuration and one identify command are expected, not two of each.
        QCOMPARE(received(simulator), defaultConfiguration + DeviceCommands::identify);
        QCOMPARE(devicetest::lines(view), QStringList({found, notFound, notFound, found}));
    }

    void writeToDevice_data()
    {
        // Each row chooses whether the simulator is unplugged, whether another device stays
        // attached, which bus calls fail, the expected result, and whether "not found" is logged.
        QTest::addColumn<bool>("detachSimulator");
        QTest::addColumn<bool>("otherDevice");
        QTest::addColumn<QList<emulated::Call>>("failures");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("notFoundLogged");

        using Calls = QList<emulated::Call>;
        QTest::newRow("written") << false << false << Calls() << 0 << false;
        QTest::newRow("refused by the device")
            << false << false << Calls{Call::Write} << 1 << false;
        // "Not found" is logged only when the device count finds nothing; with FT000001 still
        // attached the write fails without a log line.
        QTest::newRow("unplugged") << true << false << Calls() << 1 << true;
        QTest::newRow("unplugged, another device stays") << true << true << Calls() << 1 << false;
        QTest::newRow("device count fails")
            << false << false << Calls{Call::CreateDeviceInfoList} << 1 << true;
    }

    void writeToDevice()
    {
        QFETCH(bool, detachSimulator);
        QFETCH(bool, otherDevice);
        QFETCH(QList<emulated::Call>, failures);
        QFETCH(int, result);
        QFETCH(bool, notFoundLogged);

        if (otherDevice) {
            bus().attach("FT000001");
        }
        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        // Only the write under test should show in the received bytes and in the log view.
        bus().clearReceived(simulator);
        view.clear();
        if (detachSimulator) {
            bus().detach(simulator);
        }
        for (Call call : failures) {
            bus().failCall(call);
        }

        devicetest::DebugCapture debug;
        QCOMPARE(write(defaultConfiguration), result);
        QCOMPARE(received(simulator), result == 0 ? defaultConfiguration : std::string());
        QCOMPARE(debug.lines(),
                 result == 0 ? QStringList{"16 Bytes written to device"} : QStringList());
        QCOMPARE(devicetest::lines(view), notFoundLogged ? QStringList{notFound} : QStringList());
        if (notFoundLogged) {
            QCOMPARE(devicetest::lineColor(view, 0), QColor("red"));
        }
    }

    void commandsGoOutWhole()
    {
        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        bus().clearReceived(simulator);

        // The fields fill the command in order, MC, type, reset, reset time, buffers, then N00000,
        // giving "MC6P255EN00000\r\n".
        manager()->configuration()->setType('6');
        manager()->configuration()->setReset('P');
        manager()->configuration()->setResetTime("255");
        manager()->configuration()->setBuffers('E');
        devicetest::DebugCapture debug;
        QCOMPARE(manager()->sendConfiguration(), 0);
        // The size goes out in kilobytes as four digits: 524288 / 1024 = 512 gives "0512", and
        // 1025 gives "0001".
        QCOMPARE(manager()->sendMemorySize(524288), 0);
        QCOMPARE(manager()->sendMemorySize(1025), 0);
        QCOMPARE(received(simulator),
                 std::string("MC6P255EN00000\r\nMD051200000000\r\nMD000100000000\r\n"));
        // All three commands are 16 bytes long, and each one goes out in a single write.
        QCOMPARE(debug.linesStartingWith("16 Bytes written").size(), 3);
        // Only the MC command counts as configuration; the MD commands that follow do not replace
        // it.
        QCOMPARE(bus().lastConfiguration(simulator), std::string("MC6P255EN00000\r\n"));
    }

    // The reply is never waited for: only what is queued, at most 256 bytes a read.
    void readReply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QList<emulated::Call>>("failures");
        QTest::addColumn<QStringList>("printed");
        // A printed entry is "count:text" for one expected debug line; left is how many reply
        // bytes stay queued afterwards.
        QTest::addColumn<int>("left");

        using Calls = QList<emulated::Call>;
        // The first read takes 256 bytes and leaves 44, all of them 'b'.
        const QByteArray long300 = QByteArray(256, 'a') + QByteArray(44, 'b');
        QTest::newRow("nothing queued") << QByteArray() << Calls() << QStringList() << 0;
        QTest::newRow("short") << QByteArray("OK") << Calls() << QStringList{"2:OK"} << 0;
        QTest::newRow("256 bytes")
            << QByteArray(256, 'a') << Calls() << QStringList{"256:" + QString(256, 'a')} << 0;
        QTest::newRow("300 bytes")
            << long300 << Calls() << QStringList{"256:" + QString(256, 'a')} << 44;
        // All 5 bytes are counted, but the printed text stops at the NUL.
        QTest::newRow("text ends at a NUL")
            << QByteArray("ab\0cd", 5) << Calls() << QStringList{"5:ab"} << 0;
        // A failing call prints nothing and leaves both bytes queued.
        QTest::newRow("status fails")
            << QByteArray("OK") << Calls{Call::GetStatus} << QStringList() << 2;
        QTest::newRow("read fails") << QByteArray("OK") << Calls{Call::Read} << QStringList() << 2;
    }

    void readReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QList<emulated::Call>, failures);
        QFETCH(QStringList, printed);
        QFETCH(int, left);

        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        bus().queueReply(simulator, std::vector<std::uint8_t>(reply.begin(), reply.end()));
        for (Call call : failures) {
            bus().failCall(call);
        }

        devicetest::DebugCapture debug;
        manager()->readReply();
        const QStringList lines = debug.lines();
        QCOMPARE(lines.size(), printed.size());
        for (int i = 0; i < lines.size(); ++i) {
            const QString count = printed[i].section(':', 0, 0);
            // section(':', 1) takes everything after the first colon.
            QCOMPARE(receivedText(lines[i], count), printed[i].section(':', 1));
        }
        QCOMPARE(bus().queuedReplyBytes(simulator), std::size_t(left));
    }

    void restOfLongReplyComesNextRead()
    {
        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        bus().queueReply(simulator, std::vector<std::uint8_t>(300, 'z'));
        devicetest::DebugCapture debug;
        // The third read finds nothing queued and prints no line, so only two lines appear.
        manager()->readReply();
        manager()->readReply();
        manager()->readReply();
        const QStringList lines = debug.lines();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(receivedText(lines[0], "256"), QString(256, 'z'));
        QCOMPARE(receivedText(lines[1], "44"), QString(44, 'z'));
        QCOMPARE(bus().queuedReplyBytes(simulator), std::size_t(0));
    }

    void sendIdentifyReadsTheReply()
    {
        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        bus().clearReceived(simulator);
        devicetest::DebugCapture debug;
        manager()->sendIdentify();
        QCOMPARE(received(simulator), DeviceCommands::identify);
        // Two identify commands: one from connectDevice and one from sendIdentify.
        QCOMPARE(bus().identifyCount(simulator), 2);
        QCOMPARE(debug.linesStartingWith("Received").size(), 1);
        QCOMPARE(receivedText(debug.linesStartingWith("Received").value(0),
                              QString::number(identifyReply.size())),
                 QString::fromStdString(identifyReply));
        QCOMPARE(bus().queuedReplyBytes(simulator), std::size_t(0));
    }

    void isDevicePresent()
    {
        // Any attached device counts as present, including one whose serial does not match; a
        // failed count counts as none.
        QVERIFY(!manager()->isDevicePresent());
        bus().attach("FT000001");
        QVERIFY(manager()->isDevicePresent());
        bus().failCall(Call::CreateDeviceInfoList);
        QVERIFY(!manager()->isDevicePresent());
    }

    void writeSentFileReplacesTheFile()
    {
        const QTemporaryDir dir;
        const QString previous = QDir::currentPath();
        // writeSentFile uses the relative name sentFile.txt, so the current directory is moved
        // into the temporary one.
        QDir::setCurrent(dir.path());
        {
            QFile old(QStringLiteral("sentFile.txt"));
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(100, 'x'));
        }
        // NUL, 0xff and CR LF must come through unchanged, and the 5 bytes must replace the 100
        // bytes already in the file, not be added to them.
        const char data[] = {'\x00', '\xff', 'A', '\r', '\n'};
        manager()->writeSentFile(data, 5);
        QFile file(QStringLiteral("sentFile.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray(data, 5));
        // Restored before dir goes out of scope and removes the directory.
        QDir::setCurrent(previous);
    }

private:
    // MessageLog writes into this view; the tests read its lines and colours back.
    QTextEdit view;
};

// A full application object, since the tests create and use a QTextEdit.
QTEST_MAIN(TestConnectionManager)
#include "test_connectionmanager.moc"
