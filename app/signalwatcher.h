#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the tool when SIGINT, SIGTERM or SIGHUP arrives (Ctrl+C, a kill, the
// terminal closed), so that the simulator is given back as at any normal end.
// Whoever sent the signal wants the tool gone now: the event loop ends even with
// an option window open, and a send under way stops at its next piece, also
// when Exit was chosen during the send and the tool is waiting for it. The exit
// code is 128 plus the signal's number, as a shell reports a process it ended;
// after Exit it stays 0. Once the end has begun, further signals of any of
// these kinds are absorbed, so that a second Ctrl+C or the second SIGHUP of a
// closed terminal can't kill the tool before it has given the simulator back.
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
