#include "tests/support/guitest.h"

#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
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
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QColor lineColor(MainWindow *window, int index)
{
    const QTextBlock block = logView(window)->document()->findBlockByNumber(index);
    return block.begin().fragment().charFormat().foreground().color();
}

QPushButton *button(QWidget *window, const QString &text)
{
    for (QPushButton *candidate : window->findChildren<QPushButton *>()) {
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
        if (widget->isVisible() && widget->inherits(className)) {
            found.append(widget);
        }
    }
    return found;
}

void answerFileDialog(const QString &path)
{
    // Qt's own dialog fills its model in the background, so the name is typed
    // into its line edit rather than selected.
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, path]() {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        edit->setText(path);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    timer->start();
}

bool waitForLine(MainWindow *window, const QString &line, int timeoutMs)
{
    return QTest::qWaitFor([&]() { return logLines(window).contains(line); }, timeoutMs);
}

QTemporaryDir *enterTemporaryWorkingDirectory()
{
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
