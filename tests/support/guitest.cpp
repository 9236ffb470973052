/*
 * Helpers for tests that drive the real main window: they find its buttons, actions and labels by
 * exact text or object name, read its log view line by line, answer the next file dialog from a
 * polling timer, and list the commands that are enabled in a sorted, comparable form. Lookups
 * return the first match in findChildren order, or null. The settings reader and the temporary
 * working directory both depend on the current directory, which enterTemporaryWorkingDirectory
 * changes.
 */
#include "tests/support/guitest.h"

#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

namespace guitest {

QTextEdit *logView(MainWindow *window)
{
    return window->findChild<QTextEdit *>(QStringLiteral("logView"));
}

QStringList logLines(MainWindow *window)
{
    const QString text = logView(window)->toPlainText();
    // Splitting an empty text would give one empty line, so an empty log is read as no lines at
    // all.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QColor lineColor(MainWindow *window, int index)
{
    const QTextBlock block = logView(window)->document()->findBlockByNumber(index);
    // Only the first fragment's colour is read, so a line whose format changes partway is reported
    // by the colour it starts with.
    return block.begin().fragment().charFormat().foreground().color();
}

QPushButton *button(QWidget *window, const QString &text)
{
    for (QPushButton *candidate : window->findChildren<QPushButton *>()) {
        // The comparison is exact, so a button whose text carries a mnemonic ampersand, such as
        // "&Load", does not match "Load".
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

QAction *action(QWidget *window, const QString &text)
{
    for (QAction *candidate : window->findChildren<QAction *>()) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

QLabel *label(MainWindow *window, const QString &objectName)
{
    return window->findChild<QLabel *>(objectName);
}

QList<QWidget *> visibleWindows(const char *className)
{
    QList<QWidget *> found;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // Only top-level widgets are looked at, and inherits() also accepts subclasses of the
        // named class.
        if (widget->isVisible() && widget->inherits(className)) {
            found.append(widget);
        }
    }
    return found;
}

void answerFileDialog(const QString &path, bool removeWhenAccepted)
{
    // Qt's own dialog fills its model in the background, so the name is typed
    // into its line edit rather than selected.
    auto *timer = new QTimer;
    // Polls every 20 ms because the dialog appears only once the caller's click has started it;
    // the timer then fires inside the dialog's own event loop.
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, path, removeWhenAccepted]() {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        // Stopping here means only the first dialog that turns up is answered.
        timer->stop();
        timer->deleteLater();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        if (removeWhenAccepted) {
            // The file goes once the dialog has accepted it, so it still exists while the dialog
            // checks it but is gone by the time the load reads it.
            QObject::connect(dialog, &QDialog::accepted, [path] { QFile::remove(path); });
        }
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        edit->setText(path);
        // Queued, so that accept runs from the dialog's event loop after this slot returns, with
        // the typed name already in place.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    timer->start();
}

QStringList enabledCommands(MainWindow *window)
{
    QStringList names;
    for (const char *text : {"Load", "Send", "Device", "Reload + send"}) {
        // Each of the four buttons must exist, because the result of button() is used without a
        // null check.
        if (button(window, text)->isEnabled()) {
            names << QStringLiteral("button ") + text;
        }
    }
    for (QAction *menu : window->menuBar()->actions()) {
        // Every action in the menu bar must carry a menu, because menu() is used without a check.
        for (QAction *entry : menu->menu()->actions()) {
            if (entry->isEnabled()) {
                names << QStringLiteral("menu ") + entry->text();
            }
        }
    }
    for (QShortcut *shortcut : window->findChildren<QShortcut *>()) {
        if (shortcut->isEnabled()) {
            names << QStringLiteral("key ") + shortcut->key().toString();
        }
    }
    // Sorting makes the result independent of widget order, so a single comparison against
    // readyCommands works.
    names.sort();
    return names;
}

QStringList readyCommands()
{
    QStringList names = {"button Device",
                         "button Load",
                         "button Reload + send",
                         "button Send",
                         "key D",
                         "key L",
                         "key R",
                         "key S",
                         "menu Device",
                         "menu Disable Buffers",
                         "menu Enable Buffers",
                         "menu Exit",
                         "menu Load",
                         "menu Reset",
                         "menu Reset Time",
                         "menu Send"};
    // Sorted in the same way as enabledCommands, so lists compare element by element.
    names.sort();
    return names;
}

QStringList disconnectedCommands()
{
    return {"menu Exit", "menu Reconnect"};
}

bool waitForLine(MainWindow *window, const QString &line, int timeoutMs)
{
    // qWaitFor runs the event loop between checks and re-reads the whole log on each one.
    return QTest::qWaitFor([&]() { return logLines(window).contains(line); }, timeoutMs);
}

QString settingsFilePath()
{
    // The relative name resolves against the current directory. A file that opens but lacks either
    // key gives an empty string, not the placeholder.
    QFile file(QStringLiteral("dorVEX4.cfg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("<no settings file>");
    }
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QStringLiteral("configuration"))
        .toObject()
        .value(QStringLiteral("file"))
        .toString();
}

QTemporaryDir *enterTemporaryWorkingDirectory()
{
    // The caller owns the folder. Deleting it removes the folder while the process still has it as
    // its working directory.
    auto *dir = new QTemporaryDir;
    QDir::setCurrent(dir->path());
    return dir;
}

std::string text(const std::vector<std::uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> bytes(const std::string &text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace guitest
