#pragma once

// A child process that a test starts and waits for: the tool, or the test's
// own binary in a role of its own. Its stderr is captured and passed on to the
// test's stderr once it has ended. With ClosedOutput its stdout and stderr go
// to a pipe whose read end this process closes once the child runs, as when
// the reader of `dorvex4 2>&1 | head` has gone; what it writes there, a
// sanitizer's report among it, is lost.
//
// The QProcess is a plain one, never a subclass: Qt 5 starts a subclass with
// fork() and learns of its end from a SIGCHLD handler alone. Under
// ThreadSanitizer that handler runs only once the thread the kernel gave the
// signal to passes an interceptor; when that is QtTest's watchdog, asleep
// until the test function is over, the end is seen only then. A plain
// QProcess is watched through a pidfd, which needs no signal.

#include <QByteArray>
#include <QProcess>

#include <sys/types.h>

class ChildProcess
{
public:
    enum Output
    {
        CapturedOutput,
        ClosedOutput
    };

    explicit ChildProcess(Output output = CapturedOutput);
    // A child still running is killed and waited for.
    ~ChildProcess();

    QProcess &process() { return child; }
    // Starts the child and waits until it runs.
    bool start(const QString &program, const QStringList &arguments);
    pid_t pid() const { return static_cast<pid_t>(child.processId()); }

    // Waits until the child has ended, running the event loop meanwhile. When
    // it is still there after `ms`, writes where it is to stderr, kills it and
    // returns false.
    bool waitForEnd(int ms);

    // Where a process is, for a test that gave up waiting for it: whether it
    // has already ended (a zombie), its state and signal masks from
    // /proc/PID/status, and every thread's stack.
    static QByteArray describe(pid_t pid);

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

private:
    void endNow();
    void passOnErrorOutput();

    const Output kind;
    QProcess child;
    int output[2] = {-1, -1};
};
