// The settings file "dorVEX4.cfg": when it is written, what it holds, and what
// a start makes of it, whatever it holds.
//
// Every case that starts the tool needs a fresh process. Table rows and the
// cases run as another user therefore start this same binary again with
// DORVEX4_CHILD set; it then runs one function of ChildCases, which writes a
// report (JSON) to the path in DORVEX4_REPORT.

#include "d2xx/emulatedbus.h"
#include "device/connectionmanager.h"
#include "tests/app/settingsfile.h"
#include "tests/support/guitest.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Each case attaches the emulated device under this serial and later reads back, by the same key,
// the bytes the device received and its RAM.
const std::string serial = "DORVEX4123";
// Every start logs this line first, before any line about a file, so each expected log list begins
// with it.
const QString connectedLine = QStringLiteral("dorVEX4 v1.0; 512kB RAM");
// Sixteen bytes, which the tool logs as "(0x10 bytes)" when rom.bin is loaded.
const QByteArray romBytes = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
// Thirty-two bytes, logged as "(0x20 bytes)". Its length and content differ from romBytes, so the
// log and the device RAM show which of the two images a run loaded.
const QByteArray rom2Bytes = QByteArray(32, '\x5A');
// Four data bytes at address 0.
const QByteArray hexText = ":0400000001020304F2\n:00000001FF\n";
// The same id that runChild passes to setpriv for user and group. unwritableFolder hands settings
// files to it so the child owns them, and reports are checked against it when the test runs as
// root.
constexpr uid_t nobody = 65534;

using settingsfile::configurationCommand;
using settingsfile::escapedPath;
using settingsfile::identifyCommand;

// Gives an empty array when the file can't be opened, so a missing file and an empty one read the
// same; checks that must tell them apart use QFile::exists instead.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed QVERIFY or QCOMPARE here is recorded and returns from this helper only, so the calling
// case runs on and fails at its own later checks.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Everything the emulated device got under serial since it was attached. It is returned as bytes
// so it compares directly with concatenations of configurationCommand and identifyCommand.
QByteArray received()
{
    return QByteArray::fromStdString(
        guitest::text(emulated::EmulatedBus::instance().received(serial)));
}

// Builds the five-character form that every case compares: type character, reset character, then
// the reset time string. The built-in values give "0N050"; type '1', reset '0' and time "200" give
// "10200".
QString configurationText()
{
    const DeviceConfiguration *configuration = ConnectionManager::instance()->configuration();
    return QString(QLatin1Char(configuration->type())) + QLatin1Char(configuration->reset()) +
           QString::fromStdString(configuration->resetTime());
}

// Returns null unless exactly one window of that class is visible, so a missing dialog or a stray
// second one fails the QVERIFY that follows each call.
QWidget *onlyWindow(const char *className)
{
    const QList<QWidget *> windows = guitest::visibleWindows(className);
    return windows.size() == 1 ? windows.first() : nullptr;
}

// Finds a radio button by its visible text; null when no button carries it.
QRadioButton *radio(QWidget *window, const QString &text)
{
    for (QRadioButton *candidate : window->findChildren<QRadioButton *>()) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

// Ctrl+A selects the current text and Backspace removes it, so the typed text replaces a value
// such as "050" instead of being added to it.
void typeInto(QLineEdit *edit, const QString &text)
{
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

// The report a child leaves for its parent.
void writeReport(MainWindow *window)
{
    // Label texts go into one nested object keyed by object name, so the parent can look up any of
    // the four.
    QJsonObject labels;
    // The result of guitest::label is dereferenced directly, so each of these names must exist in
    // the window.
    for (const char *name : {"deviceLabel", "resetLabel", "resetPolarityLabel", "resetTimeLabel"}) {
        labels[QLatin1String(name)] = guitest::label(window, QLatin1String(name))->text();
    }
    QJsonObject report;
    // The effective uid lets the parent confirm that setpriv really switched the child to 65534.
    report[QStringLiteral("uid")] = static_cast<int>(::geteuid());
    report[QStringLiteral("configuration")] = configurationText();
    report[QStringLiteral("file")] = window->fileName();
    report[QStringLiteral("log")] = QJsonArray::fromStringList(guitest::logLines(window));
    // Latin-1 maps each byte to one character, so the parent's toLatin1 gets the command bytes
    // back unchanged.
    report[QStringLiteral("received")] = QString::fromLatin1(received());
    report[QStringLiteral("labels")] = labels;
    // runChild puts this path in the environment and reads it once the child has ended. If it
    // can't be opened, the QVERIFY fails the child's case, and the child exits with a nonzero
    // code.
    QFile file(qEnvironmentVariable("DORVEX4_REPORT"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(report).toJson());
}

// What runChild hands back: the exit code, the merged output and the parsed report.
struct Child
{
    // Stays -1 when the process could not start, was killed by the watchdog or did not exit
    // normally; every caller requires 0.
    int exitCode = -1;
    // Standard output and error merged, shown through QVERIFY2 when the exit code is not 0.
    QByteArray output;
    // Empty when the child left no report or the report is not a JSON object; lookups in it then
    // give undefined values, which convert to empty strings and 0.
    QJsonObject report;
};

// A sanitizer's suppression file may lie where the other user can't read it.
void shareSuppressions(QProcessEnvironment &environment, const QString &folder)
{
    // Handles each of the four sanitizer option variables that may name a suppression file.
    for (const QString &name : {QStringLiteral("ASAN_OPTIONS"), QStringLiteral("LSAN_OPTIONS"),
                                QStringLiteral("TSAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS")}) {
        QString options = environment.value(name);
        // Captures the path after "suppressions=" up to the next ':' or space. For
        // "halt_on_error=1:suppressions=/b/l.supp" the capture is "/b/l.supp".
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("suppressions=([^: ]+)")).match(options);
        // Variables that are unset or carry no suppression file are left as they are.
        if (!match.hasMatch()) {
            continue;
        }
        // One copy per variable inside the shared folder, e.g. "<folder>/LSAN_OPTIONS.supp".
        const QString copy = folder + QLatin1Char('/') + name + QStringLiteral(".supp");
        // QFile::copy refuses to overwrite an existing file, so a copy left by an earlier child is
        // removed first.
        QFile::remove(copy);
        QFile::copy(match.captured(1), copy);
        ::chmod(QFile::encodeName(copy).constData(), 0644);
        // Only the captured path is swapped for the copy; the variable's other options stay as
        // they were.
        options.replace(match.capturedStart(1), match.capturedLength(1), copy);
        environment.insert(name, options);
    }
}

// Runs ChildCases::<function> in a new process with `workDir` as its working
// directory; `folder` takes the report (and, for another user, a copy of this
// binary, since the build folder may be closed to that user). When the test
// runs as root, `unprivileged` runs the child as user and group 65534. A child
// still running after `watchdogMs` is killed and counts as failed.
Child runChild(const QString &function, const QString &folder, const QString &workDir,
               bool unprivileged = false, int watchdogMs = -1)
{
    // Each child writes its report into the same file name in folder, so runs that share a folder
    // overwrite each other's report.
    const QString reportPath = folder + QStringLiteral("/report.json");
    // Removing an earlier report means a child that writes none leaves child.report empty instead
    // of carrying a stale one.
    QFile::remove(reportPath);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // main checks this variable and runs ChildCases instead of TestConfigStore.
    environment.insert(QStringLiteral("DORVEX4_CHILD"), QStringLiteral("1"));
    environment.insert(QStringLiteral("DORVEX4_REPORT"), reportPath);
    // The child is this same test binary; the single argument makes QTest run only the named slot.
    QString program = QCoreApplication::applicationFilePath();
    QStringList arguments{function};
    // Only root can switch user, so elsewhere the flag is ignored and the child runs as the
    // current user.
    if (unprivileged && ::geteuid() == 0) {
        // The copy in folder is made executable by all (0755), so user 65534 can run it even when
        // the build folder is closed to it.
        const QString copy = folder + QStringLiteral("/child");
        QFile::remove(copy);
        QFile::copy(program, copy);
        ::chmod(QFile::encodeName(copy).constData(), 0755);
        // setpriv sets real and effective uid and gid to 65534, drops all supplementary groups and
        // then runs the copy with the function name.
        program = QStringLiteral("setpriv");
        arguments = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), copy, function};
        // The child gets folder as its home, and XDG_RUNTIME_DIR is dropped, so it isn't pointed
        // at the running user's own directories.
        environment.insert(QStringLiteral("HOME"), folder);
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        shareSuppressions(environment, folder);
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workDir);
    // Merged channels give one output stream, which shows stdout and stderr in the order the child
    // wrote them.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Child child;
    // Fails when the program can't be run, e.g. when setpriv is not installed; exitCode then stays
    // -1.
    if (!process.waitForStarted()) {
        child.output = "could not run " + program.toUtf8();
        return child;
    }
    // With the default -1 this waits without a limit. settingsFileOfAnotherKind passes 60000, so a
    // child that blocks, for example opening a FIFO, fails that case instead of hanging the whole
    // run.
    if (!process.waitForFinished(watchdogMs)) {
        // The wait after kill reaps the process, so its output up to the kill can still be read.
        process.kill();
        process.waitForFinished(-1);
        child.output = "still running after " + QByteArray::number(watchdogMs) + " ms, killed\n" +
                       process.readAll();
        return child;
    }
    child.output = process.readAll();
    // A crash counts as -1 even when the reported exit code would read as 0.
    child.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // A missing or unparsable report file turns into an empty object, not an error.
    child.report = QJsonDocument::fromJson(readFile(reportPath)).object();
    return child;
}

// Items that are not strings become empty strings, and a value that is not an array gives an empty
// list.
QStringList stringList(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &item : value.toArray()) {
        list.append(item.toString());
    }
    return list;
}

// Builds depth opening tokens followed by depth closing tokens: nested("[", "]", 3) gives
// "[[[]]]", and depth 0 gives an empty array.
QByteArray nested(const QByteArray &open, const QByteArray &close, int depth)
{
    return open.repeated(depth) + close.repeated(depth);
}

} // namespace

// Runs in the child processes only.
class ChildCases : public QObject
{
    Q_OBJECT

private slots:
    // Starts the tool in the working directory and reports what it made of it.
    void reportStartUp()
    {
        // The device is attached before the window is built, because the start already sends
        // commands to it: the parent expects them in the "received" field.
        emulated::EmulatedBus::instance().attach(serial);
        MainWindow window;
        window.show();
        // The report is written while the window still exists, since writeReport reads its labels,
        // file name and log.
        writeReport(&window);
    }

    // Loads through the dialog and changes every option, then quits: what the
    // next start finds.
    void chooseSettings()
    {
        emulated::EmulatedBus::instance().attach(serial);
        MainWindow window;
        window.show();
        // DORVEX4_IMAGE carries a relative name, which is resolved against the working directory
        // runChild gave this child.
        const QString path =
            QDir::current().absoluteFilePath(qEnvironmentVariable("DORVEX4_IMAGE"));
        // The answer is queued before the click because the click opens the file dialog.
        guitest::answerFileDialog(path);
        QTest::mouseClick(guitest::button(&window, QStringLiteral("Load")), Qt::LeftButton);
        // A HEX load logs no byte count, so only the file name is matched.
        QVERIFY(guitest::waitForLine(
            &window, QStringLiteral("File %1 loaded.").arg(QFileInfo(path).fileName())));

        QTest::mouseClick(guitest::button(&window, QStringLiteral("Device")), Qt::LeftButton);
        QWidget *device = onlyWindow("DeviceWindow");
        QVERIFY(device != nullptr);
        // One step down in the device list. The parent then expects "Device: 27128" and type '1',
        // where the built-in type '0' shows as 2764.
        QTest::keyClick(device->findChild<QComboBox *>(), Qt::Key_Down);
        QTest::mouseClick(guitest::button(device, QStringLiteral("Done")), Qt::LeftButton);

        guitest::action(&window, QStringLiteral("Reset"))->trigger();
        QWidget *reset = onlyWindow("ResetWindow");
        QVERIFY(reset != nullptr);
        // "Off" turns into reset character '0' in the configuration text.
        QTest::mouseClick(radio(reset, QStringLiteral("Off")), Qt::LeftButton);
        QTest::mouseClick(guitest::button(reset, QStringLiteral("Done")), Qt::LeftButton);

        guitest::action(&window, QStringLiteral("Reset Time"))->trigger();
        QWidget *resetTime = onlyWindow("ResetTimeWindow");
        QVERIFY(resetTime != nullptr);
        typeInto(resetTime->findChild<QLineEdit *>(), QStringLiteral("200"));
        QTest::mouseClick(guitest::button(resetTime, QStringLiteral("Done")), Qt::LeftButton);

        // Type 1, reset 0 and time 200 together give "10200", the values the parent expects to
        // find in the settings file.
        QCOMPARE(configurationText(), QStringLiteral("10200"));
        // The parent reads the settings file after the child exits, so what it finds is whatever
        // the run left behind, the quit included.
        guitest::action(&window, QStringLiteral("Exit"))->trigger();
    }

    // Everything a user does that writes the settings file; run where it can't
    // be written, all of it must work as usual.
    void workWithoutWritableSettings()
    {
        auto &bus = emulated::EmulatedBus::instance();
        bus.attach(serial);
        MainWindow window;
        window.show();

        // rom2.bin is chosen on purpose: a readable settings file names rom.bin, so the log and
        // RAM show whether the file was read at the start.
        guitest::answerFileDialog(QDir::current().absoluteFilePath(QStringLiteral("rom2.bin")));
        QTest::mouseClick(guitest::button(&window, QStringLiteral("Load")), Qt::LeftButton);
        QVERIFY(
            guitest::waitForLine(&window, QStringLiteral("File rom2.bin loaded (0x20 bytes).")));

        guitest::action(&window, QStringLiteral("Reset"))->trigger();
        QWidget *reset = onlyWindow("ResetWindow");
        QVERIFY(reset != nullptr);
        QTest::mouseClick(radio(reset, QStringLiteral("Off")), Qt::LeftButton);
        QTest::mouseClick(guitest::button(reset, QStringLiteral("Done")), Qt::LeftButton);
        // The log line must appear even when saving the settings file fails.
        QVERIFY(guitest::waitForLine(&window, QStringLiteral("Reset set to: Off")));

        guitest::action(&window, QStringLiteral("Reset Time"))->trigger();
        QWidget *resetTime = onlyWindow("ResetTimeWindow");
        QVERIFY(resetTime != nullptr);
        typeInto(resetTime->findChild<QLineEdit *>(), QStringLiteral("7"));
        QTest::mouseClick(guitest::button(resetTime, QStringLiteral("Done")), Qt::LeftButton);
        // "7" is stored as "007", so the reported configuration ends in "0007".
        QVERIFY(guitest::waitForLine(&window, QStringLiteral("Reset time set to 7ms")));
        // Waits until one visible window is left, so the click below reaches the main window after
        // the dialog has closed.
        QTRY_VERIFY(guitest::visibleWindows("QWidget").size() == 1);

        QTest::mouseClick(guitest::button(&window, QStringLiteral("Reload + send")),
                          Qt::LeftButton);
        // The size sent depends on the device type, which is 3 or 0 depending on whether the
        // settings file was read, so it is computed instead of fixed.
        const int kib = ConnectionManager::instance()->configuration()->romSize() / 1024;
        QVERIFY(guitest::waitForLine(&window,
                                     QStringLiteral("Data sent to simulator (%1kB)").arg(kib)));
        // The RAM starting with rom2Bytes proves the reload read rom2.bin, the image chosen in
        // this run, not the one the file named.
        const std::vector<std::uint8_t> ram = bus.ram(serial);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(ram.data()), rom2Bytes.size()),
                 rom2Bytes);
        // The parent checks configuration, log and file system from this report after the child
        // ends.
        writeReport(&window);
    }
};

class TestConfigStore : public QObject
{
    Q_OBJECT

private slots:
    // The window is destroyed before the temporary folder it works in is removed.
    void cleanupTestCase()
    {
        sharedWindow.reset();
        sharedDirectory.reset();
    }

    void firstStartWritesNothingUntilLoadOrDone()
    {
        auto &bus = emulated::EmulatedBus::instance();
        bus.attach(serial);
        // The tool reads and writes the settings file in the working directory, so each case moves
        // into a fresh temporary folder.
        QScopedPointer<QTemporaryDir> dir(guitest::enterTemporaryWorkingDirectory());
        const QString settings = dir->filePath(settingsfile::fileName);
        auto window = std::make_unique<MainWindow>();
        window->show();

        // With no settings file the built-in values apply: type 0, reset N, time 050.
        QCOMPARE(configurationText(), QStringLiteral("0N050"));
        QCOMPARE(guitest::label(window.get(), "deviceLabel")->text(),
                 QStringLiteral("Device: 2764"));
        QCOMPARE(guitest::label(window.get(), "resetLabel")->text(), QStringLiteral("Reset: On"));
        QCOMPARE(guitest::label(window.get(), "resetPolarityLabel")->text(),
                 QStringLiteral("Reset polarity: Negative"));
        QCOMPARE(guitest::label(window.get(), "resetTimeLabel")->text(),
                 QStringLiteral("Reset time: 50ms"));
        QCOMPARE(window->fileName(), QString());
        QCOMPARE(guitest::logLines(window.get()), QStringList{connectedLine});
        // The start sends the configuration, the identify command, then the configuration again;
        // with no file both configurations are the built-in one.
        QCOMPARE(received(),
                 configurationCommand("0N050") + identifyCommand + configurationCommand("0N050"));
        QVERIFY(!QFile::exists(settings));

        // Neither the buffers commands nor a cancelled dialog write it.
        const auto buffersAndCancel = [&window]() {
            guitest::action(window.get(), QStringLiteral("Enable Buffers"))->trigger();
            // The buffers letter 'E' takes the place of the default 'D', which matches
            // configurationCommand("0N050", 'E').
            QCOMPARE(emulated::EmulatedBus::instance().lastConfiguration(serial),
                     std::string("MC0N050EN00000\r\n"));
            guitest::action(window.get(), QStringLiteral("Disable Buffers"))->trigger();
            // An empty answer acts as a cancelled dialog, so nothing is loaded.
            guitest::answerFileDialog(QString());
            QTest::mouseClick(guitest::button(window.get(), QStringLiteral("Load")),
                              Qt::LeftButton);
        };
        buffersAndCancel();
        QVERIFY(!QFile::exists(settings));

        // The first "Done" does, with the built-in values.
        guitest::action(window.get(), QStringLiteral("Reset Time"))->trigger();
        // Done is pressed without changing the value, so writing the file cannot depend on any
        // value having changed.
        QWidget *resetTime = onlyWindow("ResetTimeWindow");
        QVERIFY(resetTime != nullptr);
        QTest::mouseClick(guitest::button(resetTime, QStringLiteral("Done")), Qt::LeftButton);
        // No file member, since nothing has been loaded yet.
        QCOMPARE(readFile(settings), settingsfile::text("0", "N", "050"));

        // From here a stranger's content shows whether anything writes.
        writeFile(settings, "sentinel");
        buffersAndCancel();
        QCOMPARE(readFile(settings), QByteArray("sentinel"));
        // The sentinel that is still there after Exit and after the window is destroyed shows that
        // quitting writes nothing.
        guitest::action(window.get(), QStringLiteral("Exit"))->trigger();
        QVERIFY(!window->isVisible());
        window.reset();
        // Lets queued events run before the last check, so any write they might make would already
        // be on disk.
        QCoreApplication::processEvents();
        QCOMPARE(readFile(settings), QByteArray("sentinel"));
    }

    void writtenAfterEveryLoadAttempt()
    {
        emulated::EmulatedBus::instance().attach(serial);
        QScopedPointer<QTemporaryDir> dir(guitest::enterTemporaryWorkingDirectory());
        const QString settings = dir->filePath(settingsfile::fileName);
        const QString rom = dir->filePath(QStringLiteral("rom.bin"));
        const QString hex = dir->filePath(QStringLiteral("rom.hex"));
        writeFile(rom, romBytes);
        writeFile(hex, hexText);
        MainWindow window;
        window.show();

        // The sentinel is written again before each step, so every comparison proves a new write
        // by that step.
        writeFile(settings, "sentinel");
        guitest::answerFileDialog(rom);
        QTest::mouseClick(guitest::button(&window, QStringLiteral("Load")), Qt::LeftButton);
        // A binary load logs its byte count (16 bytes, "0x10"); a HEX load further down does not.
        QVERIFY(guitest::waitForLine(&window, QStringLiteral("File rom.bin loaded (0x10 bytes).")));
        // The path is stored absolute, with each '/' escaped as "\/".
        QCOMPARE(readFile(settings), settingsfile::text("0", "N", "050", escapedPath(rom)));

        writeFile(settings, "sentinel");
        guitest::answerFileDialog(hex);
        QTest::mouseClick(guitest::button(&window, QStringLiteral("Load")), Qt::LeftButton);
        QVERIFY(guitest::waitForLine(&window, QStringLiteral("File rom.hex loaded.")));
        QCOMPARE(readFile(settings), settingsfile::text("0", "N", "050", escapedPath(hex)));

        writeFile(settings, "sentinel");
        // Reload + send writes the file again even though nothing changed.
        QTest::mouseClick(guitest::button(&window, QStringLiteral("Reload + send")),
                          Qt::LeftButton);
        // 8kB is the size sent for type 0.
        QVERIFY(guitest::waitForLine(&window, QStringLiteral("Data sent to simulator (8kB)")));
        QCOMPARE(readFile(settings), settingsfile::text("0", "N", "050", escapedPath(hex)));

        // A load that fails is written too.
        QVERIFY(QFile::remove(hex));
        writeFile(settings, "sentinel");
        QTest::mouseClick(guitest::button(&window, QStringLiteral("Reload + send")),
                          Qt::LeftButton);
        const QStringList lines = guitest::logLines(&window);
        // The last two log lines are the read error and the no-file notice that follows it.
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{QStringLiteral("Couldn't read file at path %1").arg(hex),
                              QStringLiteral("No file loaded!")}));
        // The file still names the deleted HEX file after the failed load.
        QCOMPARE(readFile(settings), settingsfile::text("0", "N", "050", escapedPath(hex)));
    }

    void membersAndEscaping_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("written");
        // The dialog reads '"' as a separator of several names.
        QTest::addColumn<bool>("throughDialog");
        // Each row gives a file name and the bytes the settings file must hold for it after the
        // directory part.
        QTest::newRow("plain") << QStringLiteral("rom.bin") << QByteArray("rom.bin") << true;
        QTest::newRow("non-ASCII") << QStringLiteral("r\u00f6m-\u20ac.bin")
                                   << QByteArray("r\xc3\xb6m-\xe2\x82\xac.bin") << true;
        // '"' and '\' are each escaped with a backslash. These names bypass the dialog because it
        // splits them at '"'.
        QTest::newRow("quote and backslash")
            << QStringLiteral("q\"b\\s.bin") << QByteArray("q\\\"b\\\\s.bin") << false;
        QTest::newRow("control characters")
            << QStringLiteral("c\t\x01.bin") << QByteArray("c\\t\\u0001.bin") << false;
    }

    void membersAndEscaping()
    {
        // The rows share one window: one process may build only one.
        if (sharedWindow == nullptr) {
            emulated::EmulatedBus::instance().attach(serial);
            // The shared folder becomes the working directory once; later rows create their files
            // in it.
            sharedDirectory.reset(guitest::enterTemporaryWorkingDirectory());
            sharedWindow = std::make_unique<MainWindow>();
            sharedWindow->show();
        }
        MainWindow *window = sharedWindow.get();
        QTemporaryDir *dir = sharedDirectory.get();
        QFETCH(QString, name);
        QFETCH(QByteArray, written);
        QFETCH(bool, throughDialog);
        // Each row's file is created in the shared folder, so the stored path is that folder's
        // path plus the name.
        const QString path = dir->filePath(name);
        writeFile(path, romBytes);
        if (throughDialog) {
            guitest::answerFileDialog(path);
            QTest::mouseClick(guitest::button(window, QStringLiteral("Load")), Qt::LeftButton);
        } else {
            // openFile loads the path directly, with no dialog involved.
            window->openFile(path);
        }
        QVERIFY(
            guitest::waitForLine(window, QStringLiteral("File %1 loaded (0x10 bytes).").arg(name)));
        // The directory part is escaped by escapedPath and followed by "\/" and the row's expected
        // bytes.
        QCOMPARE(readFile(dir->filePath(settingsfile::fileName)),
                 settingsfile::text("0", "N", "050", escapedPath(dir->path()) + "\\/" + written));
    }

    // The whole file, byte for byte: with no image, and with a path that
    // needs every kind of escape.
    void wholeFile()
    {
        emulated::EmulatedBus::instance().attach(serial);
        QScopedPointer<QTemporaryDir> dir(guitest::enterTemporaryWorkingDirectory());
        MainWindow window;
        window.show();

        // A save with no image loaded gives the whole file without a file member.
        guitest::action(&window, QStringLiteral("Reset Time"))->trigger();
        QWidget *resetTime = onlyWindow("ResetTimeWindow");
        QVERIFY(resetTime != nullptr);
        QTest::mouseClick(guitest::button(resetTime, QStringLiteral("Done")), Qt::LeftButton);
        // The exact layout is checked: four-space indents, members in the order type, reset,
        // resetTime, and a closing newline.
        QCOMPARE(readFile(settingsfile::fileName), QByteArray("{\n"
                                                              "    \"configuration\":\n"
                                                              "    {\n"
                                                              "        \"type\": \"0\",\n"
                                                              "        \"reset\": \"N\",\n"
                                                              "        \"resetTime\": \"050\"\n"
                                                              "    }\n"
                                                              "}\n"));

        // Relative, so that the temporary folder's name stays out of the file.
        const QString name = QStringLiteral("q\"b\\s\x01\x1f-\u00f6\u20ac.bin");
        // The image lies in a subfolder, so the stored path also needs an escaped '/'.
        QVERIFY(QDir().mkdir(QStringLiteral("sub")));
        writeFile(QStringLiteral("sub/") + name, romBytes);
        // A relative path stays relative in the file as "sub\/...".
        window.openFile(QStringLiteral("sub/") + name);
        QVERIFY(guitest::waitForLine(&window,
                                     QStringLiteral("File %1 loaded (0x10 bytes).").arg(name)));
        QCOMPARE(
            readFile(settingsfile::fileName),
            QByteArray(
                "{\n"
                "    \"configuration\":\n"
                "    {\n"
                "        \"type\": \"0\",\n"
                "        \"reset\": \"N\",\n"
                "        \"resetTime\": \"050\",\n"
                "        \"file\": \"sub\\/q\\\"b\\\\s\\u0001\\u001F-\xc3\xb6\xe2\x82\xac.bin\"\n"
                "    }\n"
                "}\n"));
    }

    // A run chooses an image and every option; the next start has them all.
    void restartRestoresSettingsAndImage()
    {
        auto &bus = emulated::EmulatedBus::instance();
        bus.attach(serial);
        QScopedPointer<QTemporaryDir> dir(guitest::enterTemporaryWorkingDirectory());
        // A non-ASCII name shows that the stored UTF-8 path is read back into the same file name.
        const QString name = QStringLiteral("r\u00f6m-\u20ac.hex");
        const QString path = dir->filePath(name);
        writeFile(path, hexText);
        // runChild copies the process environment, so the child's chooseSettings finds this name.
        qputenv("DORVEX4_IMAGE", name.toUtf8());
        // The temporary folder serves both as the report folder and as the child's working
        // directory.
        const Child first = runChild(QStringLiteral("chooseSettings"), dir->path(), dir->path());
        QVERIFY2(first.exitCode == 0, first.output.constData());
        // What the child's choices must leave: type 1, reset 0, time 200 and the absolute path of
        // the HEX file.
        const QByteArray settings = settingsfile::text(
            "1", "0", "200", escapedPath(dir->path()) + "\\/r\xc3\xb6m-\xe2\x82\xac.hex");
        QCOMPARE(readFile(dir->filePath(settingsfile::fileName)), settings);

        // This window, in this process, starts from the file the child wrote.
        MainWindow window;
        window.show();
        // The built-in configuration goes out first; the restored "10200" follows the identify
        // command.
        QCOMPARE(received(),
                 configurationCommand("0N050") + identifyCommand + configurationCommand("10200"));
        QCOMPARE(guitest::label(&window, "deviceLabel")->text(), QStringLiteral("Device: 27128"));
        QCOMPARE(guitest::label(&window, "resetLabel")->text(), QStringLiteral("Reset: Off"));
        // The polarity label is empty when reset is Off.
        QCOMPARE(guitest::label(&window, "resetPolarityLabel")->text(),
                 QStringLiteral("Reset polarity: "));
        QCOMPARE(guitest::label(&window, "resetTimeLabel")->text(),
                 QStringLiteral("Reset time: 200ms"));
        QCOMPARE(guitest::logLines(&window),
                 (QStringList{connectedLine, QStringLiteral("File %1 loaded.").arg(name)}));
        // The restored file name is the absolute path, exactly as stored.
        QCOMPARE(window.fileName(), path);
        // The reopen saved it again, unchanged.
        QCOMPARE(readFile(dir->filePath(settingsfile::fileName)), settings);

        // Send transfers the image that was reopened at the start.
        QTest::mouseClick(guitest::button(&window, QStringLiteral("Send")), Qt::LeftButton);
        // 16kB is the size sent for type 1.
        QVERIFY(guitest::waitForLine(&window, QStringLiteral("Data sent to simulator (16kB)")));
        const std::vector<std::uint8_t> ram = bus.ram(serial);
        // The first four bytes come from the HEX record; the fifth, which the file doesn't cover,
        // arrives as 0xFF.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(ram.data()), 5),
                 QByteArray::fromHex("01020304ff"));
    }

    // The first member missing, unreadable or out of its set ends the reading;
    // what was applied before it stays.
    void stopCases_data()
    {
        // The rows below show the fixed reading order reset, type, resetTime, file. The first
        // member that fails stops the reading, whatever its place in the text.
        addStartUpColumns();
        // An unescaped '/' in the path is accepted as well, and @DIR@ is replaced by the working
        // directory in runStartUpCase.
        const QByteArray rom = "\"file\":\"@DIR@/rom.bin\"";
        const auto file = [](const QByteArray &members) {
            return "{\"configuration\":{" + members + "}}";
        };
        const QByteArray loaded = "File rom.bin loaded (0x10 bytes).";
        // A null array means no settings file in the settings column, and "file left as it was" in
        // the after column.
        const QByteArray none;

        QTest::newRow("no settings file") << none << "0N050" << QStringList() << none;
        // Reset 'P' is applied, then type "10" stops the reading, so resetTime and file are never
        // used and nothing is loaded.
        QTest::newRow("type 10") << file("\"reset\":\"P\",\"type\":\"10\",\"resetTime\":\"100\"," +
                                         rom)
                                 << "0P050" << QStringList() << none;
        // Reset '0' is applied and type "7" stops the reading; the "type 6" row shows that 6 is
        // accepted.
        QTest::newRow("type 7") << file("\"reset\":\"0\",\"type\":\"7\",\"resetTime\":\"100\"")
                                << "00050" << QStringList() << none;
        QTest::newRow("type empty") << file("\"reset\":\"P\",\"type\":\"\",\"resetTime\":\"100\"")
                                    << "0P050" << QStringList() << none;
        // An unknown reset stops the reading at its first member, so every value stays built-in.
        QTest::newRow("reset X") << file("\"reset\":\"X\",\"type\":\"3\",\"resetTime\":\"100\"")
                                 << "0N050" << QStringList() << none;
        QTest::newRow("reset space") << file("\"reset\":\" \",\"type\":\"3\",\"resetTime\":\"100\"")
                                     << "0N050" << QStringList() << none;
        QTest::newRow("reset two characters")
            << file("\"reset\":\"PN\",\"type\":\"3\",\"resetTime\":\"100\"") << "0N050"
            << QStringList() << none;
        QTest::newRow("reset an object")
            << file("\"reset\":{\"code\":\"P\"},\"type\":\"3\",\"resetTime\":\"100\"") << "0N050"
            << QStringList() << none;
        // Type 4 is applied and time "300" is rejected, so the time stays 050 and the file is
        // never reached.
        QTest::newRow("resetTime 300")
            << file("\"reset\":\"P\",\"type\":\"4\",\"resetTime\":\"300\"," + rom) << "4P050"
            << QStringList() << none;
        // "000" is rejected, while "255" in the deleted-file row and "007" as written are
        // accepted.
        QTest::newRow("resetTime 000")
            << file("\"reset\":\"0\",\"type\":\"6\",\"resetTime\":\"000\"," + rom) << "60050"
            << QStringList() << none;
        // A reset time must be three digit characters: "50" and "0500" fail, and so does the
        // number 50.
        QTest::newRow("resetTime 50")
            << file("\"reset\":\"P\",\"type\":\"2\",\"resetTime\":\"50\"," + rom) << "2P050"
            << QStringList() << none;
        QTest::newRow("resetTime 0500")
            << file("\"reset\":\"0\",\"type\":\"5\",\"resetTime\":\"0500\"," + rom) << "50050"
            << QStringList() << none;
        QTest::newRow("resetTime not digits")
            << file("\"reset\":\"0\",\"type\":\"5\",\"resetTime\":\"1e2\"," + rom) << "50050"
            << QStringList() << none;
        QTest::newRow("resetTime the number 50")
            << file("\"reset\":\"P\",\"type\":\"3\",\"resetTime\":50," + rom) << "3P050"
            << QStringList() << none;
        // A type given as a JSON number is accepted. The image loads, and the load rewrites the
        // file in the tool's own layout.
        QTest::newRow("type the number 3")
            << file("\"reset\":\"P\",\"type\":3,\"resetTime\":\"100\"," + rom) << "3P100"
            << QStringList{loaded} << settingsfile::text("3", "P", "100", "@JDIR@\\/rom.bin");
        // A missing reset stops the reading at once, even though the other members are valid.
        QTest::newRow("reset missing") << file("\"type\":\"3\",\"resetTime\":\"100\"," + rom)
                                       << "0N050" << QStringList() << none;
        QTest::newRow("type missing") << file("\"reset\":\"P\",\"resetTime\":\"100\"," + rom)
                                      << "0P050" << QStringList() << none;
        QTest::newRow("resetTime missing")
            << file("\"reset\":\"P\",\"type\":\"3\"," + rom) << "3P050" << QStringList() << none;
        // All three values apply, no image is loaded, and the file stays untouched because nothing
        // was loaded.
        QTest::newRow("no file member")
            << settingsfile::text("3", "P", "100") << "3P100" << QStringList() << none;
        // An empty file member loads nothing and leaves the file as it was.
        QTest::newRow("file empty")
            << file("\"reset\":\"P\",\"type\":\"3\",\"resetTime\":\"100\",\"file\":\"\"") << "3P100"
            << QStringList() << none;
        // Member order in the text doesn't matter and unknown members are ignored. The unused
        // "buffers" member is not written back.
        QTest::newRow("other order and an extra member")
            << QByteArray(
                   "{\"other\":1,\"configuration\":{\"file\":\"@JDIR@\\/rom.bin\","
                   "\"buffers\":\"E\",\"resetTime\":\"100\",\"type\":\"2\",\"reset\":\"0\"}}")
            << "20100" << QStringList{loaded}
            << settingsfile::text("2", "0", "100", "@JDIR@\\/rom.bin");
        // A remembered file that can't be read is logged, and the file is still rewritten with its
        // path.
        QTest::newRow("remembered file deleted")
            << QByteArray("{ \"configuration\" : { \"reset\" : \"N\", \"type\" : \"1\", "
                          "\"resetTime\" : \"255\", \"file\" : \"@DIR@/gone.bin\" } }")
            << "1N255" << QStringList{"Couldn't read file at path @DIR@/gone.bin"}
            << settingsfile::text("1", "N", "255", "@JDIR@\\/gone.bin");
        // Cut at the NUL the path would name rom.bin; it names no file. The NUL
        // shows as \0.
        QTest::newRow("file holding NUL")
            << file("\"reset\":\"P\",\"type\":\"3\",\"resetTime\":\"100\","
                    "\"file\":\"@DIR@/rom.bin\\u0000x.bin\"")
            << "3P100"
            << QStringList{QStringLiteral("Couldn't read file at path @DIR@/rom.bin\\0x.bin")}
            << settingsfile::text("3", "P", "100", "@JDIR@\\/rom.bin\\u0000x.bin");
        // Empty, non-JSON and cut-off files apply nothing and stay as they were.
        QTest::newRow("empty file") << QByteArray("") << "0N050" << QStringList() << none;
        QTest::newRow("plain text")
            << QByteArray("type=3\nreset=P\n") << "0N050" << QStringList() << none;
        const QByteArray whole = settingsfile::text("3", "P", "100", "@JDIR@\\/rom.bin");
        // Cut just before the resetTime line, the text is not valid JSON. Even reset, which comes
        // before the cut, is not applied, so the whole document must parse first.
        QTest::newRow("cut off after reset") << whole.left(whole.indexOf("        \"resetTime\""))
                                             << "0N050" << QStringList() << none;
    }

    void stopCases() { runStartUpCase(); }

    // Whatever the file holds, the start goes on; what is not ours is read as
    // text that is not valid JSON.
    void damagedFiles_data()
    {
        addStartUpColumns();
        const QByteArray valid = settingsfile::text("3", "P", "100");
        const QByteArray none;
        const auto inConfiguration = [](const QByteArray &extra) {
            return "{\"configuration\":{\"reset\":\"P\",\"type\":\"3\",\"resetTime\":\"100\"," +
                   extra + "}}";
        };
        const int mebibyte = 1024 * 1024;

        // Padding to 1 MiB plus one byte (1048577 bytes) makes the file too large, so defaults
        // apply; exactly 1048576 bytes are still read.
        QTest::newRow("over 1 MiB, valid JSON")
            << valid + QByteArray(mebibyte - valid.size() + 1, ' ') << "0N050" << QStringList()
            << none;
        QTest::newRow("1 MiB, valid JSON")
            << valid + QByteArray(mebibyte - valid.size(), ' ') << "3P100" << QStringList() << none;
        // Unclosed and too-deeply nested documents are refused, and the start still goes on with
        // the defaults.
        QTest::newRow("100 000 open brackets")
            << QByteArray(100000, '[') << "0N050" << QStringList() << none;
        QTest::newRow("100 000 nested arrays, closed")
            << nested("[", "]", 100000) << "0N050" << QStringList() << none;
        // The innermost "{\"a\":}" becomes "{\"a\":1}", so the text is valid JSON and only its
        // depth gets it refused.
        QTest::newRow("100 000 nested objects")
            << nested("{\"a\":", "}", 100000).replace("{\"a\":}", "{\"a\":1}") << "0N050"
            << QStringList() << none;
        // The outer object, the configuration object and 63 arrays make 65 levels, which is
        // refused; with 62 arrays, 64 levels are still read.
        QTest::newRow("65 levels") << inConfiguration("\"deep\":" + nested("[", "]", 63)) << "0N050"
                                   << QStringList() << none;
        QTest::newRow("64 levels") << inConfiguration("\"deep\":" + nested("[", "]", 62)) << "3P100"
                                   << QStringList() << none;
        // Brackets inside a string don't count as nesting. The escaped quote at the start of the
        // string must not end it.
        QTest::newRow("brackets inside a string")
            << inConfiguration("\"note\":\"\\\"" + QByteArray(100000, '[') + "\"") << "3P100"
            << QStringList() << none;
        // 4096 bytes computed from the index, so the data is the same on every run.
        QByteArray binary;
        for (int i = 0; i < 4096; ++i) {
            binary.append(static_cast<char>((i * 37) & 0xFF));
        }
        QTest::newRow("binary") << binary << "0N050" << QStringList() << none;
        QTest::newRow("NUL bytes") << QByteArray(64, '\0') << "0N050" << QStringList() << none;
        QTest::newRow("unterminated string")
            << QByteArray("{\"configuration\":{\"reset\":\"P") << "0N050" << QStringList() << none;
        // Text after a complete JSON value makes the whole file invalid, even though its beginning
        // alone would read fine.
        QTest::newRow("garbage behind valid JSON") << valid + "}}]]xyz"
                                                   << "0N050" << QStringList() << none;
    }

    void damagedFiles() { runStartUpCase(); }

    // Only a regular file, or what a link points to when that is one, is read
    // or replaced. Opening a FIFO would block the start for good, and a save
    // would put a regular file in the place of a device node.
    void settingsFileOfAnotherKind_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("link");
        // Each row names the kind of object at the settings path, or at the link target when link
        // is true.
        QTest::newRow("FIFO") << "FIFO" << false;
        QTest::newRow("link to a FIFO") << "FIFO" << true;
        QTest::newRow("link to a device node") << "device node" << true;
        QTest::newRow("directory") << "directory" << false;
        QTest::newRow("socket") << "socket" << false;
        // The one row with a readable file: reached through the link, it is read and written in
        // place behind the link.
        QTest::newRow("link to a regular file") << "regular file" << true;
    }

    void settingsFileOfAnotherKind()
    {
        QFETCH(QString, kind);
        QFETCH(bool, link);
        // folder holds the report and any link target, while work is the child's working
        // directory, so they stay out of the listings compared below.
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("work"));
        QVERIFY(QDir().mkdir(work));
        writeFile(work + QStringLiteral("/rom.bin"), romBytes);
        writeFile(work + QStringLiteral("/rom2.bin"), rom2Bytes);
        // Encoded bytes are used for the POSIX calls that make the special files.
        const QByteArray settingsPath =
            QFile::encodeName(work + QLatin1Char('/') + settingsfile::fileName);
        // With link set, the special object is made at "target" in folder, and the settings path
        // becomes a symbolic link to it.
        QByteArray target =
            link ? QFile::encodeName(folder.filePath(QStringLiteral("target"))) : settingsPath;
        const QByteArray stored = escapedPath(work) + "\\/rom.bin";
        // The kind of object that must still be there after the run.
        mode_t type = 0;
        // The socket stays open while the child runs and is closed afterwards.
        int socketFd = -1;
        if (kind == "FIFO") {
            type = S_IFIFO;
            QCOMPARE(::mkfifo(target.constData(), 0600), 0);
        } else if (kind == "device node") {
            type = S_IFCHR;
            // A node of our own like /dev/null: a save gone wrong replaces this one.
            if (::mknod(target.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                // As root, mknod failing can only come from the environment, so the row is skipped
                // instead of failed.
                if (::geteuid() == 0) {
                    QSKIP("no device node can be made here");
                }
                // Without root, no save can put a file in /dev.
                target = "/dev/null";
            }
        } else if (kind == "directory") {
            type = S_IFDIR;
            QCOMPARE(::mkdir(target.constData(), 0700), 0);
        } else if (kind == "socket") {
            type = S_IFSOCK;
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            // sun_path has a fixed size; the zeroed address keeps a terminating NUL after the
            // copied path.
            QVERIFY(size_t(target.size()) < sizeof(address.sun_path));
            std::memcpy(address.sun_path, target.constData(), size_t(target.size()));
            socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            QVERIFY(socketFd >= 0);
            // Binding creates the socket file at target.
            QCOMPARE(
                ::bind(socketFd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
        } else {
            type = S_IFREG;
            // Only this row holds settings: type 3, reset P, time 100 and rom.bin.
            writeFile(QFile::decodeName(target), settingsfile::text("3", "P", "100", stored));
        }
        // The link is created after its target exists.
        if (link) {
            QCOMPARE(::symlink(target.constData(), settingsPath.constData()), 0);
        }
        // The listing taken now must match after the run, which shows that no temporary or
        // replacement file was left in work.
        const QStringList before =
            QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        // A 60-second limit, since a child that blocks opening a FIFO would otherwise never end.
        const Child child = runChild(QStringLiteral("workWithoutWritableSettings"), folder.path(),
                                     work, false, 60000);
        if (socketFd >= 0) {
            ::close(socketFd);
        }
        QVERIFY2(child.exitCode == 0, child.output.constData());

        // Only a regular file is read, giving type 3 with reset Off and time 7 as "30007". For the
        // other kinds the defaults stay, giving "00007".
        const bool regular = type == S_IFREG;
        QCOMPARE(child.report[QStringLiteral("configuration")].toString(),
                 regular ? QStringLiteral("30007") : QStringLiteral("00007"));
        // With a readable file, the start reopens rom.bin before the child's own load of rom2.bin;
        // otherwise the child's load is the first file line.
        QCOMPARE(stringList(child.report[QStringLiteral("log")]).mid(0, 2),
                 (QStringList{connectedLine,
                              regular ? QStringLiteral("File rom.bin loaded (0x10 bytes).")
                                      : QStringLiteral("File rom2.bin loaded (0x20 bytes).")}));
        QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 before);
        struct stat status = {};
        // lstat does not follow links, so this checks that the settings path is still a link
        // exactly when it was one.
        QCOMPARE(::lstat(settingsPath.constData(), &status), 0);
        QCOMPARE(S_ISLNK(status.st_mode), link);
        if (link) {
            // The link still points at the same target.
            QCOMPARE(QFile::encodeName(QFile::symLinkTarget(QFile::decodeName(settingsPath))),
                     target);
        }
        // stat follows the link and confirms the object at the end is still of the same kind.
        QCOMPARE(::stat(target.constData(), &status), 0);
        QCOMPARE(status.st_mode & S_IFMT, type);
        if (type == S_IFCHR) {
            // The device numbers show it is still the node made here, or /dev/null itself.
            QCOMPARE(status.st_rdev, makedev(1, 3));
        }
        // The regular target, written through the link, holds the child's final choices: type 3,
        // reset 0, time 007 and rom2.bin.
        if (regular) {
            QCOMPARE(readFile(QFile::decodeName(target)),
                     settingsfile::text("3", "0", "007", escapedPath(work) + "\\/rom2.bin"));
        }
    }

    // Root writes read-only files, so this runs as another user.
    void readOnlySettingsFile()
    {
        // The child may run as 65534, so folder and work are opened to all users.
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("work"));
        QVERIFY(QDir().mkdir(work));
        ::chmod(QFile::encodeName(folder.path()).constData(), 0777);
        ::chmod(QFile::encodeName(work).constData(), 0777);
        writeFile(work + QStringLiteral("/rom.bin"), romBytes);
        writeFile(work + QStringLiteral("/rom2.bin"), rom2Bytes);
        const QString settingsPath = work + QLatin1Char('/') + settingsfile::fileName;
        const QByteArray settings =
            settingsfile::text("3", "P", "100", escapedPath(work) + "\\/rom.bin");
        writeFile(settingsPath, settings);
        ::chmod(QFile::encodeName(settingsPath).constData(), 0444);

        // Runs as 65534 under root; otherwise the current user, who cannot open a 0444 file for
        // writing either.
        const Child child =
            runChild(QStringLiteral("workWithoutWritableSettings"), folder.path(), work, true);
        QVERIFY2(child.exitCode == 0, child.output.constData());
        // Without root the child runs as the current user, so the uid is not checked then.
        if (::geteuid() == 0) {
            QCOMPARE(child.report[QStringLiteral("uid")].toInt(), int(nobody));
        }
        // Read at the start, the image reopened; kept as it was all along.
        QCOMPARE(child.report[QStringLiteral("configuration")].toString(), QStringLiteral("30007"));
        QCOMPARE(stringList(child.report[QStringLiteral("log")]).mid(0, 2),
                 (QStringList{connectedLine, QStringLiteral("File rom.bin loaded (0x10 bytes).")}));
        // The bytes, the mode and the folder listing all show that nothing replaced or changed the
        // file.
        QCOMPARE(readFile(settingsPath), settings);
        struct stat status = {};
        QCOMPARE(::stat(QFile::encodeName(settingsPath).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0444));
        // work is open to all, yet no temporary or replacement file may be left in it.
        QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{settingsfile::fileName, QStringLiteral("rom.bin"),
                              QStringLiteral("rom2.bin")}));
    }

    // A folder that is not the user's, as when it belongs to someone else: a
    // settings file of their own that they may write is written in place.
    void unwritableFolder_data()
    {
        QTest::addColumn<bool>("withSettings");
        QTest::addColumn<int>("mode"); // of the settings file
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<bool>("written"); // else the file stays as it was
        // With no file and an unwritable folder, no file can be created, and the defaults apply.
        QTest::newRow("no settings file") << false << 0 << QStringLiteral("00007") << false;
        // A file the child owns and may write is rewritten in place even though the folder is
        // read-only.
        QTest::newRow("settings file of the user")
            << true << 0644 << QStringLiteral("30007") << true;
        // A file the child owns but may not write is read and stays exactly as it was.
        QTest::newRow("read-only settings file of the user")
            << true << 0444 << QStringLiteral("30007") << false;
    }

    void unwritableFolder()
    {
        QFETCH(bool, withSettings);
        QFETCH(int, mode);
        QFETCH(QString, configuration);
        QFETCH(bool, written);
        // Running as root without setpriv would let the child write into any folder, so the case
        // can't be shown and is skipped.
        if (::geteuid() == 0 &&
            QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
            QSKIP("no setpriv to run the tool as user 65534, and root writes into any folder");
        }
        QTemporaryDir folder;
        const QString work = folder.filePath(QStringLiteral("work"));
        QVERIFY(QDir().mkdir(work));
        ::chmod(QFile::encodeName(folder.path()).constData(), 0777);
        writeFile(work + QStringLiteral("/rom.bin"), romBytes);
        writeFile(work + QStringLiteral("/rom2.bin"), rom2Bytes);
        const QString settingsPath = work + QLatin1Char('/') + settingsfile::fileName;
        const QByteArray encodedSettingsPath = QFile::encodeName(settingsPath);
        // Longer than any save, so that a write in place that doesn't empty the
        // file first leaves a tail.
        const QByteArray settings =
            settingsfile::text("3", "P", "100", escapedPath(work) + "\\/rom.bin") +
            QByteArray(256, ' ');
        struct stat before = {};
        if (withSettings) {
            writeFile(settingsPath, settings);
            // As root the file is given to 65534, so the child is its owner.
            if (::geteuid() == 0) {
                QCOMPARE(::chown(encodedSettingsPath.constData(), nobody, nobody), 0);
            }
            QCOMPARE(::chmod(encodedSettingsPath.constData(), mode_t(mode)), 0);
            // The inode, owner and mode are recorded to compare after the run.
            QCOMPARE(::stat(encodedSettingsPath.constData(), &before), 0);
        }
        // Taken before work is made read-only; the listing after the run must match it.
        const QStringList entries =
            QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        ::chmod(QFile::encodeName(work).constData(), 0555);

        // The child runs while work is read-only (0555); afterwards it is reopened so the
        // temporary folder can be removed.
        const Child child =
            runChild(QStringLiteral("workWithoutWritableSettings"), folder.path(), work, true);
        ::chmod(QFile::encodeName(work).constData(), 0755);
        QVERIFY2(child.exitCode == 0, child.output.constData());
        if (::geteuid() == 0) {
            QCOMPARE(child.report[QStringLiteral("uid")].toInt(), int(nobody));
        }
        // Every row keeps reset Off and time 7 from the child's actions; only the type shows
        // whether the file was read.
        QCOMPARE(child.report[QStringLiteral("configuration")].toString(), configuration);
        QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 entries);
        // Without a settings file there is nothing more to compare.
        if (!withSettings) {
            return;
        }
        // A write gives exactly the tool's text, with none of the padding left; otherwise the
        // padded original stays.
        QCOMPARE(readFile(settingsPath),
                 written ? settingsfile::text("3", "0", "007", escapedPath(work) + "\\/rom2.bin")
                         : settings);
        // Still the same file of the same user.
        struct stat after = {};
        QCOMPARE(::stat(encodedSettingsPath.constData(), &after), 0);
        // The same inode shows the file was written in place, not replaced by a new file.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_mode, before.st_mode);
    }

private:
    // Shared across the rows of membersAndEscaping and released in cleanupTestCase.
    std::unique_ptr<QTemporaryDir> sharedDirectory;
    std::unique_ptr<MainWindow> sharedWindow;

    // The columns shared by stopCases and damagedFiles, both of which run runStartUpCase.
    static void addStartUpColumns()
    {
        // @DIR@ stands for the working directory, @JDIR@ for its JSON form.
        QTest::addColumn<QByteArray>("settings"); // null: no settings file
        QTest::addColumn<QString>("applied");     // type, reset and reset time after the start
        QTest::addColumn<QStringList>("lines");   // log lines after the connection's
        QTest::addColumn<QByteArray>("after");    // the file after the start; null: as before
    }

    // Writes the row's settings file into a fresh folder, starts a child there and compares its
    // report and the file with the row.
    static void runStartUpCase()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, applied);
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, after);
        // The folder is both the report folder and the child's working directory, so @DIR@ stands
        // for the same path in both places.
        QTemporaryDir folder;
        const QString work = folder.path();
        // A null array stays null, so "no file" and "as before" survive. For work "/tmp/x", @JDIR@
        // becomes "\/tmp\/x" and @DIR@ becomes "/tmp/x".
        const auto place = [&work](QByteArray text) {
            return text.isNull()
                       ? text
                       : text.replace("@JDIR@", escapedPath(work)).replace("@DIR@", work.toUtf8());
        };
        // rom.bin exists in every row, so rows that name it can load it.
        writeFile(folder.filePath(QStringLiteral("rom.bin")), romBytes);
        const QString settingsPath = folder.filePath(settingsfile::fileName);
        settings = place(settings);
        if (!settings.isNull()) {
            writeFile(settingsPath, settings);
        }
        const Child child = runChild(QStringLiteral("reportStartUp"), work, work);
        QVERIFY2(child.exitCode == 0, child.output.constData());

        QCOMPARE(child.report[QStringLiteral("configuration")].toString(), applied);
        // Each start sends the built-in configuration, then the identify command, then the applied
        // one.
        QCOMPARE(child.report[QStringLiteral("received")].toString().toLatin1(),
                 configurationCommand("0N050") + identifyCommand +
                     configurationCommand(applied.toLatin1()));
        // The log must hold the connection line followed by exactly the row's lines, with
        // placeholders filled in.
        QStringList expectedLines{connectedLine};
        for (const QString &line : lines) {
            expectedLines.append(QString::fromUtf8(place(line.toUtf8())));
        }
        QCOMPARE(stringList(child.report[QStringLiteral("log")]), expectedLines);
        // A null after column means the file must be unchanged, or still absent when the row had
        // none.
        const QByteArray expected = after.isNull() ? settings : place(after);
        if (expected.isNull()) {
            // A start with no settings file must not create one.
            QVERIFY(!QFile::exists(settingsPath));
        } else {
            QCOMPARE(readFile(settingsPath), expected);
        }
    }
};

int main(int argc, char *argv[])
{
    // A HEX load prints the whole image to the debug output.
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES")) {
        // Logging rules the caller has set are kept; otherwise debug output is turned off.
        qputenv("QT_LOGGING_RULES", "default.debug=false");
    }
    QApplication application(argc, argv);
    // Every process, parent or child, runs with the same fixed 96 DPI.
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    // runChild sets this variable and passes the slot name in argv, so the child runs just that
    // one ChildCases slot.
    if (qEnvironmentVariableIsSet("DORVEX4_CHILD")) {
        ChildCases cases;
        return QTest::qExec(&cases, argc, argv);
    }
    // Without the variable, this is the parent run with the real cases.
    TestConfigStore tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "test_configstore.moc"
