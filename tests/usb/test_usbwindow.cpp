// The real main window over the libftdi1 backend, with an FT232R and its
// dorVEX4 emulated at the usbdevfs level: what the chip is asked and receives,
// byte for byte, and what the window shows. Each function runs in a process
// of its own (see CMakeLists.txt).

#include "app/signalwatcher.h"
#include "d2xx/d2xx.h"
#include "tests/support/childprocess.h"
#include "tests/support/guitest.h"
#include "tests/support/imagefiles.h"
#include "tests/usb/emulatedft232r.h"
#include "tests/usb/givenback.h"
#include "tests/usb/usbtestbed.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMutex>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using imagefiles::difference;
using imagefiles::header;
using imagefiles::pattern;
using imagefiles::toByteArray;
using imagefiles::writeFile;

const std::string simulatorSerial = "DORVEX4123";
const std::string otherSerial = "FT000001";
const QByteArray defaultConfiguration = "MC0N050DN00000\r\n";
const QByteArray identify = "MI000000000000\r\n";
const QString found = QStringLiteral("dorVEX4 v1.0; 512kB RAM");
const QString notFound = QStringLiteral("dorVEX4 not found!");
const QString started = QStringLiteral("Transmission started...");
constexpr int fullImage = 512 * 1024;
// Child processes of processEndGivesDeviceBack besides the tool itself.
const char connectAndReturnArgument[] = "--connect-and-return";
const char sendUntilSignalledArgument[] = "--send-until-signalled";
const char sendThenExitArgument[] = "--send-then-exit";
const QByteArray eventLoopOver = "event loop over";

UsbTestbed &testbed()
{
    return UsbTestbed::instance();
}

std::vector<std::uint8_t> toBytes(const QByteArray &bytes)
{
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

QByteArray received(const EmulatedFt232r &chip)
{
    return toByteArray(chip.record().bulkOut);
}

// Reply text that shows where it was cut.
QByteArray replyText(int size)
{
    QByteArray text(size, '\0');
    for (int i = 0; i < size; ++i) {
        text[i] = static_cast<char>('A' + i % 26);
    }
    return text;
}

// Vendor requests of a connection: libftdi's open (reset, 9600 baud), the
// backend's latency timer, then 460800 baud and 8N1; all before any bulk byte.
const std::vector<ControlRequest> connectionRequests = {
    {0x40, 0, 0x0000, 1, 0}, {0x40, 3, 0x4138, 0, 0}, {0x40, 9, 0x0002, 1, 0},
    {0x40, 3, 0x4006, 0, 0}, {0x40, 4, 0x0008, 1, 0},
};

QString describe(const std::vector<ControlRequest> &requests)
{
    QStringList items;
    for (const ControlRequest &r : requests) {
        items << QStringLiteral("%1/%2 value 0x%3 index %4 after %5 bytes")
                     .arg(r.requestType, 2, 16, QLatin1Char('0'))
                     .arg(r.request)
                     .arg(r.value, 4, 16, QLatin1Char('0'))
                     .arg(r.index)
                     .arg(r.bulkOutBefore);
    }
    return items.join(QStringLiteral("; "));
}

const QStringList ready = guitest::readyCommands();
const QStringList disconnected = guitest::disconnectedCommands();

// The debug output, where the reply bytes go.
QMutex debugMutex;
QStringList debugLines;
QtMessageHandler previousHandler = nullptr;

void collectDebugOutput(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtDebugMsg) {
        QMutexLocker lock(&debugMutex);
        debugLines << text;
    }
    if (previousHandler != nullptr) {
        previousHandler(type, context, text);
    }
}

QStringList replyLines()
{
    QMutexLocker lock(&debugMutex);
    return debugLines.filter(QRegularExpression(QStringLiteral("^Received :")));
}

QString replyLine(const QByteArray &bytes)
{
    return QStringLiteral("Received : %1  bytes %2").arg(bytes.size()).arg(QString(bytes));
}

// The child: start the tool as a user would, and end the process without
// closing the device.
int connectAndReturn()
{
    MainWindow window;
    return guitest::logLines(&window) == QStringList{found} ? 0 : 1;
}

// The child: start the tool as its main does and send the stored image; with
// `thenExit`, choose Exit at once and say when the event loop is over.
int sendUntilSignalled(bool thenExit)
{
    SignalWatcher signalWatcher;
    MainWindow window;
    window.show();
    QTimer::singleShot(0, &window, [&window, thenExit] {
        QTest::mouseClick(guitest::button(&window, QStringLiteral("Send")), Qt::LeftButton);
        if (thenExit) {
            guitest::action(&window, QStringLiteral("Exit"))->trigger();
        }
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
        std::fputs(eventLoopOver.constData(), stdout);
        std::fflush(stdout);
    });
    return QApplication::exec();
}

// How processEndGivesDeviceBack starts the process it ends.
enum class Start
{
    Tool,           // the real dorvex4
    ReturnFromMain, // a child that connects and returns from main
    Send,           // a child started as main does, sending
    SendThenExit,   // the same, with Exit chosen during the send
    Terminal,       // the real dorvex4 as a job of an interactive shell in a terminal
    TerminalNohup   // the same, started with nohup
};

// What else is true of the process that processEndGivesDeviceBack ends.
enum class Setting
{
    None,
    ClosedOutput, // stdout and stderr go to a pipe whose reader has gone
    HeldOpen      // the image file's open never returns, as on a stuck file system
};

// A signal ends the tool within this, so that a broken signal thread fails a
// row in seconds; when the window is held up, once the watcher's bound is over.
constexpr int endWithinMs = 8000;
constexpr int heldEndWithinMs = 20000;

const char *childArgument(Start start)
{
    switch (start) {
    case Start::ReturnFromMain:
        return connectAndReturnArgument;
    case Start::Send:
        return sendUntilSignalledArgument;
    case Start::SendThenExit:
        return sendThenExitArgument;
    default:
        return "";
    }
}

// An interactive shell with job control in a pseudo-terminal, as in a
// terminal window; hangUp() closes the window. setsid(1) gives the shell a
// session of its own, in which it opens the terminal and so gets it as its
// controlling terminal; this process never opens that side of it. No QProcess
// subclass (see ChildProcess).
class TerminalShell
{
public:
    TerminalShell()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
            ptsname_r(master, slaveName, sizeof slaveName) == 0) {
            // Whatever the terminal shows is read, so that no writer blocks on it.
            output = std::make_unique<QSocketNotifier>(master, QSocketNotifier::Read);
            QObject::connect(output.get(), &QSocketNotifier::activated, [this] { readTerminal(); });
        }
    }
    ~TerminalShell()
    {
        hangUp();
        shell.waitForEnd(60000);
    }

    bool start(const QString &workingDirectory)
    {
        if (output == nullptr) {
            return false;
        }
        shell.process().setWorkingDirectory(workingDirectory);
        return shell.start(QStringLiteral("setsid"),
                           {QStringLiteral("sh"), QStringLiteral("-c"),
                            QStringLiteral("exec bash --norc -i <>\"$0\" >&0 2>&0"),
                            QString::fromLatin1(slaveName)});
    }
    bool type(const QByteArray &line)
    {
        const QByteArray text = line + "\n";
        return ::write(master, text.constData(), static_cast<size_t>(text.size())) == text.size();
    }
    void hangUp()
    {
        if (master >= 0) {
            output.reset();
            ::close(master);
            master = -1;
        }
    }
    bool waitForEnd(int ms) { return shell.waitForEnd(ms); }
    // The process id that the job printed, or 0.
    pid_t toolPid() const
    {
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("tool (\\d+)")).match(QString::fromLatin1(shown));
        return match.hasMatch() ? static_cast<pid_t>(match.captured(1).toInt()) : 0;
    }
    QByteArray shownText() const { return shown; }

private:
    void readTerminal()
    {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            shown.append(buffer, static_cast<int>(n));
        } else {
            output->setEnabled(false);
        }
    }

    ChildProcess shell;
    int master = -1;
    char slaveName[64] = {};
    std::unique_ptr<QSocketNotifier> output;
    QByteArray shown;
};

// The tool as a job of the terminal's shell: not a QProcess of this process,
// so the row kills it itself should it still be there when the row ends.
class TerminalJob
{
public:
    explicit TerminalJob(pid_t pid) : pid(pid) {}
    ~TerminalJob()
    {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) {
            waitpid(pid, nullptr, 0); // at once when it is not this process's child
        }
    }

    // Waits, running the event loop, for the job to end once it has become
    // this process's child. False when it is not this process's child, or when
    // it is still there after endWithinMs; it then says where the job is, and
    // what the terminal showed, on stderr.
    bool waitForEnd(int *status, const TerminalShell &terminal)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < endWithinMs) {
            const pid_t ended = waitpid(pid, status, WNOHANG);
            if (ended == pid) {
                pid = 0;
                return true;
            }
            if (ended < 0) {
                return false;
            }
            QTest::qWait(10);
        }
        const QByteArray report =
            "the terminal's job did not end within " + QByteArray::number(endWithinMs) + " ms:\n" +
            ChildProcess::describe(pid) + "the terminal showed:\n" + terminal.shownText() + '\n';
        std::fputs(report.constData(), stderr);
        return false;
    }
    // Still running now, unless the shell has reaped it.
    bool running() const { return ::kill(pid, 0) == 0; }

private:
    pid_t pid;
};

} // namespace

Q_DECLARE_METATYPE(Start)
Q_DECLARE_METATYPE(Setting)

class TestUsbWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!testbed().inMockEnvironment()) {
            QFAIL("run under umockdev-wrapper");
        }
        previousHandler = qInstallMessageHandler(collectDebugOutput);
        workingDirectory.reset(guitest::enterTemporaryWorkingDirectory());
    }

    void cleanupTestCase()
    {
        window.reset();
        qInstallMessageHandler(previousHandler);
    }

    // Start-up finds the simulator by its serial number, opens it, sets the
    // line up and sends the configuration and identify commands.
    void startUp()
    {
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        chip.setReplyAfterIdentify(toBytes("dorVEX4 v1.0\r\n"));
        startWindow();

        const ChipRecord seen = chip.record();
        QCOMPARE(deviceDetail(0), QString("DORVEX4123, open"));
        QVERIFY(seen.claimed);
        QCOMPARE(seen.claims, 1);
        QVERIFY2(seen.vendorRequests == connectionRequests,
                 qPrintable(describe(seen.vendorRequests)));
        QCOMPARE(toByteArray(seen.bulkOut), defaultConfiguration + identify + defaultConfiguration);
        const emulated::SimulatorModel simulator = chip.simulator();
        QCOMPARE(simulator.identifyCount(), 1);
        QCOMPARE(QByteArray::fromStdString(simulator.lastConfiguration()), defaultConfiguration);
        // The reply to the identify command only goes to the debug output.
        QCOMPARE(replyLines(), QStringList{replyLine("dorVEX4 v1.0\r\n")});

        QCOMPARE(guitest::logLines(w()), QStringList{found});
        QCOMPARE(label("serialNumberLabel"), QString("Serial Number: 123"));
        QCOMPARE(guitest::enabledCommands(w()), ready);
    }

    // A 27040 image of 512 KiB goes out behind its header, every byte unchanged.
    void sendWholeImage()
    {
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        chip.setReplyAfterImage(toBytes("OK\r\n"));
        const QByteArray image = pattern(fullImage, 3);
        QVERIFY(writeSettings(QStringLiteral("6"), image));
        startWindow();
        QCOMPARE(guitest::logLines(w()),
                 QStringList({found, QStringLiteral("File rom.bin loaded (0x80000 bytes).")}));
        const int sentBefore = received(chip).size();
        const int first = guitest::logLines(w()).size();

        QTest::mouseClick(guitest::button(w(), QStringLiteral("Send")), Qt::LeftButton);

        const QString done = QStringLiteral("Data sent to simulator (512kB)");
        QVERIFY(guitest::waitForLine(w(), done));
        QCOMPARE(guitest::logLines(w()).mid(first), QStringList({started, done}));
        QCOMPARE(difference(received(chip).mid(sentBefore), header(512) + image), QString());
        const emulated::SimulatorModel simulator = chip.simulator();
        QCOMPARE(simulator.imageBytesReceived(), std::size_t(fullImage));
        QCOMPARE(difference(toByteArray(simulator.ram()), image), QString());
        QCOMPARE(replyLines(), QStringList{replyLine("OK\r\n")});
        QCOMPARE(guitest::enabledCommands(w()), ready);
        QVERIFY(guitest::visibleWindows("TransmissionWindow").isEmpty());
    }

    // 300 reply bytes queued: a read takes 256 of them, the next read the rest.
    void replyReadInPieces()
    {
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        const QByteArray reply = replyText(300);
        chip.setReplyAfterIdentify(toBytes(reply));
        QVERIFY(writeSettings(QStringLiteral("0"), pattern(100)));
        startWindow();
        QCOMPARE(replyLines(), QStringList{replyLine(reply.left(256))});

        QTest::mouseClick(guitest::button(w(), QStringLiteral("Send")), Qt::LeftButton);

        QVERIFY(guitest::waitForLine(w(), QStringLiteral("Data sent to simulator (8kB)")));
        QCOMPARE(replyLines(),
                 QStringList({replyLine(reply.left(256)), replyLine(reply.mid(256))}));
        QCOMPARE(chip.queuedReplyBytes(), std::size_t(0));
    }

    // Two FTDI devices, the first of them not the simulator: device 1 is
    // opened, device 0 is only asked for its serial number.
    void otherDeviceFirst()
    {
        EmulatedFt232r &simulatorChip = testbed().addChip("DORVEX4777");
        EmulatedFt232r &other = testbed().addChip(otherSerial);
        startWindow();
        QCOMPARE(deviceDetail(0), QString("FT000001, closed"));
        QCOMPARE(deviceDetail(1), QString("DORVEX4777, open"));

        const ChipRecord probed = other.record();
        QCOMPARE(probed.claims, 0);
        QVERIFY(probed.serialDriverBound);
        QVERIFY(probed.vendorRequests.empty());
        QVERIFY(probed.bulkOut.empty());
        const ChipRecord opened = simulatorChip.record();
        QVERIFY(opened.claimed);
        QCOMPARE(toByteArray(opened.bulkOut),
                 defaultConfiguration + identify + defaultConfiguration);
        QCOMPARE(guitest::logLines(w()), QStringList{found});
        QCOMPARE(label("serialNumberLabel"), QString("Serial Number: 777"));
    }

    // The user has no access to the device node: nothing is found; once
    // access is given, "Reconnect" connects.
    void accessRefused()
    {
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        chip.refuseAccess(true);
        startWindow();
        // The device is counted, so the configuration sent after the settings
        // fails without a line of its own.
        QCOMPARE(guitest::logLines(w()), QStringList{notFound});
        QCOMPARE(label("serialNumberLabel"), QString("Serial Number: - "));
        QCOMPARE(guitest::enabledCommands(w()), disconnected);
        ChipRecord seen = chip.record();
        QCOMPARE(seen.opens, 0);
        QCOMPARE(seen.claims, 0);
        QVERIFY(seen.bulkOut.empty());

        chip.refuseAccess(false);
        guitest::action(w(), QStringLiteral("Reconnect"))->trigger();

        QCOMPARE(guitest::logLines(w()), QStringList({notFound, found}));
        QCOMPARE(label("serialNumberLabel"), QString("Serial Number: 123"));
        QCOMPARE(guitest::enabledCommands(w()), ready);
        seen = chip.record();
        QVERIFY(seen.claimed);
        QCOMPARE(toByteArray(seen.bulkOut), defaultConfiguration + identify);
    }

    // The simulator is unplugged in the middle of the image: the send fails and
    // leaves only "Reconnect" and "Exit"; plugged in again, "Reconnect" connects
    // and the next send arrives whole.
    void unplugDuringImage()
    {
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        const QByteArray image = pattern(fullImage, 5);
        QVERIFY(writeSettings(QStringLiteral("6"), image));
        startWindow();
        const int sentBefore = received(chip).size();
        int first = guitest::logLines(w()).size();
        constexpr int imageBytesBeforeUnplug = 100000;
        chip.unplugAfterBulkOut(header(512).size() + imageBytesBeforeUnplug);

        QTest::mouseClick(guitest::button(w(), QStringLiteral("Send")), Qt::LeftButton);

        const QString failed = QStringLiteral("Transmission error!");
        QVERIFY(guitest::waitForLine(w(), failed));
        QCOMPARE(guitest::logLines(w()).mid(first), QStringList({started, failed}));
        QCOMPARE(guitest::enabledCommands(w()), disconnected);
        QVERIFY(guitest::visibleWindows("TransmissionWindow").isEmpty());
        QCOMPARE(difference(received(chip).mid(sentBefore),
                            header(512) + image.left(imageBytesBeforeUnplug)),
                 QString());

        chip.plug();
        first = guitest::logLines(w()).size();
        guitest::action(w(), QStringLiteral("Reconnect"))->trigger();
        QCOMPARE(guitest::logLines(w()).mid(first), QStringList{found});
        QCOMPARE(guitest::enabledCommands(w()), ready);
        const QByteArray configuration = "MC6N050DN00000\r\n";
        QCOMPARE(received(chip), configuration + identify);

        QTest::mouseClick(guitest::button(w(), QStringLiteral("Send")), Qt::LeftButton);

        QVERIFY(guitest::waitForLine(w(), QStringLiteral("Data sent to simulator (512kB)")));
        QCOMPARE(difference(received(chip), configuration + identify + header(512) + image),
                 QString());
        QCOMPARE(difference(toByteArray(chip.simulator().ram()), image), QString());
    }

    // The tool never closes the device itself; when its process ends with the
    // device open, the serial driver still gets the device back: after main
    // returns, and when the tool itself (or a send in a child that starts it as
    // the tool's main does) is ended by a signal, wherever the process is and
    // however often the signal comes. A send is cut short.
    void processEndGivesDeviceBack_data()
    {
        QTest::addColumn<Start>("start");
        QTest::addColumn<Setting>("setting");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<int>("repeatAfterMs"); // -1: the signal comes once
        QTest::addColumn<int>("exitCode");
        const Setting none = Setting::None;
        QTest::newRow("main returns") << Start::ReturnFromMain << none << 0 << -1 << 0;
        QTest::newRow("SIGTERM") << Start::Tool << none << int(SIGTERM) << -1 << 128 + SIGTERM;
        QTest::newRow("SIGINT") << Start::Tool << none << int(SIGINT) << -1 << 128 + SIGINT;
        QTest::newRow("SIGHUP") << Start::Tool << none << int(SIGHUP) << -1 << 128 + SIGHUP;
        QTest::newRow("SIGHUP twice") << Start::Tool << none << int(SIGHUP) << 1 << 128 + SIGHUP;
        // The shell and then the kernel send SIGHUP when the terminal closes.
        QTest::newRow("terminal closed")
            << Start::Terminal << none << int(SIGHUP) << -1 << 128 + SIGHUP;
        // Under nohup the tool outlives a SIGHUP and the terminal; SIGTERM ends it.
        QTest::newRow("nohup, SIGHUP and terminal closed, then SIGTERM")
            << Start::TerminalNohup << none << int(SIGTERM) << -1 << 128 + SIGTERM;
        QTest::newRow("SIGTERM during a send")
            << Start::Send << none << int(SIGTERM) << -1 << 128 + SIGTERM;
        QTest::newRow("SIGINT twice during a send")
            << Start::Send << none << int(SIGINT) << 30 << 128 + SIGINT;
        // The event loop is over and the window waits for the send: the user
        // chose the end, so the code stays 0.
        QTest::newRow("Exit during a send, then SIGTERM")
            << Start::SendThenExit << none << int(SIGTERM) << -1 << 0;
        // Debug lines to a pipe nobody reads fail quietly.
        QTest::newRow("output to a closed pipe, SIGTERM")
            << Start::Tool << Setting::ClosedOutput << int(SIGTERM) << -1 << 128 + SIGTERM;
        QTest::newRow("output to a closed pipe, SIGTERM during a send")
            << Start::Send << Setting::ClosedOutput << int(SIGTERM) << -1 << 128 + SIGTERM;
        // No event loop will run: the watcher ends the process itself.
        QTest::newRow("held in an open at start-up, SIGTERM")
            << Start::Tool << Setting::HeldOpen << int(SIGTERM) << -1 << 128 + SIGTERM;
    }

    void processEndGivesDeviceBack()
    {
        QFETCH(Start, start);
        QFETCH(Setting, setting);
        QFETCH(int, signalNumber);
        QFETCH(int, repeatAfterMs);
        QFETCH(int, exitCode);
        EmulatedFt232r &chip = testbed().addChip(simulatorSerial);
        QFile::remove(workingDirectory->filePath(QStringLiteral("dorVEX4.cfg"))); // a row's before
        const bool sending = start == Start::Send || start == Start::SendThenExit;
        QByteArray expected = defaultConfiguration + identify + defaultConfiguration;
        if (sending) {
            chip.paceBulkOut(EmulatedFt232r::lineRate);
            QVERIFY(writeSettings(QStringLiteral("6"), pattern(fullImage, 9)));
            expected = defaultConfiguration + identify + "MC6N050DN00000\r\n";
        }
        const QString heldImage = workingDirectory->filePath(QStringLiteral("held.bin"));
        if (setting == Setting::HeldOpen) {
            QVERIFY(writeSettings(QStringLiteral("6"), pattern(fullImage, 9), heldImage));
            expected = defaultConfiguration + identify; // the load never ends
        }
        // Started up, and in the middle of the image when sending.
        const int ready = expected.size() + (sending ? header(512).size() + 16 * 1024 : 0);

        if (start == Start::Terminal || start == Start::TerminalNohup) {
            const bool nohup = start == Start::TerminalNohup;
            TerminalShell terminal;
            QVERIFY(terminal.start(workingDirectory->path()));
            // A job of the shell's that tells its process id and becomes the tool.
            const QByteArray command = nohup ? "exec nohup \"$0\"" : "exec \"$0\"";
            QVERIFY(terminal.type("sh -c 'echo \"tool $$\"; " + command +
                                  "' " DORVEX4_BINARY_DIR "/app/dorvex4"));
            QTRY_VERIFY_WITH_TIMEOUT(terminal.toolPid() > 0, 60000);
            const pid_t tool = terminal.toolPid();
            TerminalJob job(tool); // what this row started, ended however the row ends
            QTRY_VERIFY_WITH_TIMEOUT(received(chip).size() >= ready, 60000);
            // Orphaned when the shell goes, the tool becomes this process's child.
            QCOMPARE(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
            if (nohup) {
                QCOMPARE(::kill(tool, SIGHUP), 0);
            }

            terminal.hangUp();

            QVERIFY(terminal.waitForEnd(60000));
            int status = 0;
            if (nohup) {
                QTest::qWait(300); // time enough to act on the hang-up
                QVERIFY2(waitpid(tool, &status, WNOHANG) == 0, "the hang-up ended the tool");
                QCOMPARE(::kill(tool, signalNumber), 0);
                QVERIFY2(job.waitForEnd(&status, terminal), "the tool did not end");
            }
            if (nohup || job.waitForEnd(&status, terminal)) {
                QVERIFY2(!WIFSIGNALED(status), "the tool was killed by a signal");
                QCOMPARE(WEXITSTATUS(status), exitCode);
            } else {
                // The shell outlived the tool and took its status.
                QVERIFY2(!job.running(), "the tool is still running");
            }
        } else {
            ChildProcess child(setting == Setting::ClosedOutput ? ChildProcess::ClosedOutput
                                                                : ChildProcess::CapturedOutput);
            child.process().setWorkingDirectory(workingDirectory->path());
            if (setting == Setting::HeldOpen) {
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                const QString preloaded = environment.value(QStringLiteral("LD_PRELOAD"));
                environment.insert(QStringLiteral("LD_PRELOAD"),
                                   QStringLiteral(DORVEX4_HELDOPEN_LIBRARY ":") + preloaded);
                environment.insert(QStringLiteral("DORVEX4_HELD_OPEN"), heldImage);
                child.process().setProcessEnvironment(environment);
            }
            // The child inherits the testbed through the environment and talks
            // to this process's chip.
            if (start == Start::Tool) {
                QVERIFY(
                    child.start(QStringLiteral(DORVEX4_BINARY_DIR "/app/dorvex4"), QStringList()));
            } else {
                QVERIFY(
                    child.start(QCoreApplication::applicationFilePath(), {childArgument(start)}));
            }
            QByteArray output;
            if (start == Start::SendThenExit) {
                QTRY_VERIFY_WITH_TIMEOUT(
                    (output += child.process().readAllStandardOutput()).contains(eventLoopOver),
                    60000);
            }
            if (setting == Setting::HeldOpen) {
                QTRY_VERIFY_WITH_TIMEOUT(
                    (output += child.process().readAllStandardOutput()).contains("open held"),
                    60000);
            }
            if (signalNumber != 0) {
                QTRY_VERIFY_WITH_TIMEOUT(received(chip).size() >= ready ||
                                             child.process().state() == QProcess::NotRunning,
                                         60000);
                QVERIFY2(child.process().state() == QProcess::Running,
                         "the tool ended before the signal");
                const pid_t pid = child.pid();
                QCOMPARE(::kill(pid, signalNumber), 0);
                if (repeatAfterMs >= 0) {
                    QTest::qSleep(repeatAfterMs);
                    ::kill(pid, signalNumber); // may come after the end
                }
            }
            QVERIFY2(child.waitForEnd(setting == Setting::HeldOpen ? heldEndWithinMs : endWithinMs),
                     "the tool did not end");
            QCOMPARE(child.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.process().exitCode(), exitCode);
        }

        const ChipRecord seen = chip.record();
        if (sending) {
            const QByteArray bulk = toByteArray(seen.bulkOut);
            QCOMPARE(bulk.left(expected.size() + header(512).size()), expected + header(512));
            QVERIFY2(bulk.size() < expected.size() + header(512).size() + fullImage,
                     "the image went out whole");
        } else {
            QCOMPARE(toByteArray(seen.bulkOut), expected);
        }
        QCOMPARE(givenback::interfaceHistory(seen), givenback::once);
    }

private:
    void startWindow()
    {
        window = std::make_unique<MainWindow>();
        window->show();
    }

    // A settings file with the EPROM type and an image file to load at start-up.
    bool writeSettings(const QString &type, const QByteArray &image, QString path = QString())
    {
        if (path.isEmpty()) {
            path = workingDirectory->filePath(QStringLiteral("rom.bin"));
        }
        return writeFile(path, image) &&
               writeFile(QStringLiteral("dorVEX4.cfg"),
                         QStringLiteral("{\"configuration\": {\"type\": \"%1\", \"reset\": \"N\", "
                                        "\"resetTime\": \"050\", \"file\": \"%2\"}}")
                             .arg(type, path)
                             .toUtf8());
    }

    // Serial number and open state of a device in the backend's last list.
    static QString deviceDetail(std::uint32_t index)
    {
        std::uint32_t flags = 0;
        char serial[16] = {};
        if (FT_GetDeviceInfoDetail(index, &flags, nullptr, nullptr, nullptr, serial, nullptr,
                                   nullptr) != FT_OK) {
            return QStringLiteral("<none>");
        }
        return QString(serial) + ((flags & 1) != 0 ? ", open" : ", closed");
    }

    MainWindow *w() const { return window.get(); }
    QString label(const QString &objectName) const
    {
        return guitest::label(w(), objectName)->text();
    }

    std::unique_ptr<QTemporaryDir> workingDirectory;
    std::unique_ptr<MainWindow> window;
};

int main(int argc, char *argv[])
{
    const bool sendChild = argc == 2 && (std::strcmp(argv[1], sendUntilSignalledArgument) == 0 ||
                                         std::strcmp(argv[1], sendThenExitArgument) == 0);
    if (sendChild) {
        SignalWatcher::takeSignals();
    }
    QApplication application(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], connectAndReturnArgument) == 0) {
        return connectAndReturn();
    }
    if (argc == 2 && std::strcmp(argv[1], sendUntilSignalledArgument) == 0) {
        return sendUntilSignalled(false);
    }
    if (argc == 2 && std::strcmp(argv[1], sendThenExitArgument) == 0) {
        return sendUntilSignalled(true);
    }
    application.setAttribute(Qt::AA_Use96Dpi, true);
    TestUsbWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_usbwindow.moc"
