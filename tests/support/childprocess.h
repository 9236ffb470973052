#pragma once

// A child process for tests that start the tool; with closedOutput its stdout
// and stderr go to a pipe whose read end this process closes once the child
// runs, as when the reader of `dorvex4 2>&1 | head` has gone.

#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(bool closedOutput)
    {
        if (closedOutput) {
            QVERIFY(pipe2(output, O_CLOEXEC) == 0);
        }
        setProcessChannelMode(closedOutput ? QProcess::ForwardedChannels
                                           : QProcess::ForwardedErrorChannel);
    }
    ~ChildProcess() override { closeOutput(); }

    bool started()
    {
        const bool ok = waitForStarted();
        closeOutput();
        return ok;
    }

protected:
    void setupChildProcess() override
    {
        if (output[1] >= 0) {
            dup2(output[1], STDOUT_FILENO);
            dup2(output[1], STDERR_FILENO);
        }
    }

private:
    void closeOutput()
    {
        for (int &fd : output) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    }

    int output[2] = {-1, -1};
};
