// dorvex4-emulated ended by a signal, as from a terminal: it ends as Exit
// does, with the code a shell reports for a process that the signal ended, and
// a repeated signal does not cut that end short.

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

class TestSignalEnd : public QObject
{
    Q_OBJECT

private slots:
    void endsAsExitDoes_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("twice"); // as when the terminal closes
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGHUP twice") << int(SIGHUP) << true;
    }

    void endsAsExitDoes()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, twice);
        QTemporaryDir folder;
        QProcess tool;
        tool.setWorkingDirectory(folder.path());
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral(DORVEX4_BINARY_DIR "/app/dorvex4-emulated"), QStringList());
        QVERIFY(tool.waitForStarted());
        // Its debug output counts the writes: the start-up is over at the third.
        QByteArray output;
        while (output.count("Bytes written to device") < 3) {
            QVERIFY2(tool.waitForReadyRead(60000), output.constData());
            output += tool.readAll();
        }

        const auto pid = static_cast<pid_t>(tool.processId());
        QCOMPARE(::kill(pid, signalNumber), 0);
        if (twice) {
            QTest::qSleep(1);
            ::kill(pid, signalNumber); // may come once the tool has ended
        }

        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 128 + signalNumber);
    }
};

QTEST_GUILESS_MAIN(TestSignalEnd)
#include "test_signalend.moc"
