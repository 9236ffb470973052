// The tool against an emulated simulator, for trying it without hardware.
#include "app/signalwatcher.h"
#include "d2xx/emulatedbus.h"
#include "ui/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    SignalWatcher::takeSignals(); // before anything starts a thread
    emulated::EmulatedBus::instance().attach("DORVEX40417");
    QApplication application(argc, argv);
    SignalWatcher signalWatcher;
    MainWindow window;
    window.show();
    return application.exec();
}
