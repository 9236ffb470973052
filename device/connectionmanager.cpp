/*
 * Owns the single D2XX handle to the simulator and funnels every command and image through it.
 * connectDevice picks the first listed device whose serial starts with serialPrefix, opens it,
 * applies the port settings, and sends the configuration and identify commands. Writes go through
 * writeToDevice and reads through readReply. Each of these tries the recursive device mutex and
 * gives up when another thread holds it. A thread already holding the mutex, as sendImage and
 * connectDevice do, takes it again, so their inner calls go through. Results reach the user
 * through the message log and the main window's controls.
 */
#include "device/connectionmanager.h"

#include "device/devicecommands.h"
#include "ui/mainwindow.h"
#include "ui/messagelog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QThread>

#include <algorithm>

const std::string serialPrefix = "DORVEX4";

namespace {
const QString notFoundText = QStringLiteral("dorVEX4 not found!");
constexpr std::uint32_t replyBufferSize = 256;
constexpr std::size_t serialNumberBufferSize = 64;
} // namespace

ConnectionManager *ConnectionManager::instance()
{
    // Created on first use; the function-local static makes that creation happen once even when
    // several threads call at the same time.
    static ConnectionManager *manager = new ConnectionManager;
    return manager;
}

ConnectionManager::ConnectionManager() : messageLog(MessageLog::instance())
{}

ConnectionManager::~ConnectionManager()
{
    if (ftHandle != nullptr) {
        FT_Close(ftHandle);
    }
}

void ConnectionManager::setMainWindow(MainWindow *window)
{
    // A transmission reads the pointer and the window's bytes under the device
    // lock, so taking it here orders the window's teardown after the last one.
    std::lock_guard<std::recursive_mutex> lock(deviceMutex);
    mainWindow = window;
}

int ConnectionManager::connectDevice()
{
    // Fails with 1 while a transmission holds the lock on another thread, rather than waiting for
    // it.
    std::unique_lock<std::recursive_mutex> lock(deviceMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return 1;
    }
    std::uint32_t count = 0;
    int index = -1;
    if (FT_CreateDeviceInfoList(&count) == FT_OK) {
        // When listing fails, index stays -1 and the not-found path below runs.
        index = findDevice(static_cast<std::int32_t>(count));
    }
    if (index >= 0) {
        // A handle left open by an earlier connection would keep the device
        // from opening again, so it is closed first.
        if (ftHandle != nullptr) {
            FT_Close(ftHandle);
            ftHandle = nullptr;
        }
        // A failed open clears the handle and joins the not-found path below.
        if (FT_Open(index, &ftHandle) != FT_OK) {
            ftHandle = nullptr;
            index = -1;
        }
    }
    if (index < 0) {
        messageLog->error(notFoundText);
        setMainWindowControls(false);
        return 1;
    }
    // Once the device is open the result is 0, whatever the writes that follow return.
    applyBaudRate();
    applyDataCharacteristics();
    sendConfiguration();
    writeToDevice(DeviceCommands::identify.data(),
                  static_cast<std::int32_t>(DeviceCommands::identify.size()));
    readReply();
    messageLog->info(QStringLiteral("dorVEX4 v1.0; 512kB RAM"));
    setMainWindowControls(true);
    return 0;
}

int ConnectionManager::sendConfiguration()
{
    const std::string command = deviceConfiguration.configurationCommand();
    return writeToDevice(command.data(), static_cast<std::int32_t>(command.size()));
}

int ConnectionManager::sendMemorySize(std::int32_t byteCount)
{
    const std::string command = DeviceCommands::memorySize(byteCount);
    return writeToDevice(command.data(), static_cast<std::int32_t>(command.size()));
}

int ConnectionManager::writeToDevice(const char *data, std::int32_t length)
{
    // Returns 1 without writing in four cases: the lock is busy on another thread, no device is
    // listed, no handle is open, or length is negative. Only the missing device is reported to the
    // user.
    std::unique_lock<std::recursive_mutex> lock(deviceMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return 1;
    }
    std::uint32_t count = 0;
    FT_CreateDeviceInfoList(&count);
    if (count == 0) {
        messageLog->error(notFoundText);
        setMainWindowControls(false);
        return 1;
    }
    if (ftHandle == nullptr || length < 0) {
        return 1;
    }
    std::uint32_t written = 0;
    // written may be less than length; only the driver's status decides the result.
    if (FT_Write(ftHandle, data, static_cast<std::uint32_t>(length), &written) != FT_OK) {
        return 1;
    }
    qDebug() << written << "Bytes written to device";
    return 0;
}

void ConnectionManager::readReply()
{
    std::unique_lock<std::recursive_mutex> lock(deviceMutex, std::try_to_lock);
    if (!lock.owns_lock() || ftHandle == nullptr) {
        return;
    }
    std::uint32_t queued = 0;
    std::uint32_t txQueued = 0;
    std::uint32_t events = 0;
    // Reads at most what the driver reports as queued, capped at 256 bytes; a reply that arrives
    // after this check stays queued for a later read.
    FT_GetStatus(ftHandle, &queued, &txQueued, &events);
    if (queued == 0) {
        return;
    }
    // The extra zero byte ends the logged text; that text also stops at the first zero byte of the
    // reply itself.
    char buffer[replyBufferSize + 1] = {};
    std::uint32_t received = 0;
    if (FT_Read(ftHandle, buffer, std::min(queued, replyBufferSize), &received) != FT_OK) {
        return;
    }
    received = std::min(received, replyBufferSize);
    const QByteArray bytes(buffer, static_cast<int>(received));
    qDebug().noquote() << "Received :" << received << " bytes"
                       << QString::fromUtf8(bytes.constData());
}

DeviceConfiguration *ConnectionManager::configuration()
{
    return &deviceConfiguration;
}

QString ConnectionManager::serialNumber() const
{
    return serial;
}

std::string ConnectionManager::deviceSerialNumber(std::int32_t index)
{
    char buffer[serialNumberBufferSize] = {};
    FT_HANDLE unused = nullptr;
    if (FT_GetDeviceInfoDetail(static_cast<std::uint32_t>(index), nullptr, nullptr, nullptr,
                               nullptr, buffer, nullptr, &unused) != FT_OK) {
        return {};
    }
    // The last byte is forced to zero, so the copy below stops inside the buffer even when the
    // driver fills it.
    buffer[serialNumberBufferSize - 1] = '\0';
    return buffer;
}

int ConnectionManager::matchDevice(const std::string &serialNumber)
{
    // Example: "DORVEX4123" matches and leaves "123" as serial; anything not starting with the
    // prefix leaves "- ".
    const bool match = serialNumber.compare(0, serialPrefix.size(), serialPrefix) == 0 &&
                       serialNumber.size() >= serialPrefix.size();
    if (match) {
        serial = QString::fromStdString(serialNumber.substr(serialPrefix.size()));
    } else {
        serial = QStringLiteral("- ");
    }
    // serial and the status labels change on every probe, so after a search that probed devices
    // but matched none they show "- ".
    if (mainWindow != nullptr) {
        mainWindow->updateStatusLabels();
    }
    return match ? 1 : 0;
}

int ConnectionManager::findDevice(std::int32_t deviceCount)
{
    // Gives the index of the first matching device in list order, or -1 when none matches or
    // deviceCount is 0 or negative.
    for (std::int32_t index = 0; index < deviceCount; ++index) {
        if (matchDevice(deviceSerialNumber(index)) == 1) {
            return index;
        }
    }
    return -1;
}

void ConnectionManager::applyBaudRate()
{
    FT_SetBaudRate(ftHandle, static_cast<std::uint32_t>(portSettings.baudRate()));
}

void ConnectionManager::applyDataCharacteristics()
{
    FT_SetDataCharacteristics(ftHandle, portSettings.wordLength(), portSettings.stopBits(),
                              portSettings.parity());
}

void ConnectionManager::applyLineSettings()
{
    applyBaudRate();
    applyDataCharacteristics();
}

void ConnectionManager::sendIdentify()
{
    writeToDevice(DeviceCommands::identify.data(),
                  static_cast<std::int32_t>(DeviceCommands::identify.size()));
    readReply();
}

bool ConnectionManager::isDevicePresent()
{
    std::uint32_t count = 0;
    FT_CreateDeviceInfoList(&count);
    // True means at least one device is listed, whether or not its serial matches.
    return count > 0;
}

void ConnectionManager::moveToMainThread()
{
    moveToThread(QCoreApplication::instance()->thread());
}

void ConnectionManager::writeSentFile(const char *data, std::int32_t length)
{
    // The file is named relative to the working directory and truncated on each call; a file that
    // cannot be opened is skipped without notice.
    QFile file(QStringLiteral("sentFile.txt"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(data, length);
    }
}

bool ConnectionManager::sendImage(const char *data, std::int32_t length)
{
    // Held from the header to the end of the reply read, so that no command
    // from the GUI thread lands inside the transmission.
    std::lock_guard<std::recursive_mutex> lock(deviceMutex);
    // Without its header the simulator would take the image for commands, so
    // a refused header ends the transmission before the image.
    const bool sent = sendMemorySize(length) == 0 && writeToDevice(data, length) == 0;
    // Read either way: whatever the simulator answered to this transmission
    // must not be left for the read of a later command.
    readReply();
    return sent;
}

void ConnectionManager::startTransmission()
{
    // transmitData and transmitSize are read once here, as the GUI thread last set them.
    if (sendImage(transmitData, transmitSize)) {
        emit transmissionSuccess();
    } else {
        emit transmissionFailed();
    }
}

void ConnectionManager::transmit(const char *data, std::int32_t length)
{
    messageLog->info(QStringLiteral("Transmission started..."));
    if (sendImage(data, length)) {
        // The size is logged in whole KiB: 1500 bytes shows as 1kB.
        messageLog->info(QStringLiteral("Data sent to simulator (%1kB)").arg(length / 1024));
    } else {
        messageLog->info(QStringLiteral("Transmission error!"));
    }
}

void ConnectionManager::quitThread()
{
    QThread::currentThread()->quit();
}

void ConnectionManager::setMainWindowControls(bool enabled)
{
    if (mainWindow == nullptr) {
        return;
    }
    // Off the GUI thread the call is queued behind the error line, and both
    // reach the window before the result of the transmission. Qt copies the
    // argument itself, so nothing of ours is shared between the threads.
    if (QThread::currentThread() == mainWindow->thread()) {
        mainWindow->setControlsEnabled(enabled);
    } else {
        QMetaObject::invokeMethod(mainWindow, "setControlsEnabled", Qt::QueuedConnection,
                                  Q_ARG(bool, enabled));
    }
}
