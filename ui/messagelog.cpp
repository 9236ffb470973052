/*
 * Keeps one process-wide log whose lines go to a text view set by the main window. Calls from a
 * thread other than the log's own are queued to it, and lines that arrive while no view is set are
 * dropped.
 */
#include "ui/messagelog.h"

#include <QCoreApplication>
#include <QTextEdit>
#include <QThread>

MessageLog *MessageLog::instance()
{
    // Created once and never deleted, so it stays usable while widgets and threads shut down.
    static MessageLog *log = new MessageLog;
    return log;
}

MessageLog::MessageLog()
{
    // Lines are shown on the GUI thread, whichever thread first asked for the log.
    if (QCoreApplication::instance() != nullptr) {
        moveToThread(QCoreApplication::instance()->thread());
    }
}

void MessageLog::setTextEdit(QTextEdit *view)
{
    textEdit = view;
}

void MessageLog::info(const QString &line)
{
    if (QThread::currentThread() == thread()) {
        appendLine(line, false);
    } else {
        QMetaObject::invokeMethod(this, "appendLine", Qt::QueuedConnection, Q_ARG(QString, line),
                                  Q_ARG(bool, false));
    }
}

void MessageLog::error(const QString &line)
{
    if (QThread::currentThread() == thread()) {
        appendLine(line, true);
    } else {
        QMetaObject::invokeMethod(this, "appendLine", Qt::QueuedConnection, Q_ARG(QString, line),
                                  Q_ARG(bool, true));
    }
}

void MessageLog::appendLine(const QString &line, bool isError)
{
    if (textEdit == nullptr) {
        return;
    }
    if (isError) {
        textEdit->setTextColor(QColor(QStringLiteral("red")));
        textEdit->append(line);
        // Black is set back so that the next information line is not red.
        textEdit->setTextColor(QColor(QStringLiteral("black")));
    } else {
        textEdit->setTextColor(QColor(QStringLiteral("black")));
        textEdit->append(line);
    }
}
