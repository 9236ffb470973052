#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the tool as Exit does when SIGINT, SIGTERM or SIGHUP arrives (Ctrl+C, a
// kill, the terminal closed), so that the simulator is given back as at any
// normal end. Whoever sent the signal wants the tool to end now, so a send under
// way is cut short. A second signal ends the process at once. The exit code is
// 128 plus the signal's number, as a shell reports a process it ended.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);

private slots:
    void signalled();

private:
    QSocketNotifier *notifier = nullptr;
};
