// How the GUI thread fares while a 512 KiB image goes out: the longest gap
// between two event-loop iterations (seen by a 1 ms timer) from the click on
// "Send" to the result, and the total time against the line time of the bytes.
//
// Usage: bench_send [scale] [runs]
//   scale: the emulated line's timing, 1 = real 460800 baud (default 0.25)
//   runs:  sends to measure (default 3)

#include "d2xx/emulatedbus.h"
#include "device/connectionmanager.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int imageSize = 512 * 1024;
constexpr int headerSize = 16;

struct Result
{
    bool success = false;
    double totalMs = 0;
    double longestGapMs = 0;
    double longestGapEndMs = 0; // when, after the click, the longest gap ended
    long ticks = 0;
};

// One send, measured inside the application's event loop.
Result measureSend(QApplication &application, MainWindow &window)
{
    Result result;
    QPushButton *send = nullptr;
    for (QPushButton *button : window.findChildren<QPushButton *>()) {
        if (button->text() == QLatin1String("Send")) {
            send = button;
        }
    }

    QElapsedTimer clock;
    qint64 lastTick = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    const auto noteGap = [&](qint64 now) {
        const double gap = (now - lastTick) / 1e6;
        if (gap > result.longestGapMs) {
            result.longestGapMs = gap;
            result.longestGapEndMs = now / 1e6;
        }
        lastTick = now;
    };
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        noteGap(clock.nsecsElapsed());
        ++result.ticks;
    });

    const auto finish = [&](bool success) {
        const qint64 now = clock.nsecsElapsed();
        noteGap(now);
        result.totalMs = now / 1e6;
        result.success = success;
        ticker.stop();
        application.quit();
    };
    ConnectionManager *manager = ConnectionManager::instance();
    const QMetaObject::Connection succeeded = QObject::connect(
        manager, &ConnectionManager::transmissionSuccess, &window, [&] { finish(true); });
    const QMetaObject::Connection failed = QObject::connect(
        manager, &ConnectionManager::transmissionFailed, &window, [&] { finish(false); });

    QTimer::singleShot(0, &window, [&] {
        ticker.start();
        clock.start();
        lastTick = 0;
        send->click();
    });
    application.exec();
    QObject::disconnect(succeeded);
    QObject::disconnect(failed);
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    const double scale = argc > 1 ? std::atof(argv[1]) : 0.25;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (!(scale > 0)) {
        std::fprintf(stderr, "usage: bench_send [scale > 0] [runs]\n");
        return 2;
    }

    QApplication application(argc, argv);
    // Every write prints a byte count on the debug output.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    auto &bus = emulated::EmulatedBus::instance();
    bus.attach("DORVEX4BENCH");

    // A 27040 and a 512 KiB image, set up through the settings file at start-up.
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    QByteArray image(imageSize, '\0');
    for (int i = 0; i < imageSize; ++i) {
        image[i] = static_cast<char>(i * 7 % 251);
    }
    QFile rom(dir.filePath(QStringLiteral("rom.bin")));
    QFile settings(QStringLiteral("dorVEX4.cfg"));
    if (!rom.open(QIODevice::WriteOnly) || rom.write(image) != imageSize ||
        !settings.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write the image or the settings file\n");
        return 1;
    }
    rom.close();
    settings.write(QStringLiteral("{\"configuration\": {\"reset\": \"N\", \"type\": \"6\", "
                                  "\"resetTime\": \"050\", \"file\": \"%1\"}}")
                       .arg(rom.fileName())
                       .toUtf8());
    settings.close();

    MainWindow window;
    window.show();
    bus.setLineTiming(scale);

    const double lineMs = (headerSize + imageSize) / emulated::lineBytesPerSecond * scale * 1000;
    std::printf("bench_send: 512 KiB image to a 27040, line timing scale %.3g "
                "(1 = 460800 baud)\n",
                scale);
    std::printf("line time of the bytes (MD header + image): %.1f ms\n", lineMs);
    double worstGap = 0;
    double worstOverhead = 0;
    for (int run = 1; run <= runs; ++run) {
        bus.clearReceived("DORVEX4BENCH");
        const Result result = measureSend(application, window);
        if (!result.success || bus.imageBytesReceived("DORVEX4BENCH") != imageSize) {
            std::fprintf(stderr, "run %d: the transmission failed\n", run);
            return 1;
        }
        const double overhead = (result.totalMs - lineMs) / lineMs * 100;
        std::printf("run %d: total %.1f ms (%+.2f %% of the line time), longest GUI gap "
                    "%.2f ms (ending at %.1f ms), %ld timer ticks\n",
                    run, result.totalMs, overhead, result.longestGapMs, result.longestGapEndMs,
                    result.ticks);
        worstGap = std::max(worstGap, result.longestGapMs);
        worstOverhead = std::max(worstOverhead, overhead);
    }
    std::printf("worst of %d: longest GUI gap %.2f ms, total %+.2f %% of the line time\n", runs,
                worstGap, worstOverhead);
    return 0;
}
