// dorvex4-emulated ended by a signal, as from a terminal or a desktop: it ends
// with the code a shell reports for a process that the signal ended, also when
// the signal comes again, comes while QApplication is still being built, or
// finds the tool with its output to a pipe whose reader has gone; a signal
// ignored at start (nohup) stays ignored.

#include "app/signalwatcher.h"
#include "tests/support/childprocess.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

const QString tool = QStringLiteral(DORVEX4_BINARY_DIR "/app/dorvex4-emulated");

// How the tool is started.
enum class Start
{
    Plain,
    Nohup,        // with SIGHUP ignored
    ClosedOutput, // stdout and stderr to a pipe whose reader has gone
    SilentX       // on an X server that takes the connection and never answers
};

// Without the watcher's thread the tool would run on: fail in seconds.
constexpr int endWithinMs = 8000;
// Held in QApplication's constructor, the tool ends once the watcher's bound is over.
constexpr int heldEndWithinMs = 20000;

// The start-up is over once it has rewritten the settings file after
// reloading the image that file names (and has left its debug lines on the
// way); false when the tool ended first.
bool waitForStartUp(QProcess &child, const QString &settings, const QByteArray &written)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000 && child.state() == QProcess::Running) {
        QFile file(settings);
        if (file.open(QIODevice::ReadOnly) && file.readAll() != written) {
            QTest::qWait(500); // the configuration command after the reload
            return child.state() == QProcess::Running;
        }
        QTest::qWait(20);
    }
    return false;
}

// The child of watcherThatCantStart: the watcher set up with no file
// descriptor or no address space left, then the limit lifted again.
const char withoutArgument[] = "--take-signals-without";

int takeSignalsWithout(const char *what)
{
    const bool socket = std::strcmp(what, "socket") == 0;
    const int resource = socket ? RLIMIT_NOFILE : RLIMIT_AS;
    rlimit saved = {};
    getrlimit(resource, &saved);
    rlimit tight = saved;
    if (socket) {
        const int lowestFree = dup(STDIN_FILENO);
        close(lowestFree);
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    } else {
        long pages = 0;
        if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
            pages = std::fscanf(statm, "%ld", &pages) == 1 ? pages : 0;
            std::fclose(statm);
        }
        tight.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + 1024 * 1024);
    }
    setrlimit(resource, &tight);
    SignalWatcher::takeSignals();
    setrlimit(resource, &saved);

    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    if (sigismember(&blocked, SIGTERM) != 0) {
        return 2;
    }
    std::puts("running");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

} // namespace

Q_DECLARE_METATYPE(Start)

class TestSignalEnd : public QObject
{
    Q_OBJECT

private slots:
    void endsWithSignalCode_data()
    {
        QTest::addColumn<Start>("start");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("twice"); // as when the terminal closes
        QTest::newRow("SIGINT") << Start::Plain << int(SIGINT) << false;
        QTest::newRow("SIGTERM") << Start::Plain << int(SIGTERM) << false;
        QTest::newRow("SIGHUP") << Start::Plain << int(SIGHUP) << false;
        QTest::newRow("SIGHUP twice") << Start::Plain << int(SIGHUP) << true;
        QTest::newRow("nohup: SIGHUP, then SIGTERM") << Start::Nohup << int(SIGTERM) << false;
        QTest::newRow("output to a closed pipe") << Start::ClosedOutput << int(SIGTERM) << false;
        QTest::newRow("SIGTERM while QApplication waits for the X server")
            << Start::SilentX << int(SIGTERM) << false;
    }

    void endsWithSignalCode()
    {
        QFETCH(Start, start);
        QFETCH(int, signalNumber);
        QFETCH(bool, twice);
        QTemporaryDir folder;
        ChildProcess child(start == Start::ClosedOutput ? ChildProcess::ClosedOutput
                                                        : ChildProcess::CapturedOutput);
        child.process().setWorkingDirectory(folder.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QTcpServer silentX;
        if (start == Start::SilentX) {
            int display = 20;
            while (display < 100 && !silentX.listen(QHostAddress::LocalHost, 6000 + display)) {
                ++display;
            }
            QVERIFY(silentX.isListening());
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            environment.insert(QStringLiteral("DISPLAY"),
                               QStringLiteral("127.0.0.1:%1").arg(display));
            environment.insert(QStringLiteral("XAUTHORITY"), folder.filePath("none"));
        }
        child.process().setProcessEnvironment(environment);
        // A settings file that names an image, in a layout other than the
        // tool's, so that the rewrite after the reload shows.
        const QString settings = folder.filePath(QStringLiteral("dorVEX4.cfg"));
        const QByteArray written = "{\"configuration\": {\"type\": \"0\", \"reset\": \"N\", "
                                   "\"resetTime\": \"050\", \"file\": \"rom.bin\"}}";
        {
            QFile rom(folder.filePath(QStringLiteral("rom.bin")));
            QFile file(settings);
            QVERIFY(rom.open(QIODevice::WriteOnly) && rom.write(QByteArray(1000, 'x')) == 1000);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(written) == written.size());
        }

        if (start == Start::Nohup) {
            QVERIFY(child.start(QStringLiteral("nohup"), {tool}));
        } else {
            QVERIFY(child.start(tool, QStringList()));
        }
        const pid_t pid = child.pid();
        if (start == Start::SilentX) {
            QVERIFY(silentX.waitForNewConnection(60000)); // inside QApplication's constructor
        } else {
            QVERIFY2(waitForStartUp(child.process(), settings, written),
                     "the tool ended during start-up");
        }
        if (start == Start::Nohup) {
            QCOMPARE(::kill(pid, SIGHUP), 0);
            QTest::qWait(300); // time enough to act on it
            QVERIFY2(child.process().state() == QProcess::Running, "SIGHUP ended the tool");
        }

        QCOMPARE(::kill(pid, signalNumber), 0);
        if (twice) {
            QTest::qSleep(1);
            ::kill(pid, signalNumber); // may come once the tool has ended
        }

        QVERIFY2(child.waitForEnd(start == Start::SilentX ? heldEndWithinMs : endWithinMs),
                 "the tool did not end");
        QCOMPARE(child.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.process().exitCode(), 128 + signalNumber);
    }

    void watcherThatCantStart_data()
    {
        QTest::addColumn<QString>("without");
        QTest::newRow("no socket") << "socket";
        QTest::newRow("no thread") << "thread";
    }

    // One line on stderr says so, nothing aborts, and the signals keep their
    // default actions.
    void watcherThatCantStart()
    {
        QFETCH(QString, without);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (without == QLatin1String("thread")) {
            QSKIP("the sanitizers need more address space than the limit leaves");
        }
#endif
        ChildProcess child;
        QVERIFY(child.start(QCoreApplication::applicationFilePath(), {withoutArgument, without}));
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += child.process().readAllStandardOutput()) ==
                                         "running\n" ||
                                     child.process().state() == QProcess::NotRunning,
                                 60000);
        QCOMPARE(output, QByteArray("running\n"));
        const QByteArray error = child.process().readAllStandardError();
        QCOMPARE(error.count('\n'), 1);
        QVERIFY2(error.startsWith("dorvex4: signals end the tool at once: no " +
                                  without.toLatin1() + " for them ("),
                 error.constData());

        QCOMPARE(::kill(child.pid(), SIGTERM), 0);
        QVERIFY(child.waitForEnd(endWithinMs));
        QCOMPARE(child.process().exitStatus(), QProcess::CrashExit);
    }
};

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], withoutArgument) == 0) {
        return takeSignalsWithout(argv[2]);
    }
    QCoreApplication application(argc, argv);
    TestSignalEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_signalend.moc"
