/*
 * Runs a test's child program through a QProcess. With ClosedOutput, the child's stdout and stderr
 * go to a pipe, and this process closes both pipe ends once the child has started. waitForEnd
 * waits for the finished signal. On timeout it prints a diagnosis of the child to stderr: wait
 * status, /proc signal fields per thread, and stacks from eu-stack or gdb. It then kills the child
 * and passes on its stderr. The destructor kills a child that is still running.
 */
#include "tests/support/childprocess.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

namespace {

// Generous: the child has been killed, or the helper only reads stacks.
constexpr int killedEndMs = 30000;
// How long eu-stack or gdb may run before it is killed.
constexpr int stackReaderMs = 60000;

void writeToStderr(const QByteArray &text)
{
    // Flushing at once keeps this text in order with other output written to stderr.
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
    std::fflush(stderr);
}

// Fields of a /proc status file, as "key value" joined by ", ".
QByteArray statusFields(const QString &path, std::initializer_list<const char *> keys)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return "no " + path.toUtf8();
    }
    QByteArrayList fields;
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Looping over keys first keeps the output in key order; a key with no matching line is left
    // out, e.g. "State:\tS (sleeping)" becomes "State S (sleeping)".
    for (const char *key : keys) {
        const QByteArray prefix = QByteArray(key) + ':';
        for (const QByteArray &line : lines) {
            if (line.startsWith(prefix)) {
                fields << key + QByteArray(" ") + line.mid(prefix.size()).trimmed();
            }
        }
    }
    return fields.join(", ");
}

QByteArray stacks(pid_t pid)
{
    const QString pidText = QString::number(pid);
    // Prefers eu-stack and falls back to gdb's batch "thread apply all bt".
    QString program = QStandardPaths::findExecutable(QStringLiteral("eu-stack"));
    QStringList arguments{QStringLiteral("-p"), pidText};
    if (program.isEmpty()) {
        program = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        arguments = QStringList{QStringLiteral("-batch"), QStringLiteral("-p"), pidText,
                                QStringLiteral("-ex"), QStringLiteral("thread apply all bt")};
    }
    if (program.isEmpty()) {
        return "no eu-stack (Debian package elfutils) or gdb to read the stacks with\n";
    }
    QProcess reader;
    // Merging channels makes the reader's own error messages part of the returned text.
    reader.setProcessChannelMode(QProcess::MergedChannels);
    reader.start(program, arguments);
    if (!reader.waitForFinished(stackReaderMs)) {
        reader.kill();
        reader.waitForFinished(killedEndMs);
        return program.toUtf8() + " did not finish\n" + reader.readAll();
    }
    return reader.readAll();
}

} // namespace

ChildProcess::ChildProcess(Output kind) : kind(kind)
{
    // QSignalSpy in waitForEnd needs this type registered to record the finished signal's
    // arguments.
    qRegisterMetaType<QProcess::ExitStatus>();
    if (kind == ClosedOutput) {
        // O_CLOEXEC keeps both ends from being inherited; the child gets the write end only
        // through the file QProcess opens by path. On failure both ends become -1, so start
        // returns false.
        if (pipe2(output, O_CLOEXEC) != 0) {
            output[0] = output[1] = -1;
            return;
        }
        // QProcess opens these in this process before the child starts.
        const QString writeEnd = QStringLiteral("/proc/self/fd/%1").arg(output[1]);
        child.setStandardOutputFile(writeEnd);
        child.setStandardErrorFile(writeEnd);
    }
}

ChildProcess::~ChildProcess()
{
    // Kill first so the remaining stderr can be read to its end.
    if (child.state() != QProcess::NotRunning) {
        endNow();
    }
    passOnErrorOutput();
    for (int &fd : output) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool ChildProcess::start(const QString &program, const QStringList &arguments)
{
    if (kind == ClosedOutput && output[1] < 0) {
        return false; // no pipe
    }
    child.start(program, arguments);
    const bool started = child.waitForStarted();
    // Both ends are closed even if starting failed, so a second start in ClosedOutput mode returns
    // false.
    for (int &fd : output) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    return started;
}

bool ChildProcess::waitForEnd(int ms)
{
    if (child.state() != QProcess::NotRunning) {
        QSignalSpy ended(&child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        // The state check covers a child that ended without the spy catching the signal.
        if (!ended.wait(ms) && child.state() != QProcess::NotRunning) {
            writeToStderr(child.program().toUtf8() + " did not end within " +
                          QByteArray::number(ms) + " ms:\n" + describe(pid()));
            endNow();
            writeToStderr("what it wrote on stderr:\n");
            passOnErrorOutput();
            return false;
        }
    }
    passOnErrorOutput();
    return true;
}

QByteArray ChildProcess::describe(pid_t pid)
{
    QByteArray text = "process " + QByteArray::number(pid) + ": ";
    siginfo_t info = {};
    // WNOWAIT leaves the child unreaped so QProcess can still collect it; with WNOHANG a running
    // child gives si_pid 0, hence the comparison.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        text += "not a child of this process\n";
    } else if (info.si_pid == pid) {
        // si_status holds the exit code for CLD_EXITED and the signal number otherwise.
        text += "has ended (" + QByteArray(info.si_code == CLD_EXITED ? "exit code " : "signal ") +
                QByteArray::number(info.si_status) + ") and waits to be reaped\n";
    } else {
        text += "running\n";
    }
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    text += "  " +
            statusFields(proc + QStringLiteral("/status"),
                         {"Name", "State", "ShdPnd", "SigIgn", "SigCgt"}) +
            '\n';
    // Each entry under task is one thread id.
    const QStringList tasks =
        QDir(proc + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        text += "  thread " + task.toUtf8() + ": " +
                statusFields(proc + QStringLiteral("/task/") + task + QStringLiteral("/status"),
                             {"Name", "State", "SigPnd", "SigBlk"}) +
                '\n';
    }
    return text + stacks(pid);
}

void ChildProcess::endNow()
{
    child.kill();
    child.waitForFinished(killedEndMs);
}

void ChildProcess::passOnErrorOutput()
{
    // Skipped when the channel is not open.
    if (child.isReadable()) {
        writeToStderr(child.readAllStandardError());
    }
}
