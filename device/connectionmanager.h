#pragma once

#include "d2xx/d2xx.h"
#include "device/deviceconfiguration.h"
#include "device/portsettings.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class MainWindow;
class MessageLog;

// The one object that talks to the simulator. Lives on the main window's
// worker thread for transmissions; every other call comes from the GUI thread.
class ConnectionManager : public QObject
{
    Q_OBJECT

public:
    static ConnectionManager *instance();
    ~ConnectionManager() override;

    void setMainWindow(MainWindow *window);
    int connectDevice();
    int sendConfiguration();
    int sendMemorySize(std::int32_t byteCount);
    int writeToDevice(const char *data, std::int32_t length);
    void readReply();
    DeviceConfiguration *configuration();
    QString serialNumber() const;
    std::string deviceSerialNumber(std::int32_t index);
    int matchDevice(const std::string &serialNumber);
    int findDevice(std::int32_t deviceCount);
    void applyBaudRate();
    void applyDataCharacteristics();

    // Reached by no command of the tool.
    void applyLineSettings();
    void sendIdentify();
    bool isDevicePresent();
    void moveToMainThread();
    void writeSentFile(const char *data, std::int32_t length);
    void transmit(const char *data, std::int32_t length);

    // Ends the event loop of the thread it runs on. Invoked queued by name, so
    // that it runs behind a transmission already queued there.
    Q_INVOKABLE void quitThread();

    // Hand-over of the next transmission: set on the GUI thread before
    // startTransmission is emitted, read on the worker thread.
    std::atomic<const char *> transmitData{nullptr};
    std::atomic<std::int32_t> transmitSize{0};

signals:
    void transmissionSuccess();
    void transmissionFailed();

public slots:
    void startTransmission();

private:
    ConnectionManager();

    // The main window's command state, set on the GUI thread whichever thread asks.
    void setMainWindowControls(bool enabled);
    // Sends the MD header and the image, reads the reply; true when the image went out.
    bool sendImage(const char *data, std::int32_t length);

    FT_HANDLE ftHandle = nullptr;
    PortSettings portSettings;
    DeviceConfiguration deviceConfiguration;
    MessageLog *messageLog;
    MainWindow *mainWindow = nullptr;
    QString serial;

    // One command or image write reaches the device at a time. A transmission
    // holds it from its header to the end of its reply read; a command from
    // the GUI thread meanwhile is refused instead of blocking the GUI.
    std::recursive_mutex deviceMutex;
};

extern const std::string serialPrefix;
