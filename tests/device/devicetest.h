/*
 * Test helpers that capture Qt debug output and read back what a QTextEdit shows. A DebugCapture
 * installs its own message handler on construction and reinstalls the saved one on destruction.
 * While it lives, the handler appends each debug message to that capture's list under its mutex,
 * from whichever thread logs it. lines and lineColor read a log view back as one string per block
 * and as the foreground colour of a block's first fragment.
 */
#pragma once

// Helpers for the connection manager tests, which run without a main window.

#include <QColor>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QTextBlock>
#include <QTextEdit>
#include <QtGlobal>

namespace devicetest {

// Collects the debug lines of every thread while it lives.
class DebugCapture
{
public:
    DebugCapture()
    {
        // The handler is a plain function and carries no object, so it finds the capture through
        // this static pointer; the capture constructed last receives the messages.
        current = this;
        previous = qInstallMessageHandler(&DebugCapture::handle);
    }
    ~DebugCapture()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    QStringList lines() const
    {
        // The handler may append from another thread, so the list is copied under the same mutex.
        QMutexLocker locker(&mutex);
        return captured;
    }
    QStringList linesStartingWith(const QString &prefix) const
    {
        QStringList found;
        for (const QString &line : lines()) {
            if (line.startsWith(prefix)) {
                found.append(line);
            }
        }
        return found;
    }
    void clear()
    {
        QMutexLocker locker(&mutex);
        captured.clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Warnings and other message types are dropped; a null current means no capture is live.
        if (type != QtDebugMsg || current == nullptr) {
            return;
        }
        QMutexLocker locker(&current->mutex);
        current->captured.append(message);
    }

    static inline DebugCapture *current = nullptr;
    QtMessageHandler previous = nullptr;
    mutable QMutex mutex;
    QStringList captured;
};

inline QStringList lines(const QTextEdit &view)
{
    const QString text = view.toPlainText();
    // Splitting an empty text would give one empty line, so an empty view yields an empty list.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

inline QColor lineColor(const QTextEdit &view, int index)
{
    const QTextBlock block = view.document()->findBlockByNumber(index);
    return block.begin().fragment().charFormat().foreground().color();
}

} // namespace devicetest
