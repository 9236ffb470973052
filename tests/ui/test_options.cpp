// The "Reset Type", "Device" and "Reset Time" windows, driven through their
// widgets against the emulated simulator. Each function runs in a process of
// its own with one main window; the rows of a table share that window.

#include "d2xx/emulatedbus.h"
#include "device/connectionmanager.h"
#include "tests/app/settingsfile.h"
#include "tests/support/guitest.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>

namespace {

// Drives each option window through its real widgets and checks every effect of pressing Done or
// closing: the configuration record, the bytes the emulated bus received for the one attached
// serial, the new log lines and their colour, the status labels and the settings file.
// initTestCase attaches the serial, enters a temporary working directory and builds the one
// MainWindow. init then clears queued bus failures, received bytes and the settings file, and
// notes the log length, so each data row is judged only on what it caused. open() finds the window
// an action produced, and the table-driven slots compare the results column by column.
const std::string serial = "DORVEX4123";

// Shorthand for the bus singleton; attach, detach, failCall and clearReceived on it are how the
// tests control what a write from the program meets.
emulated::EmulatedBus &bus()
{
    return emulated::EmulatedBus::instance();
}

// The configuration owned by the ConnectionManager singleton; tests set start values on it
// directly and read it back after Done.
DeviceConfiguration *record()
{
    return ConnectionManager::instance()->configuration();
}

// Bytes recorded for the serial since the last clearReceived; empty when nothing was written,
// which is what the no-send rows compare against.
QByteArray received()
{
    return QByteArray::fromStdString(guitest::text(bus().received(serial)));
}

// An empty array stands for a missing or unreadable file, so a missing file never equals any
// settingsfile::text result.
QByteArray settingsOnDisk()
{
    QFile file(settingsfile::fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Concatenates type char, reset char and reset-time string, e.g. type '0', reset 'N', time "050"
// gives "0N050", the form passed to configurationCommand.
QByteArray recordText()
{
    return QByteArray(1, record()->type()) + record()->reset() +
           QByteArray::fromStdString(record()->resetTime());
}

// Matches the button text exactly and returns the first such button, or nullptr when none matches.
QRadioButton *radio(QWidget *window, const QString &text)
{
    for (QRadioButton *candidate : window->findChildren<QRadioButton *>()) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

// An empty QString means no button is checked, as the "unknown code" rows expect at opening.
QString checkedRadio(QWidget *window)
{
    for (QRadioButton *candidate : window->findChildren<QRadioButton *>()) {
        if (candidate->isChecked()) {
            return candidate->text();
        }
    }
    return QString();
}

void typeInto(QLineEdit *edit, const QString &text)
{
    // Ctrl+A selects the whole field so the following Backspace empties it; every later key then
    // passes the validator one character at a time, as a user's typing would.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Backspace);
    // QTest::keyClicks sends Latin-1 only; other characters go as the text of a key.
    for (const QChar c : text) {
        // ASCII goes as a normal key click; anything else, such as Arabic-Indic digits, goes as a
        // key event that carries only its text.
        if (c.unicode() < 0x80) {
            QTest::keyClick(edit, c.toLatin1());
        } else {
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }
}

// The same number in Arabic-Indic digits.
QString arabicDigits(const QString &ascii)
{
    QString digits = ascii;
    for (QChar &c : digits) {
        // Adds the digit value to U+0660, e.g. '1' becomes U+0661 and '0' becomes U+0660; callers
        // pass only ASCII digits.
        c = QChar(0x0660 + c.digitValue());
    }
    return digits;
}

// What the window system's close control delivers.
void closeByWindowSystem(QWidget *window)
{
    QCloseEvent event;
    // The event goes to the QWindow rather than through QWidget::close(), following the route of a
    // window-system close request; the handle exists because the window has been shown.
    QApplication::sendEvent(window->windowHandle(), &event);
}

} // namespace

// Test object whose slots QTest runs in declaration order; the helpers below share its main window
// and firstLine.
class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The serial is attached before the main window is built, so the window starts with the
        // simulator present.
        bus().attach(serial);
        // Files written relative to the current directory, such as rom.bin and the settings file,
        // land in this directory, which lives as long as the test object.
        workingDirectory.reset(guitest::enterTemporaryWorkingDirectory());
        window = std::make_unique<MainWindow>();
        window->show();
        // Clicks and key events sent before the window is exposed could be lost, so every test
        // starts only once it is.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void init()
    {
        // Runs before every function and every data row: failures left queued by a previous row
        // would otherwise hit this row's first write.
        bus().clearFailures();
        bus().clearReceived(serial);
        // Removing the file lets the final settingsOnDisk comparison show that this row's Done
        // wrote it.
        QFile::remove(settingsfile::fileName);
        // newLines() and verifyNewLine count from here, so only lines added by the current row are
        // compared.
        firstLine = guitest::logLines(window.get()).size();
    }

    void cleanupTestCase()
    {
        // Option windows still open at the end are deleted before the main window goes, skipping
        // the main window, which the unique_ptr owns.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget != window.get() && widget->testAttribute(Qt::WA_DeleteOnClose)) {
                delete widget;
            }
        }
        window.reset();
    }

    void windowsAsOpened()
    {
        // Opened with the record untouched, so the preselected Negative, 2764 and 50 are what a
        // fresh configuration shows.
        QWidget *reset = open("ResetWindow", [this]() { trigger("Reset"); });
        QVERIFY(reset != nullptr);
        QCOMPARE(reset->windowTitle(), QStringLiteral("Reset Type"));
        QCOMPARE(reset->size(), QSize(200, 150));
        QCOMPARE(radio(reset, "Positive")->geometry(), QRect(50, 20, 100, 30));
        QCOMPARE(radio(reset, "Negative")->geometry(), QRect(50, 50, 100, 30));
        QCOMPARE(radio(reset, "Off")->geometry(), QRect(50, 80, 100, 30));
        QCOMPARE(guitest::button(reset, "Done")->geometry(), QRect(50, 110, 100, 30));
        QCOMPARE(checkedRadio(reset), QStringLiteral("Negative"));

        QWidget *device = open("DeviceWindow", [this]() { click("Device"); });
        QVERIFY(device != nullptr);
        QCOMPARE(device->windowTitle(), QStringLiteral("Device"));
        QCOMPARE(device->size(), QSize(200, 120));
        auto *types = device->findChild<QComboBox *>();
        QCOMPARE(types->geometry(), QRect(50, 30, 100, 20));
        QCOMPARE(guitest::button(device, "Done")->geometry(), QRect(50, 80, 100, 30));
        QStringList names;
        for (int i = 0; i < types->count(); ++i) {
            names.append(types->itemText(i));
        }
        // The entry's index matches the type code digit used in deviceWindow, e.g. index 3 is
        // 27512 and code '3'.
        QCOMPARE(names,
                 (QStringList{"2764", "27128", "27256", "27512", "27010", "27020", "27040"}));
        QCOMPARE(types->currentText(), QStringLiteral("2764"));

        QWidget *resetTime = open("ResetTimeWindow", [this]() { trigger("Reset Time"); });
        QVERIFY(resetTime != nullptr);
        QCOMPARE(resetTime->windowTitle(), QStringLiteral("Reset Time"));
        QCOMPARE(resetTime->size(), QSize(200, 100));
        auto *edit = resetTime->findChild<QLineEdit *>();
        QCOMPARE(edit->pos(), QPoint(50, 20));
        QCOMPARE(guitest::button(resetTime, "Done")->geometry(), QRect(50, 60, 100, 30));
        // The record holds "050" but the field shows the number without leading zeros, as the
        // "stored 005" row also shows.
        QCOMPARE(edit->text(), QStringLiteral("50"));
        auto *validator = qobject_cast<const QIntValidator *>(edit->validator());
        QVERIFY(validator != nullptr);
        // The 1..255 range is what refuses the third digit of 256 and 300 in the reset-time rows.
        QCOMPARE(validator->bottom(), 1);
        QCOMPARE(validator->top(), 255);

        // Top-level and resizable, unlike the main window.
        for (QWidget *option : {reset, device, resetTime}) {
            QVERIFY(option->parentWidget() == nullptr);
            // Differing minimum and maximum sizes means the window can be resized.
            QVERIFY(option->minimumSize() != option->maximumSize());
            option->close();
        }
    }

    void resetWindow_data()
    {
        QTest::addColumn<QString>("start");       // the record's reset code at opening
        QTest::addColumn<QString>("preselected"); // radio button selected at opening
        QTest::addColumn<QString>("choice");      // radio button clicked; empty: none
        QTest::addColumn<bool>("sendFails");
        QTest::addColumn<QString>("code"); // the record's reset code afterwards
        QTest::addColumn<QString>("line"); // the one new log line; empty: none
        QTest::addColumn<bool>("error");
        QTest::addColumn<QString>("resetLabel");
        QTest::addColumn<QString>("polarityLabel");

        // Codes map as 'P' Positive, 'N' Negative, '0' Off; the Reset label reads Off only for
        // '0', and the polarity label is left blank for Off and for an unknown code.
        QTest::newRow("Off") << "N"
                             << "Negative"
                             << "Off" << false << "0"
                             << "Reset set to: Off" << false << "Reset: Off"
                             << "Reset polarity: ";
        QTest::newRow("Positive") << "N"
                                  << "Negative"
                                  << "Positive" << false << "P"
                                  << "Reset set to: Positive" << false << "Reset: On"
                                  << "Reset polarity: Positive";
        QTest::newRow("Negative from Off") << "0"
                                           << "Off"
                                           << "Negative" << false << "N"
                                           << "Reset set to: Negative" << false << "Reset: On"
                                           << "Reset polarity: Negative";
        // Done with the preselected button untouched still applies it: the line is logged and the
        // command sent.
        QTest::newRow("selection kept") << "P"
                                        << "Positive"
                                        << "" << false << "P"
                                        << "Reset set to: Positive" << false << "Reset: On"
                                        << "Reset polarity: Positive";
        // A failed write leaves the record at 'N', logs a red error line and keeps both labels as
        // they were before.
        QTest::newRow("send fails") << "N"
                                    << "Negative"
                                    << "Off" << true << "N"
                                    << "Couldn't change reset type." << true << "Reset: On"
                                    << "Reset polarity: Negative";
        // With an unknown code no button is checked, and Done without a choice changes nothing,
        // sends nothing and logs nothing.
        QTest::newRow("unknown code, no choice") << "X"
                                                 << ""
                                                 << "" << false << "X"
                                                 << "" << false << "Reset: On"
                                                 << "Reset polarity: ";
        QTest::newRow("unknown code, Off chosen") << "X"
                                                  << ""
                                                  << "Off" << false << "0"
                                                  << "Reset set to: Off" << false << "Reset: Off"
                                                  << "Reset polarity: ";
    }

    void resetWindow()
    {
        QFETCH(QString, start);
        QFETCH(QString, preselected);
        QFETCH(QString, choice);
        QFETCH(bool, sendFails);
        QFETCH(QString, code);
        QFETCH(QString, line);
        QFETCH(bool, error);
        QFETCH(QString, resetLabel);
        QFETCH(QString, polarityLabel);
        // Only the first character of the column is used as the code.
        record()->setReset(start.at(0).toLatin1());
        // The labels are refreshed from the start value so that a row expecting unchanged labels
        // compares against that value.
        window->updateStatusLabels();

        QPointer<QWidget> reset = open("ResetWindow", [this]() { trigger("Reset"); });
        QVERIFY(reset != nullptr);
        QCOMPARE(checkedRadio(reset), preselected);
        if (!choice.isEmpty()) {
            QTest::mouseClick(radio(reset, choice), Qt::LeftButton);
            QCOMPARE(checkedRadio(reset), choice);
        }
        if (sendFails) {
            bus().failCall(emulated::Call::Write);
        }
        QTest::mouseClick(guitest::button(reset, "Done"), Qt::LeftButton);

        // The window goes away asynchronously; QTRY_VERIFY keeps the event loop running until the
        // QPointer turns null.
        QTRY_VERIFY(reset.isNull());
        QCOMPARE(QString(QLatin1Char(record()->reset())), code);
        // A command is expected only when a line was logged and it is not an error; the "unknown
        // code, no choice" row has no line and so expects no bytes.
        const bool sent = !line.isEmpty() && !error;
        QCOMPARE(received(),
                 sent ? settingsfile::configurationCommand(recordText()) : QByteArray());
        verifyNewLine(line, error);
        QCOMPARE(label("resetLabel"), resetLabel);
        QCOMPARE(label("resetPolarityLabel"), polarityLabel);
        // Every row, the failing and no-choice ones included, expects the settings file written
        // with the record's reset code after Done, type "0" and time "050".
        QCOMPARE(settingsOnDisk(), settingsfile::text("0", code.toLatin1(), "050"));
    }

    void deviceWindow_data()
    {
        QTest::addColumn<QString>("start");  // the record's type code at opening
        QTest::addColumn<QString>("opener"); // "button", "key" or "menu"
        QTest::addColumn<int>("steps");      // entries down from the first
        QTest::addColumn<bool>("sendFails");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("error");
        QTest::addColumn<QString>("deviceLabel");

        // steps counts Down presses from 2764, so the resulting code digit equals it, e.g. 3 steps
        // give '3' and 27512.
        QTest::newRow("27512") << "0"
                               << "button" << 3 << false << "3"
                               << "Device set to 27512" << false << "Device: 27512";
        QTest::newRow("27040 by key D") << "3"
                                        << "key" << 6 << false << "6"
                                        << "Device set to 27040" << false << "Device: 27040";
        // The combo opens at 2764 whatever the record holds, so Done at once sets '0' even though
        // '3' was stored.
        QTest::newRow("Done at once with 27512 set")
            << "3"
            << "menu" << 0 << false << "0"
            << "Device set to 2764" << false << "Device: 2764";
        // Five steps would give 27040, but the failed write keeps code '2', and the label keeps
        // 27256 from before opening.
        QTest::newRow("send fails") << "2"
                                    << "button" << 5 << true << "2"
                                    << "Couldn't change device type." << true << "Device: 27256";
    }

    void deviceWindow()
    {
        QFETCH(QString, start);
        QFETCH(QString, opener);
        QFETCH(int, steps);
        QFETCH(bool, sendFails);
        QFETCH(QString, code);
        QFETCH(QString, line);
        QFETCH(bool, error);
        QFETCH(QString, deviceLabel);
        record()->setType(start.at(0).toLatin1());
        window->updateStatusLabels();

        QPointer<QWidget> device = open("DeviceWindow", [this, opener]() {
            if (opener == "button") {
                click("Device");
            } else if (opener == "key") {
                // The main window is made active and awaited first so that the plain D key reaches
                // it as the active window and can open the Device window.
                QApplication::setActiveWindow(window.get());
                QVERIFY(QTest::qWaitForWindowActive(window.get()));
                QTest::keyClick(window.get(), Qt::Key_D);
            } else {
                trigger("Device");
            }
        });
        QVERIFY(device != nullptr);
        auto *types = device->findChild<QComboBox *>();
        // Checked before stepping, because the rows count their steps from the first entry rather
        // than from the record's type.
        QCOMPARE(types->currentText(), QStringLiteral("2764"));
        for (int i = 0; i < steps; ++i) {
            QTest::keyClick(types, Qt::Key_Down);
        }
        // Confirms each Down press moved one entry; six steps reach the last entry, 27040.
        QCOMPARE(types->currentIndex(), steps);
        if (sendFails) {
            bus().failCall(emulated::Call::Write);
        }
        QTest::mouseClick(guitest::button(device, "Done"), Qt::LeftButton);

        QTRY_VERIFY(device.isNull());
        QCOMPARE(QString(QLatin1Char(record()->type())), code);
        // Unlike the Reset window, every non-error Done here sends a command, even with no change
        // made.
        QCOMPARE(received(),
                 error ? QByteArray() : settingsfile::configurationCommand(recordText()));
        verifyNewLine(line, error);
        QCOMPARE(label("deviceLabel"), deviceLabel);
        // Only the type changes in these rows; reset stays 'N' and time "050".
        QCOMPARE(settingsOnDisk(), settingsfile::text(code.toLatin1(), "N", "050"));
    }

    void resetTimeWindow_data()
    {
        addResetTimeColumns();

        // A null QString means the field is left as opened, while "" empties it without typing;
        // checkResetTimeWindow tests isNull, not isEmpty, to tell them apart.
        const QString none;
        // stored is the number zero-padded to three digits, e.g. "5" becomes "005", while the log
        // line repeats the field's text as typed.
        QTest::newRow("5") << "050"
                           << "50"
                           << "5"
                           << "5" << false << "005"
                           << "Reset time set to 5ms" << false;
        QTest::newRow("7") << "050"
                           << "50"
                           << "7"
                           << "7" << false << "007"
                           << "Reset time set to 7ms" << false;
        QTest::newRow("255") << "050"
                             << "50"
                             << "255"
                             << "255" << false << "255"
                             << "Reset time set to 255ms" << false;
        // Leading zeros are kept in the field and the line ("0050ms") but the stored value is
        // "050".
        QTest::newRow("0050") << "050"
                              << "50"
                              << "0050"
                              << "0050" << false << "050"
                              << "Reset time set to 0050ms" << false;
        // Done with the field untouched still logs, sends and stores the value.
        QTest::newRow("stored 100, unchanged") << "100"
                                               << "100" << none << "100" << false << "100"
                                               << "Reset time set to 100ms" << false;
        QTest::newRow("stored 005, unchanged") << "005"
                                               << "5" << none << "5" << false << "005"
                                               << "Reset time set to 5ms" << false;
        // An empty field and the values 0 and 00 store nothing, send nothing and log nothing,
        // leaving the record at "050".
        QTest::newRow("empty") << "050"
                               << "50"
                               << ""
                               << "" << false << "050"
                               << "" << false;
        QTest::newRow("0") << "050"
                           << "50"
                           << "0"
                           << "0" << false << "050"
                           << "" << false;
        QTest::newRow("00") << "050"
                            << "50"
                            << "00"
                            << "00" << false << "050"
                            << "" << false;
        // After "25" the key 6 would make 256, above the validator's top of 255, so it is dropped
        // and 25 is applied; 300 fails the same way at its third digit.
        QTest::newRow("256 refused at the third digit") << "050"
                                                        << "50"
                                                        << "256"
                                                        << "25" << false << "025"
                                                        << "Reset time set to 25ms" << false;
        QTest::newRow("300 refused at the third digit") << "050"
                                                        << "50"
                                                        << "300"
                                                        << "30" << false << "030"
                                                        << "Reset time set to 30ms" << false;
        // "255" is already the top, so any fourth digit is dropped.
        QTest::newRow("fourth digit refused") << "050"
                                              << "50"
                                              << "2555"
                                              << "255" << false << "255"
                                              << "Reset time set to 255ms" << false;
        // The minus sign is refused because the bottom is 1, so only the 9 arrives.
        QTest::newRow("minus refused") << "050"
                                       << "50"
                                       << "-9"
                                       << "9" << false << "009"
                                       << "Reset time set to 9ms" << false;
        // The typed 9 is not stored after the failed write; the record keeps "050" and the label
        // stays as before.
        QTest::newRow("send fails") << "050"
                                    << "50"
                                    << "9"
                                    << "9" << true << "050"
                                    << "Couldn't change reset time." << true;
    }

    // Runs the shared check under the locale in force, which here is the process default.
    void resetTimeWindow() { checkResetTimeWindow(); }

    // The validator takes the digits of the user's locale; what goes out is
    // the number they stand for, never 0.
    void resetTimeInArabicLocale_data()
    {
        addResetTimeColumns();
        const QString a12 = arabicDigits("12");
        QTest::newRow("12") << "050"
                            << "50" << a12 << a12 << false << "012"
                            << "Reset time set to " + a12 + "ms" << false;
        QTest::newRow("255") << "050"
                             << "50" << arabicDigits("255") << arabicDigits("255") << false << "255"
                             << "Reset time set to " + arabicDigits("255") + "ms" << false;
        QTest::newRow("256 refused at the third digit")
            << "050"
            << "50" << arabicDigits("256") << arabicDigits("25") << false << "025"
            << "Reset time set to " + arabicDigits("25") + "ms" << false;
        QTest::newRow("0050") << "050"
                              << "50" << arabicDigits("0050") << arabicDigits("0050") << false
                              << "050"
                              << "Reset time set to " + arabicDigits("0050") + "ms" << false;
        // Arabic-Indic zero is refused the same way as ASCII 0: nothing stored, sent or logged.
        QTest::newRow("0") << "050"
                           << "50" << arabicDigits("0") << arabicDigits("0") << false << "050"
                           << "" << false;
        // ASCII digits are still accepted with the Arabic locale as default.
        QTest::newRow("ASCII digits") << "050"
                                      << "50"
                                      << "12"
                                      << "12" << false << "012"
                                      << "Reset time set to 12ms" << false;
        QTest::newRow("send fails")
            << "050"
            << "50" << arabicDigits("9") << arabicDigits("9") << true << "050"
            << "Couldn't change reset time." << true;
    }

    void resetTimeInArabicLocale()
    {
        QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
        checkResetTimeWindow();
    }

    void twoWindowsOfOneKind()
    {
        // Opening a second Reset Time window while one is shown gives a new window rather than
        // reusing the first.
        QPointer<QWidget> first = open("ResetTimeWindow", [this]() { trigger("Reset Time"); });
        QPointer<QWidget> second = open("ResetTimeWindow", [this]() { trigger("Reset Time"); });
        QVERIFY(first != nullptr && second != nullptr && first != second);
        QCOMPARE(guitest::visibleWindows("ResetTimeWindow").size(), 2);
        typeInto(first->findChild<QLineEdit *>(), "10");
        typeInto(second->findChild<QLineEdit *>(), "20");

        // The second window is finished first to show each Done applies its own field, in click
        // order: 20 then 10, and the last one wins.
        QTest::mouseClick(guitest::button(second, "Done"), Qt::LeftButton);
        QTRY_VERIFY(second.isNull());
        QVERIFY(first != nullptr && first->isVisible());
        QCOMPARE(record()->resetTime(), std::string("020"));
        QTest::mouseClick(guitest::button(first, "Done"), Qt::LeftButton);
        QTRY_VERIFY(first.isNull());

        QCOMPARE(record()->resetTime(), std::string("010"));
        // Each command carries the whole record as it was at that Done: "0N020", then "0N010".
        QCOMPARE(received(), settingsfile::configurationCommand("0N020") +
                                 settingsfile::configurationCommand("0N010"));
        QCOMPARE(newLines(), (QStringList{"Reset time set to 20ms", "Reset time set to 10ms"}));
        QCOMPARE(label("resetTimeLabel"), QStringLiteral("Reset time: 10ms"));
        QCOMPARE(settingsOnDisk(), settingsfile::text("0", "N", "010"));
    }

    void closeControlAppliesNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("Reset Type") << "ResetWindow";
        QTest::newRow("Device") << "DeviceWindow";
        QTest::newRow("Reset Time") << "ResetTimeWindow";
    }

    void closeControlAppliesNothing()
    {
        QFETCH(QString, kind);
        // The byte array is kept in a local so the pointer given to open() stays valid for the
        // whole call.
        const QByteArray className = kind.toLatin1();
        QPointer<QWidget> option = open(className.constData(), [this, kind]() {
            if (kind == "ResetWindow") {
                trigger("Reset");
            } else if (kind == "DeviceWindow") {
                trigger("Device");
            } else {
                trigger("Reset Time");
            }
        });
        QVERIFY(option != nullptr);
        // Each window gets a real change before closing, so the test shows a changed choice being
        // dropped, not an unchanged one.
        if (kind == "ResetWindow") {
            QTest::mouseClick(radio(option, "Off"), Qt::LeftButton);
        } else if (kind == "DeviceWindow") {
            QTest::keyClick(option->findChild<QComboBox *>(), Qt::Key_Down);
        } else {
            typeInto(option->findChild<QLineEdit *>(), "9");
        }
        closeByWindowSystem(option);

        QTRY_VERIFY(option.isNull());
        // Record still "0N050", nothing sent or logged, and no settings file created, so the close
        // control applies nothing.
        QCOMPARE(recordText(), QByteArray("0N050"));
        QCOMPARE(received(), QByteArray());
        QCOMPARE(newLines(), QStringList());
        QVERIFY(!QFile::exists(settingsfile::fileName));
    }

    // Windows opened while connected stay usable once the simulator is gone
    // and the main window's commands are off.
    void doneWithoutSimulator()
    {
        QPointer<QWidget> device = open("DeviceWindow", [this]() { click("Device"); });
        QPointer<QWidget> reset = open("ResetWindow", [this]() { trigger("Reset"); });
        QVERIFY(device != nullptr && reset != nullptr);
        // Detached only after both windows are open, so they exist while the simulator is gone.
        bus().detach(serial);

        QTest::keyClick(device->findChild<QComboBox *>(), Qt::Key_Down);
        QTest::mouseClick(guitest::button(device, "Done"), Qt::LeftButton);
        QTRY_VERIFY(device.isNull());
        // Done logs the not-found line and then the failure, both in red.
        QCOMPARE(newLines(), (QStringList{"dorVEX4 not found!", "Couldn't change device type."}));
        QCOMPARE(guitest::lineColor(window.get(), firstLine), QColor(Qt::red));
        QCOMPARE(guitest::lineColor(window.get(), firstLine + 1), QColor(Qt::red));
        // The choice from one Down press (27128) is not kept; the record stays '0' and the label
        // keeps 2764.
        QCOMPARE(record()->type(), '0');
        QCOMPARE(label("deviceLabel"), QStringLiteral("Device: 2764"));
        QCOMPARE(settingsOnDisk(), settingsfile::text("0", "N", "050"));
        // Without the simulator the Device button and the Reset action are disabled, while
        // Reconnect stays enabled.
        QVERIFY(!guitest::button(window.get(), "Device")->isEnabled());
        QVERIFY(!guitest::action(window.get(), "Reset")->isEnabled());
        QVERIFY(guitest::action(window.get(), "Reconnect")->isEnabled());

        // Removed so the next comparison shows the Reset window's Done writing the file again.
        QFile::remove(settingsfile::fileName);
        QVERIFY(reset->isEnabled());
        QTest::mouseClick(radio(reset, "Off"), Qt::LeftButton);
        QTest::mouseClick(guitest::button(reset, "Done"), Qt::LeftButton);
        QTRY_VERIFY(reset.isNull());
        // The first two new lines belong to the Device window's Done.
        QCOMPARE(newLines().mid(2),
                 (QStringList{"dorVEX4 not found!", "Couldn't change reset type."}));
        QCOMPARE(record()->reset(), 'N');
        // The file is rewritten with the unchanged record, type "0", reset "N", time "050".
        QCOMPARE(settingsOnDisk(), settingsfile::text("0", "N", "050"));
    }

    // A failed transmission leaves the commands off with the simulator present:
    // a window opened before still applies its choice.
    void usableAfterFailedTransmission()
    {
        const QString rom = QDir::current().absoluteFilePath("rom.bin");
        {
            QFile file(rom);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 100 bytes, logged below as 0x64 bytes.
            file.write(QByteArray(100, '\x11'));
        }
        // The dialog answer is queued before Load is clicked, because the click opens the dialog.
        guitest::answerFileDialog(rom);
        click("Load");
        QVERIFY(guitest::waitForLine(window.get(), "File rom.bin loaded (0x64 bytes)."));
        QPointer<QWidget> resetTime = open("ResetTimeWindow", [this]() { trigger("Reset Time"); });
        QVERIFY(resetTime != nullptr);

        // Queues the write failures for Send; clearFailures after the error line removes them, so
        // the later Done meets a working bus.
        bus().failCall(emulated::Call::Write, -1);
        click("Send");
        QVERIFY(guitest::waitForLine(window.get(), "Transmission error!"));
        bus().clearFailures();
        QVERIFY(!guitest::button(window.get(), "Send")->isEnabled());
        // After the failed transmission both Send and the Reset Time action are disabled, yet the
        // window opened earlier still works.
        QVERIFY(!guitest::action(window.get(), "Reset Time")->isEnabled());

        // Drops the bytes of the failed transmission so only the Done command is compared.
        bus().clearReceived(serial);
        typeInto(resetTime->findChild<QLineEdit *>(), "7");
        QTest::mouseClick(guitest::button(resetTime, "Done"), Qt::LeftButton);
        QTRY_VERIFY(resetTime.isNull());
        QCOMPARE(received(), settingsfile::configurationCommand("0N007"));
        QCOMPARE(guitest::logLines(window.get()).constLast(),
                 QStringLiteral("Reset time set to 7ms"));
        QCOMPARE(label("resetTimeLabel"), QStringLiteral("Reset time: 7ms"));
        // With a file loaded, the settings also carry its escaped path.
        QCOMPARE(settingsOnDisk(),
                 settingsfile::text("0", "N", "007", settingsfile::escapedPath(rom)));
    }

    // Closing the main window does not end the program while an option window
    // is open, and that window still reaches the main window.
    void openWindowKeepsProgramRunning()
    {
        QPointer<QWidget> resetTime = open("ResetTimeWindow", [this]() { trigger("Reset Time"); });
        QVERIFY(resetTime != nullptr);
        bool mainWindowClosed = false;
        bool optionStillShown = false;
        bool donePressed = false;
        // The zero-delay timer runs only once exec() below starts the event loop, so the steps
        // happen inside that loop.
        QTimer::singleShot(0, this, [&]() {
            trigger("Exit");
            mainWindowClosed = !window->isVisible();
            // Long enough for a quit posted by the close to end exec() first.
            QTimer::singleShot(200, this, [&]() {
                // The QPointer is null if the window was deleted while the main window closed.
                optionStillShown = resetTime != nullptr && resetTime->isVisible();
                if (!optionStillShown) {
                    return;
                }
                typeInto(resetTime->findChild<QLineEdit *>(), "9");
                donePressed = true;
                QTest::mouseClick(guitest::button(resetTime, "Done"), Qt::LeftButton);
            });
        });
        // Ends the loop with code 2 after 60 seconds so a hang shows as a failed comparison
        // instead of blocking the run.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, this, []() { QCoreApplication::exit(2); });
        guard.start(60000);

        // A return of 0 means the loop ended some other way than the guard's exit(2).
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(mainWindowClosed);
        QVERIFY(optionStillShown);
        QVERIFY(donePressed);
        // The window may be deleted or merely hidden after Done.
        QVERIFY(resetTime.isNull() || !resetTime->isVisible());
        QCOMPARE(received(), settingsfile::configurationCommand("0N009"));
        QCOMPARE(newLines(), QStringList{"Reset time set to 9ms"});
        QCOMPARE(label("resetTimeLabel"), QStringLiteral("Reset time: 9ms"));
        QCOMPARE(settingsOnDisk(), settingsfile::text("0", "N", "009"));
    }

private:
    // Shared by both reset-time tables so their columns match the QFETCH order in
    // checkResetTimeWindow; static because it only calls QTest::addColumn.
    static void addResetTimeColumns()
    {
        QTest::addColumn<QString>("start");  // the record's reset time at opening
        QTest::addColumn<QString>("opened"); // the field's text at opening
        QTest::addColumn<QString>("typed");  // keys typed into the emptied field; null: none
        QTest::addColumn<QString>("shown");  // the field's text after typing
        QTest::addColumn<bool>("sendFails");
        QTest::addColumn<QString>("stored"); // the record's reset time afterwards
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("error");
    }

    // QFETCH works here because this is called from a test function while its current data row is
    // set.
    void checkResetTimeWindow()
    {
        QFETCH(QString, start);
        QFETCH(QString, opened);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(bool, sendFails);
        QFETCH(QString, stored);
        QFETCH(QString, line);
        QFETCH(bool, error);
        record()->setResetTime(start.toStdString());
        window->updateStatusLabels();
        // Captured after the refresh, as the expected label for rows that store or send nothing.
        const QString labelBefore = label("resetTimeLabel");

        QPointer<QWidget> resetTime = open("ResetTimeWindow", [this]() { trigger("Reset Time"); });
        QVERIFY(resetTime != nullptr);
        auto *edit = resetTime->findChild<QLineEdit *>();
        // The validator uses the default locale, so the Arabic rows get their digits accepted.
        QCOMPARE(edit->validator()->locale(), QLocale());
        QCOMPARE(edit->text(), opened);
        if (!typed.isNull()) {
            typeInto(edit, typed);
        }
        QCOMPARE(edit->text(), shown);
        if (sendFails) {
            bus().failCall(emulated::Call::Write);
        }
        QTest::mouseClick(guitest::button(resetTime, "Done"), Qt::LeftButton);

        QTRY_VERIFY(resetTime.isNull());
        QCOMPARE(QString::fromStdString(record()->resetTime()), stored);
        // Same rule as in resetWindow: a logged line that is not an error means a command went
        // out.
        const bool sent = !line.isEmpty() && !error;
        QCOMPARE(received(),
                 sent ? settingsfile::configurationCommand(recordText()) : QByteArray());
        verifyNewLine(line, error);
        QString shownTime = stored;
        // The label shows the stored value without leading zeros, e.g. "005" becomes "5" and "050"
        // becomes "50".
        while (shownTime.startsWith(QLatin1Char('0'))) {
            shownTime.remove(0, 1);
        }
        QCOMPARE(label("resetTimeLabel"),
                 sent ? QStringLiteral("Reset time: %1ms").arg(shownTime) : labelBefore);
        QCOMPARE(settingsOnDisk(), settingsfile::text("0", "N", stored.toLatin1()));
    }

    // Runs `opener` and returns the one new visible window of `className`.
    QWidget *open(const char *className, const std::function<void()> &opener)
    {
        // Windows of that class already visible are excluded, so a second window of the same kind
        // is the one returned.
        const QList<QWidget *> before = guitest::visibleWindows(className);
        // The opener must make the window visible before it returns, since the search follows at
        // once without waiting.
        opener();
        QWidget *found = nullptr;
        for (QWidget *candidate : guitest::visibleWindows(className)) {
            if (!before.contains(candidate)) {
                if (found != nullptr) {
                    // More than one new window gives nullptr, as does none, so the caller's
                    // QVERIFY fails in both cases.
                    return nullptr;
                }
                found = candidate;
            }
        }
        return found;
    }

    void click(const QString &text)
    {
        QTest::mouseClick(guitest::button(window.get(), text), Qt::LeftButton);
    }

    // Actions are found by their text, so menu entries and shortcuts are reached without opening
    // menus.
    void trigger(const QString &text) { guitest::action(window.get(), text)->trigger(); }

    QString label(const QString &name) { return guitest::label(window.get(), name)->text(); }

    // Lines logged before this row's init are skipped.
    QStringList newLines() { return guitest::logLines(window.get()).mid(firstLine); }

    void verifyNewLine(const QString &line, bool error)
    {
        // An empty expected line means no lines at all, not just no matching one.
        if (line.isEmpty()) {
            QCOMPARE(newLines(), QStringList());
            return;
        }
        QCOMPARE(newLines(), QStringList{line});
        // Error lines are red and success lines black.
        QCOMPARE(guitest::lineColor(window.get(), firstLine),
                 error ? QColor(Qt::red) : QColor(Qt::black));
    }

    // The directory lives as long as the test object.
    std::unique_ptr<QTemporaryDir> workingDirectory;
    std::unique_ptr<MainWindow> window;
    // Log line count taken in init; it indexes the first line of the current row.
    int firstLine = 0;
};

// Creates the QApplication that exec() and the widgets need and runs the slots.
QTEST_MAIN(TestOptions)

#include "test_options.moc"
