// The connection manager and the message log across threads, without a main
// window: racing first calls, the device lock during a transmission, and the
// log lines that a transmission thread hands to the GUI thread.

#include "d2xx/emulatedbus.h"
#include "device/connectionmanager.h"
#include "device/devicecommands.h"
#include "device/transmissionthread.h"
#include "tests/device/devicetest.h"
#include "ui/messagelog.h"

#include <QSignalSpy>
#include <QTextEdit>
#include <QtTest>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using emulated::Call;
using emulated::EmulatedBus;

namespace {

const std::string simulator = "DORVEX4123";
const std::string defaultConfiguration = "MC0N050DN00000\r\n";

EmulatedBus &bus()
{
    return EmulatedBus::instance();
}

ConnectionManager *manager()
{
    return ConnectionManager::instance();
}

std::string received(const std::string &serial)
{
    const std::vector<std::uint8_t> bytes = bus().received(serial);
    return std::string(bytes.begin(), bytes.end());
}

// Waits for a transmission thread to end. QThread::wait synchronises inside
// Qt, where the thread sanitizer does not look; the thread's last step under
// the device lock comes after its every use of the thread object, so taking
// that lock here orders those uses before the object is destroyed.
bool finish(TransmissionThread &transmission)
{
    if (!transmission.wait(60000)) {
        return false;
    }
    manager()->readReply();
    return true;
}

} // namespace

class TestDeviceThreads : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        bus().reset();
        view.clear();
    }

    void cleanupTestCase()
    {
        MessageLog::instance()->setTextEdit(nullptr);
        bus().reset();
    }

    // Runs in a process of its own, so these are the very first calls.
    void firstCallsRace()
    {
        constexpr int threadCount = 8;
        std::atomic<int> ready{0};
        std::vector<ConnectionManager *> managers(threadCount, nullptr);
        std::vector<MessageLog *> logs(threadCount, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < threadCount; ++i) {
            threads.emplace_back([&, i]() {
                ++ready;
                while (ready.load() < threadCount) {
                    std::this_thread::yield();
                }
                if (i % 2 == 0) {
                    managers[i] = ConnectionManager::instance();
                } else {
                    logs[i] = MessageLog::instance();
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (int i = 0; i < threadCount; ++i) {
            QVERIFY(i % 2 == 0 ? managers[i] == manager() : logs[i] == MessageLog::instance());
        }
        QVERIFY(manager() != nullptr);
        // The log shows its lines on the GUI thread whichever thread made it.
        QCOMPARE(MessageLog::instance()->thread(), qApp->thread());
    }

    // While a transmission holds the device, a command from the GUI thread is
    // refused at once and never lands between the header and the image.
    void commandRefusedDuringTransmission()
    {
        MessageLog::instance()->setTextEdit(&view);
        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        view.clear();
        bus().clearReceived(simulator);
        bus().queueReply(simulator, {'O', 'K', '!'});
        devicetest::DebugCapture debug;

        const QByteArray image(8192, '\xA5');
        const std::string header = DeviceCommands::memorySize(image.size());
        // The image write takes several seconds on the emulated line.
        bus().setLineTiming(25.0);
        TransmissionThread transmission(image.constData(), image.size());
        transmission.start();
        QVERIFY(QTest::qWaitFor([&]() { return received(simulator) == header; }, 20000));

        // The image is still on its way: the transmission holds the device.
        QCOMPARE(manager()->sendConfiguration(), 1);
        manager()->readReply();
        QCOMPARE(received(simulator), header);
        QCOMPARE(bus().queuedReplyBytes(simulator), std::size_t(3));

        // Keep trying for the rest of the transmission.
        while (transmission.isRunning()) {
            manager()->sendConfiguration();
            QThread::msleep(1);
        }
        QVERIFY(finish(transmission));
        bus().setLineTiming(0.0);
        QCOMPARE(manager()->sendConfiguration(), 0);

        // Header, the whole image, then only whole configuration commands.
        const std::string stream = received(simulator);
        QCOMPARE(stream.substr(0, 16), header);
        QCOMPARE(QByteArray::fromStdString(stream.substr(16, 8192)), image);
        const std::string rest = stream.substr(16 + 8192);
        QVERIFY(!rest.empty() && rest.size() % 16 == 0);
        for (std::size_t i = 0; i < rest.size(); i += 16) {
            QCOMPARE(rest.substr(i, 16), defaultConfiguration);
        }

        // The reply was read by the transmission, behind its image.
        QCOMPARE(bus().queuedReplyBytes(simulator), std::size_t(0));
        QCOMPARE(debug.linesStartingWith("Received : 3  bytes ").size(), 1);
        QCOMPARE(bus().ram(simulator)[8191], std::uint8_t(0xA5));

        // Refusals are silent; the transmission's own lines come in order.
        QVERIFY(QTest::qWaitFor([&]() { return devicetest::lines(view).size() >= 2; }, 20000));
        QCOMPARE(devicetest::lines(view),
                 QStringList({"Transmission started...", "Data sent to simulator (8kB)"}));
    }

    // Many transmissions against a GUI thread that sends commands as fast as it
    // can: the commands that get through land between transmissions only, never
    // between a header and its image.
    void commandsNeverLandInsideTransmissions()
    {
        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        bus().clearReceived(simulator);

        constexpr int transmissions = 300;
        const QByteArray image(8192, '\xA5');
        manager()->transmitData = image.constData();
        manager()->transmitSize = image.size();
        QSignalSpy succeeded(manager(), &ConnectionManager::transmissionSuccess);
        const devicetest::DebugCapture quiet;
        std::atomic<bool> done{false};
        std::thread worker([&done]() {
            for (int i = 0; i < transmissions; ++i) {
                manager()->startTransmission();
            }
            done = true;
        });
        while (!done) {
            manager()->sendConfiguration();
        }
        worker.join();
        QCOMPARE(succeeded.count(), transmissions);

        const std::string stream = received(simulator);
        const std::string header = DeviceCommands::memorySize(image.size());
        int headers = 0;
        std::size_t i = 0;
        while (i < stream.size()) {
            const std::string command = stream.substr(i, 16);
            if (command == defaultConfiguration) {
                i += 16;
                continue;
            }
            QCOMPARE(command, header);
            QCOMPARE(QByteArray::fromStdString(stream.substr(i + 16, image.size())), image);
            ++headers;
            i += 16 + image.size();
        }
        QCOMPARE(headers, transmissions);
    }

    // A transmission thread reports by log lines, carried to the GUI thread.
    void transmissionThreadLines_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("refusedWrite"); // 0 none, 1 the header, 2 the image
        QTest::addColumn<bool>("unplugged");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("colours");
        QTest::addColumn<int>("arrived"); // bytes the simulator received

        const QString started = "Transmission started...";
        QTest::newRow("8 KiB") << 8192 << 0 << false
                               << QStringList{started, "Data sent to simulator (8kB)"}
                               << QStringList{"black", "black"} << 16 + 8192;
        QTest::newRow("512 KiB") << 524288 << 0 << false
                                 << QStringList{started, "Data sent to simulator (512kB)"}
                                 << QStringList{"black", "black"} << 16 + 524288;
        // Without its header the image would be taken for commands: it stays back.
        QTest::newRow("header refused")
            << 16384 << 1 << false << QStringList{started, "Transmission error!"}
            << QStringList{"black", "black"} << 0;
        QTest::newRow("image refused")
            << 8192 << 2 << false << QStringList{started, "Transmission error!"}
            << QStringList{"black", "black"} << 16;
        QTest::newRow("unplugged")
            << 8192 << 0 << true
            << QStringList{started, "dorVEX4 not found!", "Transmission error!"}
            << QStringList{"black", "red", "black"} << 0;
    }

    void transmissionThreadLines()
    {
        QFETCH(int, size);
        QFETCH(int, refusedWrite);
        QFETCH(bool, unplugged);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, colours);
        QFETCH(int, arrived);

        MessageLog::instance()->setTextEdit(&view);
        bus().attach(simulator);
        QCOMPARE(manager()->connectDevice(), 0);
        view.clear();
        bus().clearReceived(simulator);
        if (unplugged) {
            bus().detach(simulator);
        }
        if (refusedWrite > 0) {
            bus().failCall(Call::Write, 1, refusedWrite - 1);
        }
        QSignalSpy succeeded(manager(), &ConnectionManager::transmissionSuccess);
        QSignalSpy failed(manager(), &ConnectionManager::transmissionFailed);

        QByteArray image(size, '\0');
        for (int i = 0; i < size; ++i) {
            image[i] = static_cast<char>(i * 7 + i / 256);
        }
        TransmissionThread transmission(image.constData(), image.size());
        transmission.start();
        QVERIFY(finish(transmission));

        // Nothing has reached the view before the GUI thread runs its events.
        QVERIFY(devicetest::lines(view).isEmpty());
        QVERIFY(QTest::qWaitFor([&]() { return devicetest::lines(view).size() >= lines.size(); },
                                20000));
        QCoreApplication::processEvents();
        QCOMPARE(devicetest::lines(view), lines);
        for (int i = 0; i < colours.size(); ++i) {
            QCOMPARE(devicetest::lineColor(view, i), QColor(colours[i]));
        }
        QCOMPARE(succeeded.count() + failed.count(), 0);
        QCOMPARE(received(simulator).size(), std::size_t(arrived));

        const std::vector<std::uint8_t> ram = bus().ram(simulator);
        const QByteArray stored(reinterpret_cast<const char *>(ram.data()), size);
        if (lines.last().startsWith("Data sent")) {
            QCOMPARE(stored, image);
            QCOMPARE(bus().imageBytesReceived(simulator), std::size_t(size));
        } else {
            QCOMPARE(stored, QByteArray(size, '\xFF'));
        }
    }

    // Lines of one thread keep their order and colours on the GUI thread.
    void messageLogKeepsOrderAcrossThreads()
    {
        MessageLog::instance()->setTextEdit(&view);
        constexpr int lineCount = 200;
        std::thread worker([]() {
            for (int i = 0; i < lineCount; ++i) {
                const QString line = QString::number(i);
                if (i % 3 == 0) {
                    MessageLog::instance()->error(line);
                } else {
                    MessageLog::instance()->info(line);
                }
            }
        });
        worker.join();
        QVERIFY(devicetest::lines(view).isEmpty());
        QVERIFY(
            QTest::qWaitFor([&]() { return devicetest::lines(view).size() >= lineCount; }, 20000));
        const QStringList shown = devicetest::lines(view);
        QCOMPARE(shown.size(), lineCount);
        for (int i = 0; i < lineCount; ++i) {
            QCOMPARE(shown[i], QString::number(i));
            QCOMPARE(devicetest::lineColor(view, i), QColor(i % 3 == 0 ? "red" : "black"));
        }
        // On the GUI thread a line is shown at once.
        MessageLog::instance()->info(QStringLiteral("direct"));
        QCOMPARE(devicetest::lines(view).last(), QString("direct"));
    }

    // Nothing in the tool calls it; it brings the manager back from a worker thread.
    void moveToMainThread()
    {
        if (manager()->thread() != qApp->thread()) {
            QSKIP("needs a process of its own (run the test function alone)");
        }
        QThread worker;
        worker.start();
        manager()->moveToThread(&worker);
        QCOMPARE(manager()->thread(), &worker);
        QMetaObject::invokeMethod(
            manager(), []() { manager()->moveToMainThread(); }, Qt::BlockingQueuedConnection);
        QCOMPARE(manager()->thread(), qApp->thread());
        worker.quit();
        QVERIFY(worker.wait(20000));
    }

private:
    QTextEdit view;
};

QTEST_MAIN(TestDeviceThreads)
#include "test_devicethreads.moc"
