/*
 * Declares the option window that picks the emulated EPROM type; it deletes itself when closed.
 */
#pragma once

#include <QWidget>

class MainWindow;
class MessageLog;
class QComboBox;
class QPushButton;

// Chooses the EPROM type that the simulator emulates.
class DeviceWindow : public QWidget
{
    Q_OBJECT

public:
    explicit DeviceWindow(MainWindow *window);

public slots:
    void done();

private:
    void createWidgets();

    // Used to refresh the status labels after a change.
    MainWindow *mainWindow;
    QPushButton *doneButton = nullptr;
    QComboBox *typeBox = nullptr;
    MessageLog *messageLog;
};
