// Start-up and connection of the real main window over the emulated bus: the
// bytes the simulator receives, the log, the status labels and the control
// states. Each start-up runs in a process of its own (see CMakeLists.txt): the
// process-wide connection manager moves to the first window's worker thread.

#include "d2xx/emulatedbus.h"
#include "device/connectionmanager.h"
#include "tests/support/guitest.h"
#include "tests/support/linesettings.h"
#include "ui/mainwindow.h"
#include "ui/messagelog.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <string>

using emulated::Call;
using emulated::EmulatedBus;

namespace {

// Serial number of the emulated device that most tests attach. The label tests show that the part
// after the prefix, "123", appears as the serial number, and serialPrefix shows which prefixes
// count as the simulator.
const std::string simulator = "DORVEX4123";
// Configuration command expected once at connection and again after the settings are read. The
// "defaults" row of labelTexts_data uses type '0', reset 'N' and time "050", which appear here in
// that order after "MC".
const std::string defaultConfiguration = "MC0N050DN00000\r\n";
// Sent once after the first configuration of a successful connection. Its reply is what turns the
// log line into `found`.
const std::string identify = "MI000000000000\r\n";
// Logged in black when a connection succeeds. It also carries the memory size that memorySizeLabel
// shows.
const QString found = QStringLiteral("dorVEX4 v1.0; 512kB RAM");
// Logged in red both when no device is found and when a later write counts no device.
const QString notFound = QStringLiteral("dorVEX4 not found!");
// Logged by each of the S and R commands in the ready state, because the fresh working directory
// holds no loaded file.
const QString noFile = QStringLiteral("No file loaded!");

// The emulated bus is one object for the whole process, so init resets it before each test
// function and each data row.
EmulatedBus &bus()
{
    return EmulatedBus::instance();
}

// Turns the bytes the named device received into text, so expectations can be written as
// concatenated command strings. A device that got nothing compares equal to an empty std::string.
std::string received(const std::string &serial)
{
    return guitest::text(bus().received(serial));
}

// Matches the title text exactly, ampersand included, so "&File" matches and "File" does not.
// Returns nullptr when no title matches.
QMenu *menu(MainWindow *window, const QString &title)
{
    for (QAction *entry : window->menuBar()->actions()) {
        if (entry->text() == title) {
            return entry->menu();
        }
    }
    return nullptr;
}

// Separators become "<separator>", so an extra separator makes the list comparisons in windowFrame
// fail instead of passing unseen.
QStringList entries(QMenu *menu)
{
    QStringList texts;
    for (QAction *entry : menu->actions()) {
        texts.append(entry->isSeparator() ? QStringLiteral("<separator>") : entry->text());
    }
    return texts;
}

// Counts the open-file dialogs that come up and cancels each one.
class FileDialogWatcher : public QObject
{
public:
    // Polls every 10 ms. A modal dialog's nested event loop still runs this timer, so the dialog
    // is counted and rejected before the key click that opened it returns.
    FileDialogWatcher()
    {
        connect(&timer, &QTimer::timeout, this, &FileDialogWatcher::check);
        timer.start(10);
    }
    // Starts at zero for each watcher, so verifyKeys counts only the dialogs raised by its own L
    // press.
    int seen = 0;

private:
    // Only the active modal widget is examined, and only if it is a QFileDialog. Other modal
    // windows are left open.
    void check()
    {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            ++seen;
            dialog->reject();
        }
    }
    // Owned by the watcher, so polling ends when the watcher goes out of scope at the end of
    // verifyKeys.
    QTimer timer;
};

// Counts only visible top-level DeviceWindow widgets, so windows that were closed but not yet
// deleted do not count.
int visibleDeviceWindows()
{
    return guitest::visibleWindows("DeviceWindow").size();
}

// Both calls are made and the active window is then checked again. The letter shortcuts are window
// shortcuts, so a key test is meaningful only once this returns true.
bool activate(QWidget *window)
{
    QApplication::setActiveWindow(window);
    window->activateWindow();
    return QTest::qWaitForWindowActive(window) && QApplication::activeWindow() == window;
}

// Closes every window of the three option classes. Queued deferred deletions are then delivered at
// once, so widgets scheduled for deletion are gone before the next step looks at the top-level
// widgets.
void closeOptionWindows()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("DeviceWindow") || widget->inherits("ResetWindow") ||
            widget->inherits("ResetTimeWindow")) {
            widget->close();
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Opens a menu of the menu bar by clicking its title, as a user does.
bool openMenu(MainWindow *window, QMenu *menu)
{
    // Clicks the centre of the title's area in the bar and waits up to 5 s for the popup to
    // appear. It returns false on a timeout and does not fail the test itself.
    QMenuBar *bar = window->menuBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
    return QTest::qWaitFor([menu]() { return menu->isVisible(); }, 5000);
}

// Clicks an entry of a menu of the menu bar.
void clickMenuEntry(MainWindow *window, const QString &title, const QString &entry)
{
    // QVERIFY in this void helper only returns from the helper. A failure is still recorded, but
    // the calling test goes on to its next step.
    QMenu *owner = menu(window, title);
    QVERIFY(owner != nullptr);
    QVERIFY(openMenu(window, owner));
    QAction *target = guitest::action(window, entry);
    QVERIFY(target != nullptr);
    // The action found by its text must be one of this menu's own entries. Otherwise a same-named
    // action elsewhere would pass while the click missed.
    QVERIFY(owner->actions().contains(target));
    QTest::mouseClick(owner, Qt::LeftButton, {}, owner->actionGeometry(target).center());
    // A clicked entry closes its menu. Waiting for that keeps the next step from running while the
    // popup is still open.
    QVERIFY(QTest::qWaitFor([owner]() { return !owner->isVisible(); }, 5000));
}

// The commands of the main window in the ready (true) or disconnected (false) state.
void verifyControls(MainWindow *window, bool ready)
{
    // Each of these commands must be enabled exactly when the window is ready. "Save" is not
    // checked here.
    for (const char *text : {"Load", "Send", "Enable Buffers", "Disable Buffers", "Selftest",
                             "Device", "Reset", "Reset Time"}) {
        QAction *command = guitest::action(window, text);
        QVERIFY2(command != nullptr, text);
        QVERIFY2(command->isEnabled() == ready, text);
    }
    // Reconnect is the inverse: it can be chosen only while disconnected.
    QCOMPARE(guitest::action(window, "Reconnect")->isEnabled(), !ready);
    QVERIFY(guitest::action(window, "Exit")->isEnabled());
    // These buttons follow the same state as the actions of the same name.
    for (const char *text : {"Load", "Send", "Device", "Reload + send"}) {
        QPushButton *button = guitest::button(window, text);
        QVERIFY2(button != nullptr, text);
        QVERIFY2(button->isEnabled() == ready, text);
    }
    const QList<QShortcut *> shortcuts = window->findChildren<QShortcut *>();
    // Exactly four shortcut objects, the L, S, D and R that windowFrame lists, and all of them
    // switch with the state.
    QCOMPARE(shortcuts.size(), 4);
    for (QShortcut *shortcut : shortcuts) {
        QVERIFY2(shortcut->isEnabled() == ready, qPrintable(shortcut->key().toString()));
    }
    // The menus themselves stay usable in every state.
    for (QAction *title : window->menuBar()->actions()) {
        QVERIFY(title->isEnabled());
        QVERIFY(title->menu()->isEnabled());
    }
}

// Presses L, S, D and R on the active main window: each does its job, or nothing.
void verifyKeys(MainWindow *window, bool active)
{
    // The log length and the window count are taken first, so only the effects of these key
    // presses are compared.
    const int lines = guitest::logLines(window).size();
    const int deviceWindows = visibleDeviceWindows();
    FileDialogWatcher dialogs;

    // Activated first, because the shortcuts have window context and do nothing for an inactive
    // window.
    QVERIFY(activate(window));
    QTest::keyClick(window, Qt::Key_L);
    // In the ready state L raises one file dialog, which the watcher rejects. When disconnected it
    // raises none.
    QCOMPARE(dialogs.seen, active ? 1 : 0);
    // Activated again, since the rejected dialog may have taken activation away from the main
    // window.
    QVERIFY(activate(window));
    QTest::keyClick(window, Qt::Key_S);
    QTest::keyClick(window, Qt::Key_R);
    // With no file loaded, S and R each add one `noFile` line when ready, and nothing when
    // disconnected.
    const QStringList expected = active ? QStringList{noFile, noFile} : QStringList();
    QCOMPARE(guitest::logLines(window).mid(lines), expected);
    QTest::keyClick(window, Qt::Key_D);
    // D opens exactly one more Device window when ready.
    QCOMPARE(visibleDeviceWindows(), deviceWindows + (active ? 1 : 0));
    closeOptionWindows();
}

// The label must sit at a fixed position, be exactly as wide as its text in its own font, and be
// 30 pixels high. This means the label is sized to its text, not to a fixed box.
void verifyLabelFitted(QLabel *label, const QPoint &position)
{
    QCOMPARE(label->pos(), position);
    QCOMPARE(label->width(), QFontMetrics(label->font()).horizontalAdvance(label->text()));
    QCOMPARE(label->height(), 30);
}

} // namespace

// A start-up of its own, in a fresh temporary working directory.
#define START_WINDOW()                                                                             \
    do {                                                                                           \
        if (!startWindow(false)) {                                                                 \
            QSKIP("each start-up needs a process of its own: run one test function at a time");    \
        }                                                                                          \
    } while (false)

// Each start-up test needs a process of its own. labelTexts, labelNarrowsToShorterText and
// windowFrame pass shared=true, so they reuse a window already built in the process.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    // Only the bus is reset between test functions. The window and the working directory persist
    // for the process.
    void init() { bus().reset(); }

    // The option windows close before the main window is destroyed. The temporary working
    // directory is released last, after the window that was started in it.
    void cleanupTestCase()
    {
        closeOptionWindows();
        window.reset();
        bus().reset();
        workingDirectory.reset();
    }

    void noDevice()
    {
        START_WINDOW();
        // Once from the connection, once from the configuration sent after the settings.
        QCOMPARE(guitest::logLines(w()), QStringList({notFound, notFound}));
        // Both `notFound` lines are red.
        QCOMPARE(guitest::lineColor(w(), 0), QColor("red"));
        QCOMPARE(guitest::lineColor(w(), 1), QColor("red"));
        // With nothing on the bus, the serial label keeps only its caption.
        QCOMPARE(label("serialNumberLabel"), QString("Serial Number: "));
        verifyControls(w(), false);
        verifyKeys(w(), false);

        // Only "Exit" and "Reconnect" can be chosen, yet every menu opens.
        for (const char *title : {"&File", "&Simulator", "&Options"}) {
            QMenu *opened = menu(w(), title);
            QVERIFY(openMenu(w(), opened));
            QStringList enabled;
            for (QAction *entry : opened->actions()) {
                if (entry->isEnabled()) {
                    enabled.append(entry->text());
                }
            }
            // When disconnected, File offers only Exit, Simulator offers only Reconnect, and
            // Options offers nothing.
            const QStringList expected = QString(title) == "&File"        ? QStringList{"Exit"}
                                         : QString(title) == "&Simulator" ? QStringList{"Reconnect"}
                                                                          : QStringList();
            QCOMPARE(enabled, expected);
            // Escape closes the popup. The wait keeps the next menu click from landing while this
            // one is still open.
            QTest::keyClick(opened, Qt::Key_Escape);
            QVERIFY(QTest::qWaitFor([opened]() { return !opened->isVisible(); }, 5000));
        }

        // A line appended directly after an error is black; so is an info line
        // whatever colour the view had.
        guitest::logView(w())->append(QStringLiteral("direct"));
        QCOMPARE(guitest::lineColor(w(), 2), QColor("black"));
        // The view's colour is set to blue before the info call, to show that info lines set their
        // own colour.
        guitest::logView(w())->setTextColor(QColor("blue"));
        MessageLog::instance()->info(QStringLiteral("info"));
        QCOMPARE(guitest::lineColor(w(), 3), QColor("black"));

        // Reconnect with still nothing there, then with the simulator plugged in.
        clickMenuEntry(w(), "&Simulator", "Reconnect");
        // Four lines came before: two `notFound`, "direct" and "info". The reconnect adds a fifth.
        QCOMPARE(guitest::logLines(w()).mid(4), QStringList{notFound});
        verifyControls(w(), false);
        bus().attach(simulator);
        clickMenuEntry(w(), "&Simulator", "Reconnect");
        // The plugged-in simulator is the sixth line, index 5, in black.
        QCOMPARE(guitest::logLines(w()).mid(5), QStringList{found});
        QCOMPARE(guitest::lineColor(w(), 5), QColor("black"));
        // A reconnect sends only the configuration and the identify command. The second
        // configuration is missing because the settings are read only after the first connection.
        QCOMPARE(received(simulator), defaultConfiguration + identify);
        QCOMPARE(label("serialNumberLabel"), QString("Serial Number: 123"));
        verifyControls(w(), true);
    }

    void withSimulator()
    {
        // The simulator is attached before the window is built, so the very first connection finds
        // it.
        bus().attach(simulator);
        START_WINDOW();
        // The defaults and the identify command, then the configuration again
        // after the settings were read.
        QCOMPARE(received(simulator), defaultConfiguration + identify + defaultConfiguration);
        // The identify command goes out once, even though the configuration goes out twice.
        QCOMPARE(bus().identifyCount(simulator), 1);
        // With no settings file in the fresh directory, the configuration resent after the
        // settings is again the default one.
        QCOMPARE(bus().lastConfiguration(simulator), defaultConfiguration);
        // Line settings applied to the opened device.
        QCOMPARE(linesettings::text(bus().lineSettings(simulator)),
                 QStringLiteral("460800 baud, 8N1"));
        QVERIFY(bus().isOpen(simulator));
        // The device is opened once in all, not again for the second configuration.
        QCOMPARE(bus().openCount(simulator), 1);

        QCOMPARE(guitest::logLines(w()), QStringList{found});
        QCOMPARE(guitest::lineColor(w(), 0), QColor("black"));
        QCOMPARE(label("serialNumberLabel"), QString("Serial Number: 123"));
        // Type '0' of the defaults shows as 2764, as in the "defaults" row of labelTexts_data.
        QCOMPARE(label("deviceLabel"), QString("Device: 2764"));
        // The transmission window exists, hidden until a send.
        QVERIFY(guitest::visibleWindows("TransmissionWindow").isEmpty());
        // The hidden window is found among all top-level widgets, visible or not.
        bool transmissionWindow = false;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            transmissionWindow = transmissionWindow || widget->inherits("TransmissionWindow");
        }
        QVERIFY(transmissionWindow);

        verifyControls(w(), true);
        verifyKeys(w(), true);
    }

    // Which attached device is the simulator, and what the serial label shows.
    void serialPrefix_data()
    {
        // "attached" gives devices in attach order, "opened" the one expected to be used (empty
        // for none), and "serialLabel" the expected label text.
        QTest::addColumn<QStringList>("attached");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("serialLabel");

        // A serial equal to the prefix is accepted, and the serial number after it is empty.
        QTest::newRow("exactPrefix") << QStringList{"DORVEX4"} << "DORVEX4"
                                     << "Serial Number: ";
        // Matching is case-sensitive: a lower-case prefix is not the simulator, and the label then
        // shows "- ".
        QTest::newRow("lowerCase") << QStringList{"dorvex4123"} << ""
                                   << "Serial Number: - ";
        // Six characters, shorter than the prefix, is not accepted either.
        QTest::newRow("sixCharacters") << QStringList{"DORVEX"} << ""
                                       << "Serial Number: - ";
        // A device without the prefix, listed first, is skipped in favour of the later one that
        // has it.
        QTest::newRow("otherDeviceFirst") << QStringList{"FT000001", "DORVEX4777"} << "DORVEX4777"
                                          << "Serial Number: 777";
    }

    void serialPrefix()
    {
        QFETCH(QStringList, attached);
        QFETCH(QString, opened);
        QFETCH(QString, serialLabel);

        for (const QString &name : attached) {
            bus().attach(name.toStdString());
        }
        START_WINDOW();
        QCOMPARE(label("serialNumberLabel"), serialLabel);
        // A device is counted, so the later configuration command fails silently.
        QCOMPARE(guitest::logLines(w()), QStringList{opened.isEmpty() ? notFound : found});
        verifyControls(w(), !opened.isEmpty());
        // The chosen device gets the full start-up sequence. Every other device is never opened
        // and receives nothing.
        for (const QString &name : attached) {
            const std::string device = name.toStdString();
            if (name == opened) {
                QVERIFY(bus().isOpen(device));
                QCOMPARE(received(device), defaultConfiguration + identify + defaultConfiguration);
            } else {
                QCOMPARE(bus().openCount(device), 0);
                QCOMPARE(received(device), std::string());
            }
        }
    }

    // The settings file is read after the first connection; the configuration
    // then goes out again with what it holds.
    void storedSettings_data()
    {
        // Both rows write the same settings. Only the presence of the simulator differs.
        QTest::addColumn<bool>("attached");
        QTest::newRow("simulator") << true;
        QTest::newRow("noDevice") << false;
    }

    void storedSettings()
    {
        QFETCH(bool, attached);
        if (attached) {
            bus().attach(simulator);
        }
        // The directory is entered before any file is written, so the relative "dorVEX4.cfg" below
        // lands where the window will look. startWindow then reuses this same directory.
        prepareWorkingDirectory();
        const QString image = workingDirectory->filePath(QStringLiteral("rom.bin"));
        {
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 300 bytes, logged below as 0x12c, since 300 = 256 + 44 = 0x100 + 0x2c.
            file.write(QByteArray(300, '\x11'));
            // A relative path, so the file is created in the current working directory, which is
            // the temporary one.
            QFile settings(QStringLiteral("dorVEX4.cfg"));
            QVERIFY(settings.open(QIODevice::WriteOnly));
            // The inner block ends before the window starts, so both files are closed, and their
            // contents written, by then.
            settings.write(QStringLiteral("{\"configuration\": {\"type\": \"3\", \"reset\": \"P\", "
                                          "\"resetTime\": \"100\", \"file\": \"%1\"}}")
                               .arg(image)
                               .toUtf8());
        }
        START_WINDOW();
        const QString loaded = QStringLiteral("File rom.bin loaded (0x12c bytes).");
        if (attached) {
            // The configuration sent after the settings carries the stored values: 3, P and 100
            // take the place of 0, N and 050 in the default command.
            QCOMPARE(received(simulator),
                     defaultConfiguration + identify + std::string("MC3P100DN00000\r\n"));
            QCOMPARE(guitest::logLines(w()), QStringList({found, loaded}));
        } else {
            // Without a device, loading the file still succeeds. The resend after the settings
            // then adds a second `notFound`.
            QCOMPARE(guitest::logLines(w()), QStringList({notFound, loaded, notFound}));
            // The file line between the two errors is black, and the resend's error is red again.
            QCOMPARE(guitest::lineColor(w(), 1), QColor("black"));
            QCOMPARE(guitest::lineColor(w(), 2), QColor("red"));
        }
        // The labels follow the stored settings whether or not a device answered.
        QCOMPARE(label("deviceLabel"), QString("Device: 27512"));
        QCOMPARE(label("resetPolarityLabel"), QString("Reset polarity: Positive"));
        QCOMPARE(label("resetTimeLabel"), QString("Reset time: 100ms"));
        verifyControls(w(), attached);
    }

    void refusedConfigurationStillConnects()
    {
        bus().attach(simulator);
        // The expected bytes show that only the first configuration write is lost. The identify
        // command and the later configuration still arrive.
        bus().failCall(Call::Write);
        START_WINDOW();
        QCOMPARE(received(simulator), identify + defaultConfiguration);
        // The refused write logs nothing, and the connection still counts as made.
        QCOMPARE(guitest::logLines(w()), QStringList{found});
        verifyControls(w(), true);
    }

    void failedOpen()
    {
        bus().attach(simulator);
        // The device is listed but cannot be opened.
        bus().failCall(Call::Open);
        START_WINDOW();
        QCOMPARE(guitest::logLines(w()), QStringList{notFound});
        QCOMPARE(guitest::lineColor(w(), 0), QColor("red"));
        // The serial label is filled from the listed device even though opening it failed.
        QCOMPARE(label("serialNumberLabel"), QString("Serial Number: 123"));
        QCOMPARE(received(simulator), std::string());
        verifyControls(w(), false);

        // The open failure does not persist: Reconnect opens the device and sends the
        // configuration and the identify command.
        clickMenuEntry(w(), "&Simulator", "Reconnect");
        QCOMPARE(guitest::logLines(w()), QStringList({notFound, found}));
        QCOMPARE(received(simulator), defaultConfiguration + identify);
        verifyControls(w(), true);
    }

    // Unplugging changes nothing by itself; the next write that counts no device does.
    void unplugged()
    {
        bus().attach(simulator);
        START_WINDOW();
        // Detached after a successful start. The controls stay enabled until a write notices.
        bus().detach(simulator);
        verifyControls(w(), true);

        // The write counts no device, so it logs a red `notFound` and disables the controls.
        clickMenuEntry(w(), "&Simulator", "Enable Buffers");
        QCOMPARE(guitest::logLines(w()), QStringList({found, notFound}));
        QCOMPARE(guitest::lineColor(w(), 1), QColor("red"));
        // The buffers setting stays 'D'; the failed command did not change it.
        QCOMPARE(ConnectionManager::instance()->configuration()->buffers(), 'D');
        verifyControls(w(), false);

        // Reconnecting with nothing plugged in adds another `notFound` and stays disconnected.
        clickMenuEntry(w(), "&Simulator", "Reconnect");
        QCOMPARE(guitest::logLines(w()), QStringList({found, notFound, notFound}));
        verifyControls(w(), false);

        bus().attach(simulator);
        clickMenuEntry(w(), "&Simulator", "Reconnect");
        QCOMPARE(guitest::logLines(w()), QStringList({found, notFound, notFound, found}));
        QVERIFY(bus().isOpen(simulator));
        // After re-attaching, the reconnect's configuration and identify command are what the
        // simulator shows as received.
        QCOMPARE(received(simulator), defaultConfiguration + identify);
        verifyControls(w(), true);
    }

    void unpluggedWithAnotherDevice()
    {
        bus().attach("FT000001");
        bus().attach(simulator);
        START_WINDOW();
        // Another device is still counted, so the failed write is silent, unlike in unplugged.
        bus().detach(simulator);

        clickMenuEntry(w(), "&Simulator", "Enable Buffers");
        QCOMPARE(guitest::logLines(w()), QStringList{found});
        // The buffers setting still stays 'D', and the other device receives nothing.
        QCOMPARE(ConnectionManager::instance()->configuration()->buffers(), 'D');
        QCOMPARE(received("FT000001"), std::string());
        // With a device still counted, the window stays in the ready state.
        verifyControls(w(), true);
    }

    void labelTexts_data()
    {
        // The first three columns are fed into the configuration. The rest are the expected label
        // texts and the last log line.
        QTest::addColumn<char>("type");
        QTest::addColumn<char>("reset");
        QTest::addColumn<QByteArray>("resetTime");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("resetText");
        QTest::addColumn<QString>("polarity");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("resetLog");

        QTest::newRow("defaults") << '0' << 'N' << QByteArray("050") << "Device: 2764"
                                  << "Reset: On"
                                  << "Reset polarity: Negative"
                                  << "Reset time: 50ms"
                                  << "Reset set to: Negative";
        QTest::newRow("reset off") << '6' << '0' << QByteArray("255") << "Device: 27040"
                                   << "Reset: Off"
                                   << "Reset polarity: "
                                   << "Reset time: 255ms"
                                   << "Reset set to: Off";
        QTest::newRow("positive") << '3' << 'P' << QByteArray("100") << "Device: 27512"
                                  << "Reset: On"
                                  << "Reset polarity: Positive"
                                  << "Reset time: 100ms"
                                  << "Reset set to: Positive";
        // An unknown reset code still reads "Reset: On", but the polarity and the logged change
        // are empty.
        QTest::newRow("unknown reset code") << '1' << 'X' << QByteArray("007") << "Device: 27128"
                                            << "Reset: On"
                                            << "Reset polarity: "
                                            << "Reset time: 7ms"
                                            << "Reset set to: ";
        // '7' lies above the device table, so the device name is empty. A time of "000" shows no
        // digits, while "007" shows "7".
        QTest::newRow("type above the table") << '7' << 'N' << QByteArray("000") << "Device: "
                                              << "Reset: On"
                                              << "Reset polarity: Negative"
                                              << "Reset time: ms"
                                              << "Reset set to: Negative";
        // '/' is the character just below '0', so it lies below the table and the device name is
        // empty.
        QTest::newRow("type below the table") << '/' << 'P' << QByteArray("001") << "Device: "
                                              << "Reset: On"
                                              << "Reset polarity: Positive"
                                              << "Reset time: 1ms"
                                              << "Reset set to: Positive";
        // An empty reset time shows no digits at all.
        QTest::newRow("no reset time") << '4' << 'N' << QByteArray() << "Device: 27010"
                                       << "Reset: On"
                                       << "Reset polarity: Negative"
                                       << "Reset time: ms"
                                       << "Reset set to: Negative";
    }

    void labelTexts()
    {
        QFETCH(char, type);
        QFETCH(char, reset);
        QFETCH(QByteArray, resetTime);
        QFETCH(QString, device);
        QFETCH(QString, resetText);
        QFETCH(QString, polarity);
        QFETCH(QString, time);
        QFETCH(QString, resetLog);

        // Shared start: every row uses the one window of the process, and the return value is
        // ignored.
        startWindow(true);
        // The labels and the log read this process-wide configuration, so it is reset to a default
        // after each row.
        DeviceConfiguration *configuration = ConnectionManager::instance()->configuration();
        configuration->setType(type);
        configuration->setReset(reset);
        configuration->setResetTime(resetTime.toStdString());
        // The labels and the log line are refreshed explicitly after the configuration is changed
        // directly.
        w()->updateStatusLabels();
        w()->logResetChange();
        *configuration = DeviceConfiguration();

        QCOMPARE(label("deviceLabel"), device);
        QCOMPARE(label("resetLabel"), resetText);
        QCOMPARE(label("resetPolarityLabel"), polarity);
        QCOMPARE(label("resetTimeLabel"), time);
        // With nothing attached, the serial label stays bare while the memory size label shows
        // 512kB.
        QCOMPARE(label("serialNumberLabel"), QString("Serial Number: "));
        QCOMPARE(label("memorySizeLabel"), QString("Memory size: 512kB"));
        // Only the last line is checked, since every row appends to the same shared log.
        QCOMPARE(guitest::logLines(w()).last(), resetLog);

        // Two rows at y 340 and 360, in three columns at x 20, 180 and 360.
        verifyLabelFitted(guitest::label(w(), "deviceLabel"), QPoint(20, 340));
        verifyLabelFitted(guitest::label(w(), "resetLabel"), QPoint(20, 360));
        verifyLabelFitted(guitest::label(w(), "resetPolarityLabel"), QPoint(180, 360));
        verifyLabelFitted(guitest::label(w(), "resetTimeLabel"), QPoint(180, 340));
        verifyLabelFitted(guitest::label(w(), "serialNumberLabel"), QPoint(360, 360));
        verifyLabelFitted(guitest::label(w(), "memorySizeLabel"), QPoint(360, 340));
    }

    void labelNarrowsToShorterText()
    {
        startWindow(true);
        DeviceConfiguration *configuration = ConnectionManager::instance()->configuration();
        QLabel *polarity = guitest::label(w(), "resetPolarityLabel");
        configuration->setReset('N');
        w()->updateStatusLabels();
        // Width while the label reads "Reset polarity: Negative".
        const int wide = polarity->width();
        configuration->setReset('0');
        w()->updateStatusLabels();
        QCOMPARE(polarity->text(), QString("Reset polarity: "));
        // The width follows the text in both directions, shrinking when the text gets shorter.
        QVERIFY(polarity->width() < wide);
        verifyLabelFitted(polarity, QPoint(180, 360));
        *configuration = DeviceConfiguration();
    }

    void windowFrame()
    {
        bus().attach(simulator);
        // Shared start. Attaching before the start matters only if this call builds the window.
        startWindow(true);
        QCOMPARE(w()->windowTitle(), QString("dorVEX4"));
        // Minimum and maximum equal the size, so the window is fixed at 600×400.
        QCOMPARE(w()->size(), QSize(600, 400));
        QCOMPARE(w()->minimumSize(), QSize(600, 400));
        QCOMPARE(w()->maximumSize(), QSize(600, 400));
        // The resize is refused once events are processed.
        w()->resize(800, 600);
        QCoreApplication::processEvents();
        QCOMPARE(w()->size(), QSize(600, 400));

        QTextEdit *log = guitest::logView(w());
        // The log spans 20 to 580, and the right-hand button spans 480 + 100 = 580, so both share
        // a 20-pixel margin within the 600-pixel width.
        QCOMPARE(log->geometry(), QRect(20, 90, 560, 245));
        QVERIFY(log->isReadOnly());
        QCOMPARE(guitest::button(w(), "Load")->geometry(), QRect(20, 45, 100, 30));
        QCOMPARE(guitest::button(w(), "Send")->geometry(), QRect(140, 45, 100, 30));
        QCOMPARE(guitest::button(w(), "Device")->geometry(), QRect(260, 45, 100, 30));
        QCOMPARE(guitest::button(w(), "Reload + send")->geometry(), QRect(480, 45, 100, 30));

        QStringList titles;
        for (QAction *title : w()->menuBar()->actions()) {
            titles.append(title->text());
        }
        // The titles keep their ampersands, which make Alt+F, Alt+S and Alt+O open the menus.
        QCOMPARE(titles, QStringList({"&File", "&Simulator", "&Options"}));
        QCOMPARE(entries(menu(w(), "&File")), QStringList({"Load", "Exit"}));
        QCOMPARE(entries(menu(w(), "&Simulator")),
                 QStringList({"Send", "Enable Buffers", "Disable Buffers", "Reconnect"}));
        QCOMPARE(entries(menu(w(), "&Options")), QStringList({"Device", "Reset", "Reset Time"}));
        // "Save" and "Selftest" exist but no menu offers them.
        QVERIFY(guitest::action(w(), "Save") != nullptr);
        QVERIFY(guitest::action(w(), "Selftest") != nullptr);

        // The letters are separate shortcuts: no entry shows a key hint.
        for (QAction *action : w()->findChildren<QAction *>()) {
            QVERIFY2(action->shortcut().isEmpty(), qPrintable(action->text()));
            QVERIFY2(action->shortcuts().isEmpty(), qPrintable(action->text()));
            QVERIFY2(!action->isCheckable(), qPrintable(action->text()));
        }
        QStringList keys;
        for (QShortcut *shortcut : w()->findChildren<QShortcut *>()) {
            keys.append(shortcut->key().toString());
            // Window context is what lets the letters act only while the main window is active.
            QCOMPARE(shortcut->context(), Qt::WindowShortcut);
        }
        keys.sort();
        // Sorted, because the order from findChildren is not part of what is checked.
        QCOMPARE(keys, QStringList({"D", "L", "R", "S"}));
    }

    void exitClosesWindow()
    {
        START_WINDOW();
        QVERIFY(guitest::action(w(), "Exit")->isEnabled());
        // If exec has not returned after 20 s, the guard quits the loop and sets gaveUp, so a hang
        // fails the test instead of blocking it.
        bool gaveUp = false;
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, this, [&gaveUp]() {
            gaveUp = true;
            QCoreApplication::quit();
        });
        guard.start(20000);
        // Queued with a zero delay, so the click happens inside the event loop started by exec
        // below.
        QTimer::singleShot(0, this, [this]() { clickMenuEntry(w(), "&File", "Exit"); });
        // The event loop ends with the window, the hidden transmission window notwithstanding.
        QCOMPARE(QApplication::exec(), 0);
        guard.stop();
        QVERIFY(!gaveUp);
        // The window stays alive, but it is hidden after Exit.
        QVERIFY(!w()->isVisible());
    }

    // Every trigger opens another "Device" window; the earlier ones stay open.
    void deviceWindows()
    {
        bus().attach(simulator);
        START_WINDOW();
        // Each of the three triggers, the button, the menu entry and D, opens one more window.
        QTest::mouseClick(guitest::button(w(), "Device"), Qt::LeftButton);
        QCOMPARE(visibleDeviceWindows(), 1);
        // Activated again, since the new Device window may have taken activation.
        QVERIFY(activate(w()));
        clickMenuEntry(w(), "&Options", "Device");
        QCOMPARE(visibleDeviceWindows(), 2);
        QVERIFY(activate(w()));
        QTest::keyClick(w(), Qt::Key_D);
        QCOMPARE(visibleDeviceWindows(), 3);
        for (QWidget *window : guitest::visibleWindows("DeviceWindow")) {
            QCOMPARE(window->windowTitle(), QString("Device"));
            // Each Device window is a parentless top-level window.
            QVERIFY(window->parentWidget() == nullptr);
        }
        closeOptionWindows();
    }

    // The letters work only while the main window is the active window.
    void shortcutsFollowTheActiveWindow()
    {
        bus().attach(simulator);
        START_WINDOW();
        QTest::mouseClick(guitest::button(w(), "Device"), Qt::LeftButton);
        QList<QWidget *> opened = guitest::visibleWindows("DeviceWindow");
        QCOMPARE(opened.size(), 1);
        // The Device window becomes active, so the main window is not.
        QVERIFY(activate(opened.first()));

        // Keys sent to the inactive main window log nothing and open no window.
        QTest::keyClick(w(), Qt::Key_S);
        QTest::keyClick(w(), Qt::Key_D);
        QCOMPARE(guitest::logLines(w()), QStringList{found});
        QCOMPARE(visibleDeviceWindows(), 1);

        // Once the main window is active again, S logs `noFile` and D opens a second window.
        QVERIFY(activate(w()));
        QTest::keyClick(w(), Qt::Key_S);
        QCOMPARE(guitest::logLines(w()), QStringList({found, noFile}));
        QTest::keyClick(w(), Qt::Key_D);
        QCOMPARE(visibleDeviceWindows(), 2);

        // Alt+S is the menu's, the bare S the send command's.
        QVERIFY(activate(w()));
        QMenu *simulatorMenu = menu(w(), "&Simulator");
        // Alt+S opens the Simulator menu through the mnemonic in "&Simulator", without sending.
        QTest::keyClick(w(), Qt::Key_S, Qt::AltModifier);
        QVERIFY(QTest::qWaitFor([simulatorMenu]() { return simulatorMenu->isVisible(); }, 5000));
        QTest::keyClick(simulatorMenu, Qt::Key_Escape);
        // Unchanged log: the Alt press did not also trigger the bare S shortcut.
        QCOMPARE(guitest::logLines(w()), QStringList({found, noFile}));
        closeOptionWindows();
    }

private:
    // Builds the main window in a fresh working directory. Returns false when
    // this process already built one and `shared` is false.
    bool startWindow(bool shared)
    {
        // A second call in the same process builds nothing and returns the caller's `shared` flag.
        if (window) {
            return shared;
        }
        // The directory is entered before the window exists, so any settings file the window reads
        // comes from this directory.
        prepareWorkingDirectory();
        window = std::make_unique<MainWindow>();
        window->show();
        return true;
    }

    // Entered at most once per process. Keeping the returned QTemporaryDir keeps the directory
    // alive until cleanupTestCase releases it.
    void prepareWorkingDirectory()
    {
        if (!workingDirectory) {
            workingDirectory.reset(guitest::enterTemporaryWorkingDirectory());
        }
    }

    // Null until startWindow has built the window.
    MainWindow *w() const { return window.get(); }
    // The label found is used without a null check, so the object name must exist.
    QString label(const QString &objectName) const
    {
        return guitest::label(w(), objectName)->text();
    }

    std::unique_ptr<QTemporaryDir> workingDirectory;
    // Declared after workingDirectory, so when the test object is destroyed the window goes first
    // and the directory last.
    std::unique_ptr<MainWindow> window;
};

// Creates the QApplication and runs every private slot above, with each data row run through init
// again.
QTEST_MAIN(TestStartup)
#include "test_startup.moc"
