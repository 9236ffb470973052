// dorvex4-emulated ended by a signal, as from a terminal: it ends as Exit
// does, with the code a shell reports for a process that the signal ended.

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
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void endsAsExitDoes()
    {
        QFETCH(int, signalNumber);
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

        QCOMPARE(::kill(static_cast<pid_t>(tool.processId()), signalNumber), 0);

        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 128 + signalNumber);
    }
};

QTEST_GUILESS_MAIN(TestSignalEnd)
#include "test_signalend.moc"
