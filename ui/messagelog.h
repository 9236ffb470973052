#pragma once

#include <QObject>
#include <QString>

class QTextEdit;

// Writes information (black) and error (red) lines into the main window's log
// view. Callable from any thread: the view itself is changed on the GUI thread,
// and the lines of one thread keep their order.
class MessageLog : public QObject
{
    Q_OBJECT

public:
    static MessageLog *instance();

    void setTextEdit(QTextEdit *view);
    void info(const QString &line);
    void error(const QString &line);

private:
    MessageLog();

    // Invoked by name so that Qt copies the arguments across threads itself.
    Q_INVOKABLE void appendLine(const QString &line, bool isError);

    QTextEdit *textEdit = nullptr;
};
