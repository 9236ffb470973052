// Loading images through the real file dialog: which reader a name picks,
// the exact load lines, what a failed or cancelled load leaves behind.

#include "d2xx/emulatedbus.h"
#include "tests/app/settingsfile.h"
#include "tests/support/guitest.h"
#include "tests/support/imagefiles.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using guitest::settingsFilePath;
using imagefiles::difference;
using imagefiles::pattern;
using imagefiles::record;
using imagefiles::toByteArray;
using imagefiles::writeFile;

const std::string simulator = "DORVEX4123";
constexpr int fullImage = 512 * 1024;

emulated::EmulatedBus &bus()
{
    return emulated::EmulatedBus::instance();
}

const QByteArray endOfFile = ":00000001FF\n";

// Runs `load`. Should it still run after a generous wait, blocked as the open of
// a FIFO for reading is until a writer comes, a watchdog opens the FIFO at
// `path` for writing and lets it go on. False when the load had to be freed.
bool returnsUnblocked(const QString &path, const std::function<void()> &load)
{
    const QByteArray name = QFile::encodeName(path);
    std::promise<void> returned;
    const std::future<void> done = returned.get_future();
    std::atomic<bool> freed{false};
    std::thread watchdog([&] {
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            return;
        }
        freed = true;
        // Without blocking: this open fails at once while no reader waits.
        do {
            const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
            }
        } while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    });
    load();
    returned.set_value();
    watchdog.join();
    return !freed;
}

} // namespace

class TestLoad : public QObject
{
    Q_OBJECT

private:
    // One main window per process: the table rows of a function share it.
    MainWindow *window()
    {
        if (!mainWindow) {
            mainWindow = std::make_unique<MainWindow>();
            mainWindow->show();
            QApplication::setActiveWindow(mainWindow.get());
            if (!QTest::qWaitForWindowActive(mainWindow.get())) {
                qWarning("main window not active");
            }
        }
        return mainWindow.get();
    }

    QString path(const QString &name) const { return dir->filePath(name); }

    // Loads through the dialog, reached by the "Load" button.
    void load(const QString &file)
    {
        guitest::answerFileDialog(file);
        QTest::mouseClick(guitest::button(window(), QStringLiteral("Load")), Qt::LeftButton);
    }

    // The image as the "Save" action writes it.
    QByteArray image()
    {
        QFile::remove(QStringLiteral("loaded_file.txt"));
        guitest::action(window(), QStringLiteral("Save"))->trigger();
        QFile file(QStringLiteral("loaded_file.txt"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<not saved>");
    }

    // Opens the dialog with key L, notes where it starts and cancels it.
    QString dialogStart()
    {
        QString start;
        auto *timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, &start] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                return;
            }
            timer->stop();
            timer->deleteLater();
            start = dialog->directory().absolutePath();
            dialog->reject();
        });
        timer->start(20);
        QApplication::setActiveWindow(window());
        QTest::keyClick(window(), Qt::Key_L);
        return start;
    }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<MainWindow> mainWindow;

private slots:
    void initTestCase()
    {
        // A HEX load prints the whole image on the debug output.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        bus().reset();
        bus().attach(simulator);
        dir.reset(guitest::enterTemporaryWorkingDirectory());
        QVERIFY(dir->isValid());
    }

    void cleanupTestCase() { mainWindow.reset(); }

    void extensionPicksReader_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hex");
        QTest::newRow("prog.hex") << "prog.hex" << true;
        QTest::newRow("prog.HEX") << "prog.HEX" << true;
        QTest::newRow("prog.Hex") << "prog.Hex" << true;
        QTest::newRow("prog.hEX") << "prog.hEX" << true;
        QTest::newRow("prog.hex.bak") << "prog.hex.bak" << false;
        QTest::newRow("folder with a dot") << "old.roms/prog" << false;
        QTest::newRow("folder named .hex") << "rom.hex/prog" << false;
        QTest::newRow("dotted folder, .hex file") << "old.roms/prog.hex" << true;
        QTest::newRow("no extension") << "prog" << false;
        QTest::newRow("trailing dot") << "prog." << false;
        QTest::newRow("prog.hexx") << "prog.hexx" << false;
    }

    // The same HEX text under each name: read as HEX it becomes 512 KiB with
    // two bytes at address 0, read raw it stays its own text.
    void extensionPicksReader()
    {
        QFETCH(QString, name);
        QFETCH(bool, hex);
        const QByteArray text = record(0, 0, QByteArray::fromHex("AA55")) + endOfFile;
        const QString file = path(name);
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QVERIFY(writeFile(file, text));

        load(file);

        const QString base = QFileInfo(file).fileName();
        QByteArray expected = text;
        QString line =
            QStringLiteral("File %1 loaded (0x%2 bytes).").arg(base).arg(text.size(), 0, 16);
        if (hex) {
            expected = QByteArray(fullImage, '\xFF');
            expected[0] = '\xAA';
            expected[1] = '\x55';
            line = QStringLiteral("File %1 loaded.").arg(base);
        }
        QCOMPARE(guitest::logLines(window()).constLast(), line);
        QCOMPARE(difference(image(), expected), QString());
        QCOMPARE(settingsFilePath(), file);
    }

    void rawLoadLine_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("line");
        QTest::newRow("512 KiB") << "rom.bin" << 524288 << "File rom.bin loaded (0x80000 bytes).";
        QTest::newRow("1000 bytes") << "k.bin" << 1000 << "File k.bin loaded (0x3e8 bytes).";
        QTest::newRow("8 KiB") << "e.rom" << 8192 << "File e.rom loaded (0x2000 bytes).";
        QTest::newRow("empty") << "empty.bin" << 0 << "File empty.bin loaded (0x0 bytes).";
        QTest::newRow("larger than any ROM")
            << "big.bin" << 600000 << "File big.bin loaded (0x927c0 bytes).";
        QTest::newRow("%2 in the name") << "a%2b.bin" << 16 << "File a%2b.bin loaded (0x10 bytes).";
        QTest::newRow("%1 in the name") << "%1.bin" << 16 << "File %1.bin loaded (0x10 bytes).";
    }

    // The rows share one window, so each also shows that a load replaces the
    // whole image of the one before.
    void rawLoadLine()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(QString, line);
        const QByteArray content = pattern(size, size);
        QVERIFY(writeFile(path(name), content));

        load(path(name));

        QCOMPARE(guitest::logLines(window()).constLast(), line);
        QCOMPARE(guitest::lineColor(window(), guitest::logLines(window()).size() - 1),
                 QColor(Qt::black));
        QCOMPARE(difference(image(), content), QString());
    }

    void hexLoadJoinsBlocks_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");

        QByteArray low(fullImage, '\xFF');
        low[0x10] = '\x01';
        low[0x11] = '\x02';
        low[0x12] = '\x03';
        low[0x7FFFE] = '\x7E';
        low[0x7FFFF] = '\x7F';
        QTest::newRow("data below 0x80000")
            << record(0, 0x10, QByteArray::fromHex("010203")) +
                   record(4, 0, QByteArray::fromHex("0007")) +
                   record(0, 0xFFFE, QByteArray::fromHex("7E7F")) + endOfFile
            << low;

        // Blocks above 512 KiB follow back to back; the gap gives no bytes.
        QTest::newRow("data above 0x80000")
            << record(4, 0, QByteArray::fromHex("0008")) +
                   record(0, 0, QByteArray::fromHex("1122")) +
                   record(4, 0, QByteArray::fromHex("0009")) +
                   record(0, 0x100, QByteArray::fromHex("33")) + endOfFile
            << QByteArray(fullImage, '\xFF') + QByteArray::fromHex("112233");

        QTest::newRow("no valid record")
            << QByteArray("not a HEX file\n") << QByteArray(fullImage, '\xFF');
        QTest::newRow("empty file") << QByteArray() << QByteArray(fullImage, '\xFF');
    }

    // The rows share one window: each HEX load replaces the image, none adds to it.
    void hexLoadJoinsBlocks()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        const QString file = path(QStringLiteral("image%1.hex").arg(QTest::currentDataTag()));
        QVERIFY(writeFile(file, text));

        load(file);

        QCOMPARE(guitest::logLines(window()).constLast(),
                 QStringLiteral("File %1 loaded.").arg(QFileInfo(file).fileName()));
        QCOMPARE(difference(image(), expected), QString());
    }

    void cancelledDialogChangesNothing()
    {
        QCOMPARE(dialogStart(), QDir::rootPath());
        const QStringList before = guitest::logLines(window());
        guitest::answerFileDialog(QString());
        QTest::mouseClick(guitest::button(window(), QStringLiteral("Load")), Qt::LeftButton);
        QCOMPARE(guitest::logLines(window()), before);
        QVERIFY(!QFile::exists(QStringLiteral("dorVEX4.cfg")));

        const QByteArray content = pattern(1000);
        QVERIFY(writeFile(path("a.bin"), content));
        load(path("a.bin"));
        QVERIFY(QFile::remove(QStringLiteral("dorVEX4.cfg")));
        const QStringList loaded = guitest::logLines(window());

        // Cancelled after a load: image, remembered path and settings file stay.
        QCOMPARE(dialogStart(), dir->path());
        QCOMPARE(guitest::logLines(window()), loaded);
        QVERIFY(!QFile::exists(QStringLiteral("dorVEX4.cfg")));
        QCOMPARE(difference(image(), content), QString());
    }

    // More than a QByteArray can hold: refused like a file that cannot be
    // opened. The image stays, the failed path is remembered all the same.
    void tooLargeRawFileIsRefused()
    {
        const QByteArray content = pattern(1000);
        QVERIFY(writeFile(path("small.bin"), content));
        load(path("small.bin"));

        const QString huge = path(QStringLiteral("huge.bin"));
        {
            QFile file(huge);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(qint64(1) << 31 | 16)); // sparse: takes no disk
        }
        load(huge);

        QCOMPARE(guitest::logLines(window()).constLast(),
                 QStringLiteral("Couldn't read file at path %1").arg(huge));
        QCOMPARE(difference(image(), content), QString());
        QCOMPARE(settingsFilePath(), huge);
        QCOMPARE(dialogStart(), dir->path());
    }

    void notRegularFile_data()
    {
        QTest::addColumn<QString>("name"); // @DIR@ for the folder
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("remembered"); // loaded at start-up from dorVEX4.cfg, else chosen
        QTest::newRow("fifoRememberedRaw") << "@DIR@/rom.bin"
                                           << "fifo" << true;
        QTest::newRow("fifoRememberedHex") << "@DIR@/rom.hex"
                                           << "fifo" << true;
        QTest::newRow("fifoChosen") << "@DIR@/rom.bin"
                                    << "fifo" << false;
        QTest::newRow("devZeroChosen") << "/dev/zero"
                                       << "device" << false;
        QTest::newRow("folderRemembered") << "@DIR@/roms"
                                          << "folder" << true;
        QTest::newRow("linkChosen") << "@DIR@/link.bin"
                                    << "link" << false;
    }

    // A FIFO would hold the load until a writer came, and the whole tool with it,
    // before any signal could end it; /dev/zero would never end. Refused as
    // unreadable before anything opens them; a link to a regular file loads.
    void notRegularFile()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(bool, remembered);
        const QString file = QString(name).replace(QStringLiteral("@DIR@"), dir->path());
        const QByteArray content = pattern(1000);
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(file));
        } else if (kind == QLatin1String("link")) {
            QVERIFY(writeFile(path("target.bin"), content));
            QVERIFY(QFile::link(path("target.bin"), file));
        }
        if (remembered) {
            QVERIFY(
                writeFile(settingsfile::fileName,
                          settingsfile::text("0", "N", "050", settingsfile::escapedPath(file))));
        }

        QVERIFY2(returnsUnblocked(file,
                                  [&] {
                                      window();
                                      if (!remembered) {
                                          load(file);
                                      }
                                  }),
                 "the load waited on the file");

        QVERIFY(window()->isVisible());
        if (kind == QLatin1String("link")) {
            QCOMPARE(guitest::logLines(window()).constLast(),
                     QStringLiteral("File link.bin loaded (0x3e8 bytes)."));
            QCOMPARE(difference(image(), content), QString());
        } else {
            QCOMPARE(guitest::logLines(window()).constLast(),
                     QStringLiteral("Couldn't read file at path %1").arg(file));
            QCOMPARE(image(), QByteArray());
        }
        QCOMPARE(settingsFilePath(), file);
    }

    void pathHoldingNul_data()
    {
        QTest::addColumn<QString>("name");     // the file the path names up to its NUL
        QTest::addColumn<bool>("fifo");        // that file is a FIFO
        QTest::addColumn<QString>("line");     // the log line, @DIR@ for the folder
        QTest::addColumn<bool>("sendsBefore"); // Send goes on with the image of the load before
        // The NUL shows as \0.
        QTest::newRow("raw") << "rom.bin" << false
                             << "Couldn't read file at path @DIR@/rom.bin\\0x.bin" << false;
        QTest::newRow("HEX") << "rom.hex" << false
                             << "Couldn't read file at path @DIR@/rom.hex\\0x.hex" << true;
        // A reader that opened the FIFO would wait there for good.
        QTest::newRow("HEX, cut at a FIFO")
            << "fifo.hex" << true << "Couldn't read file at path @DIR@/fifo.hex\\0x.hex" << true;
    }

    // Cut at its NUL, the path would name another file: it names none, and the
    // load fails as for a missing file.
    void pathHoldingNul()
    {
        QFETCH(QString, name);
        QFETCH(bool, fifo);
        QFETCH(QString, line);
        QFETCH(bool, sendsBefore);
        const QByteArray before = pattern(1000);
        QVERIFY(writeFile(path("before.bin"), before));
        load(path("before.bin"));
        if (fifo) {
            QCOMPARE(::mkfifo(QFile::encodeName(path(name)).constData(), 0600), 0);
        } else {
            QVERIFY(writeFile(path(name), record(0, 0, QByteArray::fromHex("AA55")) + endOfFile));
        }
        const QString broken =
            path(name) + QChar(0) + QStringLiteral("x.") + QFileInfo(name).suffix();

        QVERIFY2(returnsUnblocked(path(name), [&] { window()->openFile(broken); }),
                 "the load waited on the file its path names up to the NUL");

        const QString shown = guitest::logLines(window()).constLast();
        QCOMPARE(shown, QString(line).replace(QStringLiteral("@DIR@"), dir->path()));
        // In characters that the log view's font has.
        const QFontMetrics metrics(guitest::logView(window())->font());
        for (const QChar c : shown) {
            QVERIFY2(metrics.inFont(c), qPrintable(QString::number(c.unicode(), 16)));
        }
        QCOMPARE(difference(image(), before), QString());
        QCOMPARE(settingsFilePath(), broken);

        bus().clearReceived(simulator);
        QTest::mouseClick(guitest::button(window(), QStringLiteral("Send")), Qt::LeftButton);
        if (sendsBefore) {
            QVERIFY(guitest::waitForLine(window(), QStringLiteral("Data sent to simulator (8kB)")));
            QCOMPARE(difference(toByteArray(bus().ram(simulator)).left(before.size()), before),
                     QString());
        } else {
            QCOMPARE(guitest::logLines(window()).constLast(), QStringLiteral("No file loaded!"));
            QVERIFY(bus().received(simulator).empty());
        }
    }
};

QTEST_MAIN(TestLoad)
#include "test_load.moc"
