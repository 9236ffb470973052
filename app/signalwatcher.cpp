#include "app/signalwatcher.h"

#include "d2xx/d2xx.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A send stops at its next piece, which ends within libftdi's write time-out
// (5 s) even when the simulator stalls; the exit close after it then finds no
// write under way and is quick.
constexpr std::chrono::seconds endBound{10};

// The signal thread writes the first signal's number; the GUI thread reads it
// once its event loop runs. Never closed, since that thread lives while the
// process ends.
int wakeFds[2] = {-1, -1};

void takeSignalsUntilTheEnd(sigset_t handled)
{
    int number = 0;
    while (sigwait(&handled, &number) != 0) {
    }
    d2xx::processEnding();
    const auto byte = static_cast<unsigned char>(number);
    const ssize_t written = write(wakeFds[1], &byte, 1);
    static_cast<void>(written); // the socket is empty: it takes one byte

    // Repeats are taken here too, so they change nothing. Past the bound, the
    // GUI thread is held up somewhere that no signal reaches.
    const auto deadline = std::chrono::steady_clock::now() + endBound;
    const timespec step = {0, 100 * 1000 * 1000};
    while (std::chrono::steady_clock::now() < deadline) {
        sigtimedwait(&handled, nullptr, &step);
    }
    d2xx::closeEveryHandle();
    _exit(128 + number);
}

void cantWatch(const char *what)
{
    std::fprintf(stderr, "dorvex4: signals end the tool at once: no %s for them (%s)\n", what,
                 std::strerror(errno));
}

} // namespace

void SignalWatcher::takeSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t handled;
    sigemptyset(&handled);
    for (const int number : handledSignals) {
        struct sigaction current = {};
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&handled, number);
        }
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wakeFds) != 0) {
        cantWatch("socket");
        return;
    }
    // The thread inherits the block, as sigwait needs.
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    try {
        std::thread(takeSignalsUntilTheEnd, handled).detach();
    } catch (const std::system_error &error) {
        errno = error.code().value();
        cantWatch("thread");
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        close(wakeFds[0]);
        close(wakeFds[1]);
        wakeFds[0] = wakeFds[1] = -1;
    }
}

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    if (wakeFds[0] < 0) {
        return;
    }
    notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalWatcher::signalled);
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
