// How the GUI thread fares while a 512 KiB image goes out: the longest gap
// between two event-loop iterations (seen by a 1 ms timer) from the click on
// "Send" to the result, beside the longest gap of the same window's idle loop
// over the same time, which is what the machine itself adds.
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
#include <functional>

namespace {

constexpr int imageSize = 512 * 1024;

struct Result
{
    bool success = false;
    double totalMs = 0;
    double longestGapMs = 0;
    double longestGapEndMs = 0; // when, after the start, the longest gap ended
    long ticks = 0;
};

// Runs the event loop from `begin` until the `finish` it is given is called,
// noting the longest gap between two turns of the loop with a 1 ms timer.
Result measureGaps(QApplication &application,
                   const std::function<void(const std::function<void(bool)> &finish)> &begin)
{
    Result result;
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
    const std::function<void(bool)> finish = [&](bool success) {
        const qint64 now = clock.nsecsElapsed();
        noteGap(now);
        result.totalMs = now / 1e6;
        result.success = success;
        ticker.stop();
        application.quit();
    };
    QTimer::singleShot(0, [&] {
        ticker.start();
        clock.start();
        lastTick = 0;
        begin(finish);
    });
    application.exec();
    return result;
}

// One send, from the click on "Send" to its result.
Result measureSend(QApplication &application, MainWindow &window)
{
    QPushButton *send = nullptr;
    for (QPushButton *button : window.findChildren<QPushButton *>()) {
        if (button->text() == QLatin1String("Send")) {
            send = button;
        }
    }
    ConnectionManager *manager = ConnectionManager::instance();
    QMetaObject::Connection succeeded;
    QMetaObject::Connection failed;
    const Result result = measureGaps(application, [&](const std::function<void(bool)> &finish) {
        succeeded = QObject::connect(manager, &ConnectionManager::transmissionSuccess, &window,
                                     [finish] { finish(true); });
        failed = QObject::connect(manager, &ConnectionManager::transmissionFailed, &window,
                                  [finish] { finish(false); });
        send->click();
    });
    QObject::disconnect(succeeded);
    QObject::disconnect(failed);
    return result;
}

// The same window left alone for `durationMs`: what the loop's gaps are without a send.
Result measureIdle(QApplication &application, double durationMs)
{
    return measureGaps(application, [durationMs](const std::function<void(bool)> &finish) {
        QTimer::singleShot(static_cast<int>(durationMs), [finish] { finish(true); });
    });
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

    std::printf("bench_send: 512 KiB image to a 27040, line timing scale %.3g "
                "(1 = 460800 baud)\n",
                scale);
    double worstGap = 0;
    double worstIdleGap = 0;
    for (int run = 1; run <= runs; ++run) {
        bus.clearReceived("DORVEX4BENCH");
        const Result send = measureSend(application, window);
        if (!send.success || bus.imageBytesReceived("DORVEX4BENCH") != imageSize) {
            std::fprintf(stderr, "run %d: the transmission failed\n", run);
            return 1;
        }
        const Result idle = measureIdle(application, send.totalMs);
        std::printf("run %d: send %.1f ms, longest GUI gap %.2f ms (ending at %.1f ms, %ld "
                    "ticks); idle loop over the same time: longest gap %.2f ms (%ld ticks)\n",
                    run, send.totalMs, send.longestGapMs, send.longestGapEndMs, send.ticks,
                    idle.longestGapMs, idle.ticks);
        worstGap = std::max(worstGap, send.longestGapMs);
        worstIdleGap = std::max(worstIdleGap, idle.longestGapMs);
    }
    std::printf("worst of %d: longest GUI gap %.2f ms during a send, %.2f ms idle\n", runs,
                worstGap, worstIdleGap);
    return 0;
}
