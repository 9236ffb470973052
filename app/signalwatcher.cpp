#include "app/signalwatcher.h"

#include "d2xx/d2xx.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

namespace {

constexpr int watchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may run on any thread, inside any call, and also once the event
// loop is over: it stops the device's writes itself, and leaves the rest to the
// GUI thread through the socket. Never closed, since the handler stays
// installed while the process ends.
int wakeFds[2] = {-1, -1};
std::atomic<int> endingSignal{0}; // the first signal; later ones are absorbed
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler must not take a lock");

void onSignal(int number)
{
    const int savedErrno = errno;
    d2xx::processEnding();
    int none = 0;
    if (endingSignal.compare_exchange_strong(none, number)) {
        const auto byte = static_cast<unsigned char>(number);
        const ssize_t written = write(wakeFds[1], &byte, 1);
        static_cast<void>(written); // nothing more can be done here
    }
    errno = savedErrno;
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
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t watched;
    sigemptyset(&watched);
    for (const int number : watchedSignals) {
        sigaction(number, &action, nullptr);
        sigaddset(&watched, number);
    }
    // Not every wait lets a handler run at once (ThreadSanitizer holds it back
    // until the thread next calls into the C library, and the GUI thread may be
    // waiting for the worker), so the signals go to a thread that only waits for
    // them: the GUI thread blocks them, and so does the worker it starts later.
    std::thread([] {
        for (;;) {
            pause();
        }
    }).detach();
    pthread_sigmask(SIG_BLOCK, &watched, nullptr);
}

void SignalWatcher::signalled()
{
    unsigned char number = 0;
    if (read(wakeFds[0], &number, 1) != 1) {
        return;
    }
    notifier->setEnabled(false);
    QCoreApplication::exit(128 + number);
}
