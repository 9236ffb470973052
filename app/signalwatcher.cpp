#include "app/signalwatcher.h"

#include "d2xx/d2xx.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

constexpr int watchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may run on any thread, inside any call: it only writes the
// signal's number where the GUI thread reads it. Never closed, since the
// handler stays installed while the process ends.
int wakeFds[2] = {-1, -1};

void onSignal(int number)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(number);
    const ssize_t written = write(wakeFds[1], &byte, 1);
    static_cast<void>(written); // a full socket already holds a wake-up
    errno = savedErrno;
}

void setHandler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Reset on delivery, so that a second signal of a kind ends the process at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int number : watchedSignals) {
        sigaction(number, &action, nullptr);
    }
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    if (wakeFds[0] < 0 &&
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wakeFds) != 0) {
        return; // the signals keep ending the process at once
    }
    notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalWatcher::signalled);
    setHandler(onSignal);
}

void SignalWatcher::signalled()
{
    unsigned char number = 0;
    if (read(wakeFds[0], &number, 1) != 1) {
        return;
    }
    notifier->setEnabled(false);
    setHandler(SIG_DFL);
    d2xx::processEnding();
    QCoreApplication::exit(128 + number);
}
