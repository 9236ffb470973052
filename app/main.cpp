/*
 * Takes the signals before Qt starts any thread, then runs the main window and returns its event
 * loop's exit code.
 */
#include "app/signalwatcher.h"
#include "ui/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    SignalWatcher::takeSignals(); // before anything starts a thread
    QApplication application(argc, argv);
    SignalWatcher signalWatcher;
    MainWindow window;
    window.show();
    return application.exec();
}
