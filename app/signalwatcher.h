#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the tool when SIGINT, SIGTERM or SIGHUP arrives (Ctrl+C, a kill, the
// terminal closed), so that the simulator is given back as at any normal end.
// Whoever sent the signal wants the tool gone now: the event loop ends even with
// an option window open, and a send under way stops at its next piece, also
// when Exit was chosen during the send and the tool is waiting for it. The exit
// code is 128 plus the signal's number, as a shell reports a process it ended;
// it stays 0 when Exit had ended the event loop first. Should the process still
// be there some seconds later, held up in a call that does not return (a file
// system or an X server that stopped answering), the watcher gives the
// simulator back itself and ends it with that code.
//
// Once the end has begun, further signals of these kinds are absorbed, so that
// a second Ctrl+C or the second SIGHUP of a closed terminal can't kill the tool
// before it has given the simulator back. A signal that was ignored when the
// tool started (nohup, a background job of a script) stays ignored.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    // First in main, before anything starts a thread: the signals are blocked
    // there and so in every thread started later, and a thread of the watcher's
    // own takes them. SIGPIPE is ignored, so that output to a pipe whose reader
    // has gone fails quietly. When that can't be set up, one line on stderr says
    // so and the signals keep their default actions.
    static void takeSignals();

    // Once the application exists: a signal taken, before or later, ends its
    // event loop.
    explicit SignalWatcher(QObject *parent = nullptr);

private slots:
    void signalled();

private:
    QSocketNotifier *notifier = nullptr;
};
