// Send, Reload + send and the device commands, driven through the real main
// window against the emulated simulator: what goes out on the line, what lands
// in the simulator's RAM, the log lines and the command states they leave.

#include "d2xx/emulatedbus.h"
#include "device/connectionmanager.h"
#include "tests/support/guitest.h"
#include "tests/support/imagefiles.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using emulated::Call;

namespace {

using guitest::settingsFilePath;
using imagefiles::difference;
using imagefiles::header;
using imagefiles::pattern;
using imagefiles::record;
using imagefiles::toByteArray;
using imagefiles::writeFile;

const std::string simulator = "DORVEX4123";
constexpr int fullImage = 512 * 1024;

emulated::EmulatedBus &bus()
{
    return emulated::EmulatedBus::instance();
}

// What the simulator received since the stream was last cleared.
QByteArray received()
{
    return toByteArray(bus().received(simulator));
}

QByteArray filled(const QByteArray &image, int size)
{
    return image.left(size) + QByteArray(std::max(0, size - image.size()), '\xFF');
}

const QStringList ready = guitest::readyCommands();
const QStringList sending = {"menu Exit"};
const QStringList disconnected = guitest::disconnectedCommands();

QList<QWidget *> transmissionWindows()
{
    return guitest::visibleWindows("TransmissionWindow");
}

// Keeps the thread it lives on busy until released. Reached by name only and
// without state of its own, so nothing of the test is shared with the worker
// but the flag.
class WorkerBlocker : public QObject
{
    Q_OBJECT

public:
    static std::atomic<bool> released;

public slots:
    void block()
    {
        while (!released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

std::atomic<bool> WorkerBlocker::released{false};

// How a send is made to fail.
enum class Failure
{
    WriteRefused,              // the simulator refuses a write
    NoDeviceCounted,           // the count of devices before a write fails
    Unplugged,                 // the simulator goes, no other device is attached
    UnpluggedBesideOtherDevice // the simulator goes, another FTDI device stays
};

const std::string otherDevice = "FT232R0001";
const QString found = QStringLiteral("dorVEX4 v1.0; 512kB RAM");
const QString notFound = QStringLiteral("dorVEX4 not found!");
const QByteArray identify = "MI000000000000\r\n";

// What a test unplugs or plugs in, put back for the next case: on restore(), or
// when a check fails on the way.
class Plugging
{
public:
    ~Plugging() { restore(); }

    void attachOtherDevice()
    {
        bus().attach(otherDevice);
        otherAttached = true;
    }

    void unplugSimulator()
    {
        bus().detach(simulator);
        simulatorGone = true;
    }

    // The simulator alone on the bus, the line at full speed, no failure left.
    void restore()
    {
        bus().setLineTiming(0);
        bus().clearFailures();
        if (otherAttached) {
            bus().detach(otherDevice);
        }
        if (simulatorGone) {
            bus().attach(simulator);
        }
        otherAttached = simulatorGone = false;
    }

private:
    bool otherAttached = false;
    bool simulatorGone = false;
};

// Watches the main window's commands (actions and buttons): counts the changes
// made off the GUI thread, and notes the log's last line each time "Reconnect"
// is turned on. Destroyed, it watches no more: nothing stays connected to it.
class CommandChanges : public QObject
{
public:
    explicit CommandChanges(MainWindow *window)
    {
        QAction *reconnect = guitest::action(window, QStringLiteral("Reconnect"));
        reconnectWasOn = reconnect->isEnabled();
        connect(
            reconnect, &QAction::changed, this,
            [this, reconnect, window] {
                const bool on = reconnect->isEnabled();
                if (on && !reconnectWasOn && QThread::currentThread() == qApp->thread()) {
                    const QStringList lines = guitest::logLines(window);
                    reconnectOnBehind.append(lines.isEmpty() ? QString() : lines.constLast());
                }
                reconnectWasOn = on;
            },
            Qt::DirectConnection);
        for (QAction *action : window->findChildren<QAction *>()) {
            connect(action, &QAction::changed, this, &CommandChanges::note, Qt::DirectConnection);
        }
        for (QPushButton *button : window->findChildren<QPushButton *>()) {
            button->installEventFilter(this);
        }
    }

    std::atomic<int> offGuiThread{0};
    QStringList reconnectOnBehind; // read and written on the GUI thread only

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange) {
            note();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void note()
    {
        if (QThread::currentThread() != qApp->thread()) {
            ++offGuiThread;
        }
    }

    bool reconnectWasOn = false;
};

} // namespace

Q_DECLARE_METATYPE(Failure)

class TestSend : public QObject
{
    Q_OBJECT

private:
    // One main window per process: the table rows of a function share it.
    MainWindow *window()
    {
        if (!mainWindow) {
            mainWindow = std::make_unique<MainWindow>();
            mainWindow->show();
            if (!activate()) {
                qWarning("main window not active");
            }
        }
        return mainWindow.get();
    }

    bool activate()
    {
        QApplication::setActiveWindow(mainWindow.get());
        return QTest::qWaitForWindowActive(mainWindow.get());
    }

    void press(Qt::Key key)
    {
        activate();
        QTest::keyClick(window(), key);
    }

    void trigger(const QString &action) { guitest::action(window(), action)->trigger(); }

    void click(const QString &button)
    {
        QTest::mouseClick(guitest::button(window(), button), Qt::LeftButton);
    }

    // Send by button, menu entry or key.
    void send(const QString &how)
    {
        if (how == QLatin1String("key")) {
            press(Qt::Key_S);
        } else if (how == QLatin1String("menu")) {
            trigger(QStringLiteral("Send"));
        } else {
            click(QStringLiteral("Send"));
        }
    }

    QString path(const QString &name) const { return dir->filePath(name); }

    bool loadFile(const QString &name, const QByteArray &content)
    {
        if (!writeFile(path(name), content)) {
            return false;
        }
        guitest::answerFileDialog(path(name));
        click(QStringLiteral("Load"));
        return guitest::logLines(window()).constLast().startsWith(QStringLiteral("File "));
    }

    // Picks the EPROM type in the "Device" option window.
    bool chooseDeviceType(int index)
    {
        click(QStringLiteral("Device"));
        const QList<QWidget *> windows = guitest::visibleWindows("DeviceWindow");
        if (windows.size() != 1) {
            return false;
        }
        windows.first()->findChild<QComboBox *>()->setCurrentIndex(index);
        QTest::mouseClick(guitest::button(windows.first(), QStringLiteral("Done")), Qt::LeftButton);
        return guitest::logLines(window()).constLast() ==
               QStringLiteral("Device set to ") + epromTypeNames.at(index);
    }

    QStringList linesFrom(int first) { return guitest::logLines(window()).mid(first); }
    int lineCount() { return guitest::logLines(window()).size(); }

    // The first line since line `first` that ends a send (refused, failed or
    // done); empty while there is none.
    QString endingLineFrom(int first)
    {
        for (const QString &line : linesFrom(first)) {
            if (line == QLatin1String("No file loaded!") ||
                line == QLatin1String("Transmission error!") ||
                line.startsWith(QLatin1String("Data sent to simulator"))) {
                return line;
            }
        }
        return QString();
    }

    // Waits for the line that ends a send, whichever it is, so that a send
    // that ends otherwise than expected fails its check at once.
    QString outcomeFrom(int first)
    {
        if (!QTest::qWaitFor([&] { return !endingLineFrom(first).isEmpty(); }, 60000)) {
            return QStringLiteral("<no outcome after 60 s>");
        }
        return endingLineFrom(first);
    }

    // Waits for the header of a send begun after line `first`; false at once
    // when the send ends without it.
    bool waitForHeader(int first)
    {
        const auto headerOut = [] { return received().size() >= 16; };
        return QTest::qWaitFor([&] { return headerOut() || !endingLineFrom(first).isEmpty(); },
                               60000) &&
               headerOut();
    }

    // Closes the main window (or chooses "Exit") while a slow send of 512 KiB
    // runs, inside the application's own event loop.
    void shutDownDuringTransmission(bool exit);

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<MainWindow> mainWindow;

private slots:
    void initTestCase()
    {
        // A HEX load prints the whole image on the debug output.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        bus().reset();
        bus().attach(simulator);
        dir.reset(guitest::enterTemporaryWorkingDirectory());
        QVERIFY(dir->isValid());
    }

    void cleanupTestCase()
    {
        mainWindow.reset();
        bus().setLineTiming(0);
    }

    void sendNeedsLoadedFile_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("how");
        // The first row must run on a fresh window.
        QTest::newRow("before any load") << "none"
                                         << "button";
        QTest::newRow("file deleted") << "deleted"
                                      << "menu";
        QTest::newRow("file emptied") << "emptied"
                                      << "key";
        QTest::newRow("empty raw file") << "empty raw"
                                        << "button";
        QTest::newRow("empty HEX file") << "empty hex"
                                        << "key";
    }

    void sendNeedsLoadedFile()
    {
        QFETCH(QString, setup);
        QFETCH(QString, how);
        window();
        if (setup == QLatin1String("deleted")) {
            QVERIFY(loadFile(QStringLiteral("d.bin"), pattern(100)));
            QVERIFY(QFile::remove(path(QStringLiteral("d.bin"))));
        } else if (setup == QLatin1String("emptied")) {
            QVERIFY(loadFile(QStringLiteral("t.bin"), pattern(100)));
            QVERIFY(writeFile(path(QStringLiteral("t.bin")), QByteArray()));
        } else if (setup == QLatin1String("empty raw")) {
            QVERIFY(loadFile(QStringLiteral("z.bin"), QByteArray()));
        } else if (setup == QLatin1String("empty hex")) {
            QVERIFY(loadFile(QStringLiteral("z.hex"), QByteArray()));
        }
        bus().clearReceived(simulator);
        const int first = lineCount();

        send(how);
        QTest::qWait(50); // a transmission, were one started, would show now

        QCOMPARE(linesFrom(first), QStringList{"No file loaded!"});
        QCOMPARE(received(), QByteArray());
        QVERIFY(transmissionWindows().isEmpty());
        QCOMPARE(guitest::enabledCommands(window()), ready);
    }

    void cutAndFill_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("how");
        QTest::newRow("1000 bytes, 2764: filled") << 0 << 1000 << "button";
        QTest::newRow("8 KiB, 2764: unchanged") << 0 << 8192 << "key";
        QTest::newRow("512 KiB, 27256: cut") << 2 << fullImage << "menu";
        QTest::newRow("512 KiB, 27040: whole") << 6 << fullImage << "button";
        QTest::newRow("1000 bytes, 27040: filled") << 6 << 1000 << "key";
        QTest::newRow("600000 bytes, 27040: cut") << 6 << 600000 << "button";
        QTest::newRow("32 KiB, 27256: unchanged") << 2 << 32768 << "menu";
    }

    void cutAndFill()
    {
        QFETCH(int, type);
        QFETCH(int, size);
        QFETCH(QString, how);
        const int rom = 8192 << type;
        const QByteArray content = pattern(size, type + size);
        QVERIFY(chooseDeviceType(type));
        QVERIFY(loadFile(QStringLiteral("rom%1.bin").arg(size), content));
        bus().clearReceived(simulator);
        const int first = lineCount();

        send(how);

        const QString done = QStringLiteral("Data sent to simulator (%1kB)").arg(rom / 1024);
        QCOMPARE(outcomeFrom(first), done);
        QCOMPARE(linesFrom(first), (QStringList{"Transmission started...", done}));
        QCOMPARE(difference(received(), header(rom / 1024) + filled(content, rom)), QString());
        QCOMPARE(bus().imageBytesReceived(simulator), std::size_t(rom));
        QCOMPARE(difference(toByteArray(bus().ram(simulator)).left(rom), filled(content, rom)),
                 QString());
        QVERIFY(transmissionWindows().isEmpty());
        QCOMPARE(guitest::enabledCommands(window()), ready);
    }

    void hexImageLandsAtAddresses_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("27040") << 6;
        QTest::newRow("2764") << 0;
    }

    void hexImageLandsAtAddresses()
    {
        QFETCH(int, type);
        const int rom = 8192 << type;
        const QByteArray text = record(0, 0, QByteArray::fromHex("DEAD")) +
                                record(0, 0x1FFE, QByteArray::fromHex("0102")) +
                                record(4, 0, QByteArray::fromHex("0001")) +
                                record(0, 0x2345, QByteArray::fromHex("BEEF")) +
                                record(4, 0, QByteArray::fromHex("0007")) +
                                record(0, 0xFFFF, QByteArray::fromHex("42")) + ":00000001FF\n";
        QByteArray expected(fullImage, '\xFF');
        expected.replace(0, 2, QByteArray::fromHex("DEAD"));
        expected.replace(0x1FFE, 2, QByteArray::fromHex("0102"));
        expected.replace(0x12345, 2, QByteArray::fromHex("BEEF"));
        expected[0x7FFFF] = '\x42';
        QVERIFY(chooseDeviceType(type));
        QVERIFY(loadFile(QStringLiteral("image%1.hex").arg(type), text));
        bus().clearReceived(simulator);
        const int first = lineCount();

        click(QStringLiteral("Send"));

        QCOMPARE(outcomeFrom(first),
                 QStringLiteral("Data sent to simulator (%1kB)").arg(rom / 1024));
        QCOMPARE(difference(received(), header(rom / 1024) + expected.left(rom)), QString());
        QCOMPARE(difference(toByteArray(bus().ram(simulator)).left(rom), expected.left(rom)),
                 QString());
    }

    // Load, a failed send, "Reconnect", the send again. Without its header the
    // simulator would take the image for commands, here for a configuration:
    // whatever fails, nothing of the image is taken or stored. When the
    // simulator goes during the image, another FTDI device stays, so that the
    // count before the image write finds a device whether it comes before the
    // unplug or after it.
    void failedSend_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<int>("passing"); // writes that go through first
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("arrived");
        const QString started = QStringLiteral("Transmission started...");
        const QString error = QStringLiteral("Transmission error!");
        const QStringList refused = {started, error};
        const QStringList missed = {started, notFound, error};
        // One process a row (see CMakeLists.txt), so that a row that fails
        // leaves nothing behind for the next.
        QTest::newRow("headerRefused") << Failure::WriteRefused << 0 << refused << QByteArray();
        QTest::newRow("imageRefused") << Failure::WriteRefused << 1 << refused << header(8);
        QTest::newRow("noDeviceForHeader")
            << Failure::NoDeviceCounted << 0 << missed << QByteArray();
        QTest::newRow("noDeviceForImage") << Failure::NoDeviceCounted << 1 << missed << header(8);
        QTest::newRow("unpluggedBeforeHeader") << Failure::Unplugged << 0 << missed << QByteArray();
        QTest::newRow("unpluggedDuringImage")
            << Failure::UnpluggedBesideOtherDevice << 1 << refused << header(8);
    }

    void failedSend()
    {
        QFETCH(Failure, failure);
        QFETCH(int, passing);
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, arrived);
        const bool unplugs =
            failure == Failure::Unplugged || failure == Failure::UnpluggedBesideOtherDevice;
        const QByteArray content =
            "MC6P255EN00000\r\n" + pattern(8192 - 16, static_cast<int>(failure) * 2 + passing);
        QVERIFY(loadFile(QStringLiteral("rom.bin"), content));
        const std::string configuration = bus().lastConfiguration(simulator);
        const std::vector<std::uint8_t> ram = bus().ram(simulator);
        Plugging plugging;
        if (failure == Failure::UnpluggedBesideOtherDevice) {
            plugging.attachOtherDevice();
        }
        bus().clearReceived(simulator);
        CommandChanges changes(window());
        const int first = lineCount();

        if (failure == Failure::WriteRefused) {
            bus().failCall(Call::Write, 1, passing);
        } else if (failure == Failure::NoDeviceCounted) {
            bus().failCall(Call::CreateDeviceInfoList, 1, passing);
        } else if (passing == 0) {
            plugging.unplugSimulator();
        } else {
            bus().setLineTiming(15); // the image takes about 2.7 s
        }
        click(QStringLiteral("Send"));
        if (unplugs && passing > 0) {
            QVERIFY(waitForHeader(first));
            plugging.unplugSimulator();
        }

        QCOMPARE(outcomeFrom(first), lines.constLast());
        QCOMPARE(linesFrom(first), lines);
        for (int i = 0; i < lines.size(); ++i) {
            const QColor colour = lines.at(i) == notFound ? Qt::red : Qt::black;
            QCOMPARE(guitest::lineColor(window(), first + i), colour);
        }
        QCOMPARE(received(), arrived);
        QCOMPARE(bus().lastConfiguration(simulator), configuration);
        QVERIFY(bus().ram(simulator) == ram);
        QVERIFY(transmissionWindows().isEmpty());
        QCOMPARE(guitest::enabledCommands(window()), disconnected);
        // The worker's own switch-off when it counts no device: it reaches the
        // window behind the worker's line and before the result.
        QVERIFY2(changes.reconnectOnBehind.contains(notFound) == lines.contains(notFound),
                 qPrintable("Reconnect turned on behind: " +
                            changes.reconnectOnBehind.join(QStringLiteral(" | "))));
        QCOMPARE(changes.offGuiThread.load(), 0);
        QVERIFY(bus().isOpen(simulator)); // the failed send closes nothing

        // "Reconnect" opens the simulator again, the handle left open closed
        // first; one plugged in again is a device of its own, never closed.
        plugging.restore();
        const int opens = bus().openCount(simulator);
        const int closes = bus().closeCount(simulator);
        bus().clearReceived(simulator);
        int again = lineCount();
        trigger(QStringLiteral("Reconnect"));
        QCOMPARE(linesFrom(again), QStringList{found});
        QCOMPARE(received(), QByteArray::fromStdString(configuration) + identify);
        QCOMPARE(bus().openCount(simulator), opens + 1);
        QCOMPARE(bus().closeCount(simulator), closes + (unplugs ? 0 : 1));
        QVERIFY(bus().isOpen(simulator));
        QCOMPARE(guitest::enabledCommands(window()), ready);

        // The image now goes out behind its header, as data. A simulator that
        // took a header without its image still waits for the image and takes
        // what follows for it, so its RAM tells nothing.
        bus().clearReceived(simulator);
        again = lineCount();
        click(QStringLiteral("Send"));
        QCOMPARE(outcomeFrom(again), QStringLiteral("Data sent to simulator (8kB)"));
        QCOMPARE(difference(received(), header(8) + content), QString());
        QCOMPARE(bus().lastConfiguration(simulator), configuration);
        if (arrived.isEmpty() || unplugs) {
            QCOMPARE(difference(toByteArray(bus().ram(simulator)).left(8192), content), QString());
        }
    }

    // An option window opened before the send: its "Done" during the
    // transmission is refused at once and its command never reaches the line.
    void configurationRefusedDuringTransmission()
    {
        const QByteArray content = pattern(8192);
        QVERIFY(loadFile(QStringLiteral("rom.bin"), content));
        click(QStringLiteral("Device"));
        const QList<QWidget *> options = guitest::visibleWindows("DeviceWindow");
        QCOMPARE(options.size(), 1);
        options.first()->findChild<QComboBox *>()->setCurrentIndex(3);
        QPushButton *done = guitest::button(options.first(), QStringLiteral("Done"));
        const std::string configuration = bus().lastConfiguration(simulator);
        bus().clearReceived(simulator);
        bus().setLineTiming(15); // the image takes about 2.7 s
        const int first = lineCount();

        click(QStringLiteral("Send"));
        QVERIFY(waitForHeader(first)); // the transmission holds the device now
        QVERIFY(done->isEnabled());
        QTest::mouseClick(done, Qt::LeftButton);

        QCOMPARE(guitest::logLines(window()).constLast(),
                 QStringLiteral("Couldn't change device type."));
        QCOMPARE(guitest::lineColor(window(), lineCount() - 1), QColor(Qt::red));
        QCOMPARE(guitest::label(window(), QStringLiteral("deviceLabel"))->text(),
                 QStringLiteral("Device: 2764"));
        QCOMPARE(outcomeFrom(first), QStringLiteral("Data sent to simulator (8kB)"));
        bus().setLineTiming(0);
        QCOMPARE(difference(received(), header(8) + content), QString());
        QCOMPARE(bus().lastConfiguration(simulator), configuration);

        // The refused type was not kept: the next send is still 8 KiB.
        bus().clearReceived(simulator);
        const int again = lineCount();
        click(QStringLiteral("Send"));
        QCOMPARE(outcomeFrom(again), QStringLiteral("Data sent to simulator (8kB)"));
        QCOMPARE(received(), header(8) + content);
    }

    void reloadWithoutRememberedFile()
    {
        window();
        bus().clearReceived(simulator);
        const int first = lineCount();

        click(QStringLiteral("Reload + send"));
        press(Qt::Key_R);
        QTest::qWait(50);

        QCOMPARE(linesFrom(first), (QStringList{"No file loaded!", "No file loaded!"}));
        QVERIFY(!QFile::exists(QStringLiteral("dorVEX4.cfg")));
        QCOMPARE(received(), QByteArray());
        QCOMPARE(guitest::enabledCommands(window()), ready);
    }

    void reloadSendsNewContent()
    {
        const QString done = QStringLiteral("Data sent to simulator (8kB)");
        const QByteArray before = pattern(1000, 1);
        QVERIFY(loadFile(QStringLiteral("a.bin"), before));

        // Changed on disk without a reload: Send takes the image in memory.
        const QByteArray after = pattern(2000, 2);
        QVERIFY(writeFile(path(QStringLiteral("a.bin")), after));
        bus().clearReceived(simulator);
        int first = lineCount();
        click(QStringLiteral("Send"));
        QCOMPARE(outcomeFrom(first), done);
        QCOMPARE(difference(received(), header(8) + filled(before, 8192)), QString());

        QVERIFY(QFile::remove(QStringLiteral("dorVEX4.cfg")));
        bus().clearReceived(simulator);
        first = lineCount();
        click(QStringLiteral("Reload + send"));
        QCOMPARE(outcomeFrom(first), done);
        QCOMPARE(linesFrom(first), (QStringList{"File a.bin loaded (0x7d0 bytes).",
                                                "Transmission started...", done}));
        QCOMPARE(difference(received(), header(8) + filled(after, 8192)), QString());
        QCOMPARE(settingsFilePath(), path(QStringLiteral("a.bin")));
    }

    // The failed reload still writes the path; Send then finds no file.
    void reloadOfDeletedFile()
    {
        QVERIFY(loadFile(QStringLiteral("a.bin"), pattern(1000)));
        QVERIFY(QFile::remove(path(QStringLiteral("a.bin"))));
        QVERIFY(QFile::remove(QStringLiteral("dorVEX4.cfg")));
        bus().clearReceived(simulator);
        const int first = lineCount();

        press(Qt::Key_R);
        QTest::qWait(50);

        QCOMPARE(linesFrom(first),
                 (QStringList{"Couldn't read file at path " + path(QStringLiteral("a.bin")),
                              "No file loaded!"}));
        QCOMPARE(settingsFilePath(), path(QStringLiteral("a.bin")));
        QCOMPARE(received(), QByteArray());
        QVERIFY(transmissionWindows().isEmpty());
        QCOMPARE(guitest::enabledCommands(window()), ready);
    }

    // The dialog found the file, which is gone when the window reads it.
    void sendAfterFailedLoad_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("lines");
        // A raw load names its file even when the open fails; a HEX load only on
        // success, so the earlier image still goes out.
        QTest::newRow("raw") << "gone.bin" << QStringList{"No file loaded!"};
        QTest::newRow("HEX") << "gone.hex"
                             << QStringList{"Transmission started...",
                                            "Data sent to simulator (8kB)"};
    }

    void sendAfterFailedLoad()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, lines);
        const QByteArray earlier = pattern(1000, 7);
        QVERIFY(loadFile(QStringLiteral("earlier.bin"), earlier));
        QVERIFY(writeFile(path(name), record(0, 0, QByteArray::fromHex("0102")) + ":00000001FF\n"));
        guitest::answerFileDialog(path(name), true);
        click(QStringLiteral("Load"));
        QCOMPARE(guitest::logLines(window()).constLast(),
                 QStringLiteral("Couldn't read file at path ") + path(name));
        bus().clearReceived(simulator);
        const int first = lineCount();

        click(QStringLiteral("Send"));

        QCOMPARE(outcomeFrom(first), lines.constLast());
        QCOMPARE(linesFrom(first), lines);
        const bool sent = lines.size() > 1;
        QCOMPARE(difference(received(), sent ? header(8) + filled(earlier, 8192) : QByteArray()),
                 QString());
        QCOMPARE(guitest::enabledCommands(window()), ready);
    }

    void buffersCommands()
    {
        window();
        const auto configuration = [] { return bus().lastConfiguration(simulator); };
        QCOMPARE(configuration(), std::string("MC0N050DN00000\r\n"));
        const QStringList lines = guitest::logLines(window());

        trigger(QStringLiteral("Enable Buffers"));
        QCOMPARE(configuration(), std::string("MC0N050EN00000\r\n"));
        QCOMPARE(guitest::logLines(window()), lines);

        // 'E' stays in every later command.
        QVERIFY(chooseDeviceType(2));
        QCOMPARE(configuration(), std::string("MC2N050EN00000\r\n"));
        QVERIFY(loadFile(QStringLiteral("rom.bin"), pattern(100)));
        int first = lineCount();
        click(QStringLiteral("Send"));
        QCOMPARE(outcomeFrom(first), QStringLiteral("Data sent to simulator (32kB)"));
        QVERIFY(chooseDeviceType(1));
        QCOMPARE(configuration(), std::string("MC1N050EN00000\r\n"));

        // A refused write puts the old value back and logs nothing.
        const QStringList beforeFailure = guitest::logLines(window());
        bus().failCall(Call::Write, 1);
        trigger(QStringLiteral("Disable Buffers"));
        QCOMPARE(guitest::logLines(window()), beforeFailure);
        QCOMPARE(configuration(), std::string("MC1N050EN00000\r\n"));
        QVERIFY(chooseDeviceType(0));
        QCOMPARE(configuration(), std::string("MC0N050EN00000\r\n"));

        trigger(QStringLiteral("Disable Buffers"));
        QCOMPARE(configuration(), std::string("MC0N050DN00000\r\n"));
        QVERIFY(chooseDeviceType(3));
        QCOMPARE(configuration(), std::string("MC3N050DN00000\r\n"));

        // With no device only the connection manager's line shows; the old
        // value comes back and goes out with the next connection.
        trigger(QStringLiteral("Enable Buffers"));
        bus().detach(simulator);
        first = lineCount();
        trigger(QStringLiteral("Disable Buffers"));
        QCOMPARE(linesFrom(first), QStringList{"dorVEX4 not found!"});
        QCOMPARE(guitest::enabledCommands(window()), disconnected);
        bus().attach(simulator);
        trigger(QStringLiteral("Reconnect"));
        QCOMPARE(configuration(), std::string("MC3N050EN00000\r\n"));
        QCOMPARE(guitest::enabledCommands(window()), ready);
    }

    // Reached by no command, but it exists: one command with 'S', then 'N' again.
    void selftest()
    {
        window();
        const QStringList lines = guitest::logLines(window());
        bus().clearReceived(simulator);
        trigger(QStringLiteral("Selftest"));
        QCOMPARE(received(), QByteArray("MC0N050DS00000\r\n"));

        bus().failCall(Call::Write, 1);
        trigger(QStringLiteral("Selftest"));
        QCOMPARE(received(), QByteArray("MC0N050DS00000\r\n"));
        QCOMPARE(guitest::logLines(window()), lines);

        trigger(QStringLiteral("Enable Buffers"));
        QCOMPARE(bus().lastConfiguration(simulator), std::string("MC0N050EN00000\r\n"));
    }

    void transmissionWindowDuringSend()
    {
        const QByteArray content = pattern(8192);
        QVERIFY(loadFile(QStringLiteral("rom.bin"), content));
        QVERIFY(transmissionWindows().isEmpty());
        bus().clearReceived(simulator);
        bus().setLineTiming(15); // the image takes about 2.7 s
        const int first = lineCount();

        click(QStringLiteral("Send"));

        const QList<QWidget *> shown = transmissionWindows();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first()->windowTitle(), QStringLiteral(" "));
        auto *text = shown.first()->findChild<QLabel *>();
        QCOMPARE(text->text(), QStringLiteral("Transmission in progress..."));
        QCOMPARE(text->geometry(), QRect(25, 25, 150, 50));
        QCOMPARE(text->alignment(), Qt::AlignCenter);
        QCOMPARE(guitest::enabledCommands(window()), sending);

        // Nothing of the main window starts meanwhile, keys included.
        bool dialogOpened = false; // a dialog that opened would block the keys below
        QTimer canceller;
        connect(&canceller, &QTimer::timeout, [&dialogOpened] {
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                dialogOpened = true;
                dialog->reject();
            }
        });
        canceller.start(20);
        for (const Qt::Key key : {Qt::Key_S, Qt::Key_R, Qt::Key_L, Qt::Key_D}) {
            press(key);
        }
        click(QStringLiteral("Send"));
        canceller.stop();
        QVERIFY(!dialogOpened);
        QVERIFY(guitest::visibleWindows("DeviceWindow").isEmpty());
        QCOMPARE(linesFrom(first), QStringList{"Transmission started..."});

        QCOMPARE(outcomeFrom(first), QStringLiteral("Data sent to simulator (8kB)"));
        bus().setLineTiming(0);
        QVERIFY(transmissionWindows().isEmpty());
        QCOMPARE(shown.first()->windowTitle(), QStringLiteral(" "));
        QCOMPARE(guitest::enabledCommands(window()), ready);
        QCOMPARE(difference(received(), header(8) + content), QString());

        // The same window serves the next send.
        click(QStringLiteral("Send"));
        QCOMPARE(transmissionWindows(), shown);
        QCOMPARE(outcomeFrom(first + 2), QStringLiteral("Data sent to simulator (8kB)"));
    }

    void closeDuringTransmission() { shutDownDuringTransmission(false); }
    void exitDuringTransmission() { shutDownDuringTransmission(true); }
};

void TestSend::shutDownDuringTransmission(bool exit)
{
    // Made before the worker thread starts, so that the worker sees it whole.
    auto blocker = std::make_unique<WorkerBlocker>();
    const QByteArray content = pattern(fullImage);
    QVERIFY(chooseDeviceType(6));
    QVERIFY(loadFile(QStringLiteral("rom.bin"), content));
    bus().clearReceived(simulator);
    bus().setLineTiming(0.2); // 512 KiB take about 2.3 s

    // The worker is busy when Send queues the transmission, so the window
    // closes before the transmission has begun, as after a quick close.
    blocker->moveToThread(ConnectionManager::instance()->thread());
    QMetaObject::invokeMethod(blocker.get(), "block", Qt::QueuedConnection);
    blocker.release()->deleteLater();
    const std::future<void> releaser = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WorkerBlocker::released = true;
    });
    click(QStringLiteral("Send"));

    QStringList commandsAtClose;
    MainWindow *w = window();
    QTimer::singleShot(0, w, [this, w, exit, &commandsAtClose] {
        commandsAtClose = guitest::enabledCommands(w);
        if (exit) {
            trigger(QStringLiteral("Exit"));
        } else {
            w->close();
        }
    });
    // Only a safety net: a window that kept the program running would hang here.
    bool stillRunning = false;
    QTimer safetyNet;
    safetyNet.setSingleShot(true);
    connect(&safetyNet, &QTimer::timeout, [&stillRunning] {
        stillRunning = true;
        QApplication::quit();
    });
    safetyNet.start(60000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY2(!stillRunning, "the program kept running after its main window had closed");
    QCOMPARE(commandsAtClose, sending);

    // The destructor waits for the transmission.
    mainWindow.reset();
    bus().setLineTiming(0);
    QCOMPARE(bus().imageBytesReceived(simulator), std::size_t(fullImage));
    QCOMPARE(difference(received(), header(512) + content), QString());
}

QTEST_MAIN(TestSend)
#include "test_send.moc"
