// The waits of tests that start the tool: the end is seen when it comes,
// whichever thread the kernel gives the SIGCHLD to, and a wait that runs out
// leaves no child behind.

#include "tests/support/childprocess.h"

#include <QMutex>
#include <QWaitCondition>
#include <QtTest>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// A thread asleep in a condition wait inside Qt until it is woken, as
// QtTest's watchdog is during a test function. A std::thread and an atomic
// flag, because ThreadSanitizer sees neither QThread's join nor QMutex.
class Sleeper
{
public:
    Sleeper()
        : thread([this] {
              QMutexLocker lock(&mutex);
              while (!woken) {
                  condition.wait(&mutex, 60000);
              }
          })
    {}
    ~Sleeper()
    {
        {
            QMutexLocker lock(&mutex);
            woken = true;
            condition.wakeAll();
        }
        thread.join();
    }

private:
    QMutex mutex;
    QWaitCondition condition;
    std::atomic<bool> woken{false};
    std::thread thread;
};

} // namespace

class TestChildProcess : public QObject
{
    Q_OBJECT

private slots:
    // With SIGCHLD blocked on the main thread, the kernel hands it to a
    // sleeping thread; under ThreadSanitizer its handler would run only once
    // that thread wakes.
    void endSeenWhileSigchldWaitsElsewhere()
    {
        auto sleeper = std::make_unique<Sleeper>();
        sigset_t sigchld;
        sigemptyset(&sigchld);
        sigaddset(&sigchld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &sigchld, nullptr);

        ChildProcess child;
        const bool started = child.start(QStringLiteral("true"), QStringList());
        const bool ended = started && child.waitForEnd(10000);

        pthread_sigmask(SIG_UNBLOCK, &sigchld, nullptr);
        sleeper.reset();
        QVERIFY(started);
        QVERIFY2(ended, "the end was not seen");
        QCOMPARE(child.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.process().exitCode(), 0);
    }

    void waitThatRunsOutKills()
    {
        ChildProcess child;
        QVERIFY(child.start(QStringLiteral("sleep"), {QStringLiteral("60")}));
        QVERIFY(!child.waitForEnd(200));
        QCOMPARE(child.process().state(), QProcess::NotRunning);
        QCOMPARE(child.process().exitStatus(), QProcess::CrashExit);
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)

#include "test_childprocess.moc"
