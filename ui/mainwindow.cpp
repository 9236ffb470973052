/*
 * Builds the fixed-size main window and routes its buttons, menus and single-key shortcuts to
 * actions that load an image file, change the device configuration and send the image. A
 * configuration change is written into the shared DeviceConfiguration and sent through the
 * ConnectionManager, which runs on workerThread. Sending hands the ConnectionManager a pointer to
 * the image and emits startTransmission, which is queued to that thread. Its success or failure
 * signal comes back to hide the progress window and set the controls again. The log view is
 * registered with MessageLog, and the destructor detaches it and the window from the singletons
 * once the worker thread has stopped.
 */
#include "ui/mainwindow.h"

#include "app/configstore.h"
#include "device/connectionmanager.h"
#include "image/heximage.h"
#include "ui/devicewindow.h"
#include "ui/messagelog.h"
#include "ui/resettimewindow.h"
#include "ui/resetwindow.h"
#include "ui/transmissionwindow.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRegExp>
#include <QShortcut>
#include <QTextEdit>

#include <limits>

// Index i holds the name for device type code '0' + i, so code '2' shows as 27256; DeviceWindow
// fills its combo box in this order.
const QStringList epromTypeNames = {QStringLiteral("2764"),  QStringLiteral("27128"),
                                    QStringLiteral("27256"), QStringLiteral("27512"),
                                    QStringLiteral("27010"), QStringLiteral("27020"),
                                    QStringLiteral("27040")};

// Codes of the reset field: '0' is shown as Off, 'P' and 'N' as the two polarities.
const std::map<char, QString> resetPolarityNames = {{'0', QStringLiteral("Off")},
                                                    {'P', QStringLiteral("Positive")},
                                                    {'N', QStringLiteral("Negative")}};

namespace {

// Returns the name for a reset code, or an empty string for a code not in resetPolarityNames.
QString resetPolarityName(char code)
{
    const auto found = resetPolarityNames.find(code);
    return found != resetPolarityNames.end() ? found->second : QString();
}

// A raw image must fit into one QByteArray.
constexpr qint64 maxImageSize = std::numeric_limits<int>::max() - 64;

} // namespace

// The log view comes first, so any line logged while connecting has a view to go to. The
// connection manager must exist before updateStatusLabels reads its configuration. imageFile
// starts as an unnamed QFile, so sendAction can read its size before any load. The stored
// configuration is then loaded, sent to the device, and the labels are drawn again with its
// values.
MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setFixedSize(600, 400);
    setWindowTitle(QStringLiteral("dorVEX4"));
    createLogView();
    createButtons();
    createMenus();
    createStatusLabels();
    createShortcuts();
    setupConnectionManager();
    setupConfigStore();
    updateStatusLabels();
    createTransmissionWindow();
    imageFile = std::make_unique<QFile>();
    configStore->load();
    connectionManager->sendConfiguration();
    updateStatusLabels();
}

MainWindow::~MainWindow()
{
    // A transmission under way runs to its end before the bytes it reads go.
    // The quit is queued behind it: quitting at once would drop a send that
    // the worker has not begun yet.
    if (connectionManager->thread() == &workerThread) {
        QMetaObject::invokeMethod(connectionManager, "quitThread", Qt::QueuedConnection);
    } else {
        workerThread.quit();
    }
    // Blocks until the worker thread has left its event loop, so nothing on it still reads image
    // or transmitBuffer when the members go.
    workerThread.wait();
    // The transmission window has no parent, so it is deleted here by hand.
    delete transmissionWindow;
    // The singletons outlive this window; clearing their pointers keeps later calls away from
    // widgets that are destroyed with it.
    connectionManager->setMainWindow(nullptr);
    MessageLog::instance()->setTextEdit(nullptr);
}

void MainWindow::createLogView()
{
    logView = new QTextEdit(this);
    logView->setObjectName(QStringLiteral("logView"));
    logView->move(20, 90);
    logView->resize(560, 245);
    logView->setReadOnly(true);
    MessageLog::instance()->setTextEdit(logView);
}

void MainWindow::createButtons()
{
    const auto makeButton = [this](const QString &text, int x) {
        auto *button = new QPushButton(this);
        button->setText(text);
        button->resize(100, 30);
        button->move(x, 45);
        return button;
    };
    loadButton = makeButton(QStringLiteral("Load"), 20);
    sendButton = makeButton(QStringLiteral("Send"), 140);
    deviceButton = makeButton(QStringLiteral("Device"), 260);
    reloadAndSendButton = makeButton(QStringLiteral("Reload + send"), 480);

    connect(loadButton, &QPushButton::clicked, this, &MainWindow::loadAction);
    connect(sendButton, &QPushButton::clicked, this, &MainWindow::sendAction);
    connect(deviceButton, &QPushButton::clicked, this, &MainWindow::deviceAction);
    connect(reloadAndSendButton, &QPushButton::clicked, this, &MainWindow::reloadAndSendAction);
}

void MainWindow::createMenus()
{
    createFileMenu();
    createSimulatorMenu();
    createOptionsMenu();
}

void MainWindow::createFileMenu()
{
    loadAct = new QAction(tr("Load"), this);
    exitAct = new QAction(tr("Exit"), this);
    saveAct = new QAction(tr("Save"), this);
    fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    connect(loadAct, &QAction::triggered, this, &MainWindow::loadAction);
    connect(exitAct, &QAction::triggered, this, &MainWindow::exitAction);
    connect(saveAct, &QAction::triggered, this, &MainWindow::saveAction);
    fileMenu->addAction(loadAct);
    fileMenu->addAction(exitAct);
}

void MainWindow::createSimulatorMenu()
{
    sendAct = new QAction(tr("Send"), this);
    enableBuffersAct = new QAction(tr("Enable Buffers"), this);
    disableBuffersAct = new QAction(tr("Disable Buffers"), this);
    selftestAct = new QAction(tr("Selftest"), this);
    reconnectAct = new QAction(tr("Reconnect"), this);
    simulatorMenu = menuBar()->addMenu(QStringLiteral("&Simulator"));
    connect(sendAct, &QAction::triggered, this, &MainWindow::sendAction);
    connect(enableBuffersAct, &QAction::triggered, this, &MainWindow::enableBuffersAction);
    connect(disableBuffersAct, &QAction::triggered, this, &MainWindow::disableBuffersAction);
    connect(selftestAct, &QAction::triggered, this, &MainWindow::selftestAction);
    connect(reconnectAct, &QAction::triggered, this, &MainWindow::connectDeviceAction);
    simulatorMenu->addAction(sendAct);
    simulatorMenu->addAction(enableBuffersAct);
    simulatorMenu->addAction(disableBuffersAct);
    simulatorMenu->addAction(reconnectAct);
}

void MainWindow::createOptionsMenu()
{
    deviceAct = new QAction(tr("Device"), this);
    resetAct = new QAction(tr("Reset"), this);
    resetTimeAct = new QAction(tr("Reset Time"), this);
    optionsMenu = menuBar()->addMenu(QStringLiteral("&Options"));
    connect(deviceAct, &QAction::triggered, this, &MainWindow::deviceAction);
    connect(resetAct, &QAction::triggered, this, &MainWindow::resetAction);
    connect(resetTimeAct, &QAction::triggered, this, &MainWindow::resetTimeAction);
    optionsMenu->addAction(deviceAct);
    optionsMenu->addAction(resetAct);
    optionsMenu->addAction(resetTimeAct);
}

void MainWindow::createStatusLabels()
{
    const auto makeLabel = [this](const QString &name, const QString &text, int x, int y) {
        auto *label = new QLabel(this);
        label->setObjectName(name);
        label->setText(text);
        label->move(x, y);
        return label;
    };
    deviceLabel = makeLabel(QStringLiteral("deviceLabel"), QStringLiteral("Device:"), 20, 340);
    resetLabel = makeLabel(QStringLiteral("resetLabel"), QStringLiteral("Reset: "), 20, 360);
    resetPolarityLabel = makeLabel(QStringLiteral("resetPolarityLabel"),
                                   QStringLiteral("Reset polarity: "), 180, 360);
    resetTimeLabel =
        makeLabel(QStringLiteral("resetTimeLabel"), QStringLiteral("Reset time: "), 180, 340);
    serialNumberLabel =
        makeLabel(QStringLiteral("serialNumberLabel"), QStringLiteral("Serial number:"), 360, 360);
    // memorySizeLabel keeps this fixed text; updateStatusLabels never changes it.
    memorySizeLabel = makeLabel(QStringLiteral("memorySizeLabel"),
                                QStringLiteral("Memory size: 512kB"), 360, 340);
    // Only these two are fitted here; the other labels are fitted after updateStatusLabels sets
    // their text.
    fitLabelToText(serialNumberLabel);
    fitLabelToText(memorySizeLabel);
}

void MainWindow::createShortcuts()
{
    const auto makeShortcut = [this](const QString &key) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        // Single keys without modifiers; Qt::WindowShortcut makes them fire only while this window
        // is active, and setShortcutsEnabled turns them off during a transmission.
        shortcut->setContext(Qt::WindowShortcut);
        return shortcut;
    };
    loadShortcut = makeShortcut(QStringLiteral("L"));
    connect(loadShortcut, &QShortcut::activated, this, &MainWindow::loadAction);
    sendShortcut = makeShortcut(QStringLiteral("S"));
    connect(sendShortcut, &QShortcut::activated, this, &MainWindow::sendAction);
    deviceShortcut = makeShortcut(QStringLiteral("D"));
    connect(deviceShortcut, &QShortcut::activated, this, &MainWindow::deviceAction);
    reloadAndSendShortcut = makeShortcut(QStringLiteral("R"));
    connect(reloadAndSendShortcut, &QShortcut::activated, this, &MainWindow::reloadAndSendAction);
}

void MainWindow::setupConnectionManager()
{
    connectionManager = ConnectionManager::instance();
    connectionManager->setMainWindow(this);
    connectionManager->connectDevice();
    // connectDevice runs before the move, on the GUI thread. After moveToThread the connection
    // manager's slots, startTransmission among them, run on workerThread, and its signals reach
    // this window through queued connections.
    connectionManager->moveToThread(&workerThread);
    connect(connectionManager, &ConnectionManager::transmissionSuccess, this,
            &MainWindow::transmissionSuccess);
    connect(connectionManager, &ConnectionManager::transmissionFailed, this,
            &MainWindow::transmissionFailed);
    connect(this, &MainWindow::startTransmission, connectionManager,
            &ConnectionManager::startTransmission);
    workerThread.start(QThread::InheritPriority);
}

void MainWindow::setupConfigStore()
{
    configStore = ConfigStore::instance();
    configStore->setMainWindow(this);
}

void MainWindow::createTransmissionWindow()
{
    transmissionWindow = new TransmissionWindow;
    transmissionWindow->hide();
}

void MainWindow::setShortcutsEnabled(bool enabled)
{
    loadShortcut->setEnabled(enabled);
    sendShortcut->setEnabled(enabled);
    deviceShortcut->setEnabled(enabled);
    reloadAndSendShortcut->setEnabled(enabled);
}

void MainWindow::setControlsEnabled(bool enabled)
{
    // Exit and Save are not in this list, so they stay enabled in every state.
    for (QAction *action : {sendAct, enableBuffersAct, disableBuffersAct, selftestAct, deviceAct,
                            resetAct, resetTimeAct, loadAct}) {
        action->setEnabled(enabled);
    }
    // Reconnect is offered only while the other controls are off.
    reconnectAct->setEnabled(!enabled);
    for (QPushButton *button : {sendButton, reloadAndSendButton, deviceButton, loadButton}) {
        button->setEnabled(enabled);
    }
    setShortcutsEnabled(enabled);
}

void MainWindow::disableAllControls()
{
    // Used while a transmission runs: setControlsEnabled(false) would leave Reconnect on, so it is
    // turned off as well.
    setControlsEnabled(false);
    reconnectAct->setEnabled(false);
}

void MainWindow::exitAction()
{
    close();
}

void MainWindow::deviceAction()
{
    // Each option window sets WA_DeleteOnClose, as do ResetWindow and ResetTimeWindow below, so
    // the pointer is not kept.
    new DeviceWindow(this);
}

void MainWindow::resetAction()
{
    new ResetWindow(this);
}

void MainWindow::resetTimeAction()
{
    new ResetTimeWindow(this);
}

void MainWindow::fitLabelToText(QLabel *label)
{
    const QFontMetrics metrics(label->font());
    // The width becomes the text's advance in the label's font and the height stays, so a longer
    // text widens the label instead of being cut off.
    label->resize(metrics.horizontalAdvance(label->text()), label->height());
}

void MainWindow::updateStatusLabels()
{
    const DeviceConfiguration *configuration = connectionManager->configuration();

    // Type codes are digits: '3' gives index 3, named 27512; a code outside '0' to '6' shows an
    // empty name.
    const int typeIndex = configuration->type() - '0';
    const QString typeName =
        typeIndex >= 0 && typeIndex < epromTypeNames.size() ? epromTypeNames.at(typeIndex) : "";
    deviceLabel->setText(QStringLiteral("Device: ") + typeName);
    fitLabelToText(deviceLabel);

    const char reset = configuration->reset();
    QString resetText;
    QString polarityText = QStringLiteral("Reset polarity: ");
    // With reset '0' the polarity label stays bare; 'P' gives "Reset: On" and "Reset polarity:
    // Positive".
    if (reset == '0') {
        resetText = QStringLiteral("Reset: ") + resetPolarityName('0');
    } else {
        resetText = QStringLiteral("Reset: On");
        polarityText += resetPolarityName(reset);
    }
    resetLabel->setText(resetText);
    resetPolarityLabel->setText(polarityText);
    serialNumberLabel->setText(QStringLiteral("Serial Number: ") +
                               connectionManager->serialNumber());
    fitLabelToText(resetLabel);
    fitLabelToText(resetPolarityLabel);
    fitLabelToText(serialNumberLabel);

    QString resetTime = QString::fromStdString(configuration->resetTime());
    // ResetTimeWindow stores three zero-padded digits, so 050 is shown as 50ms.
    resetTime.remove(QRegExp(QStringLiteral("^[0]*")));
    resetTimeLabel->setText(QStringLiteral("Reset time: ") + resetTime + QStringLiteral("ms"));
    fitLabelToText(resetTimeLabel);
}

void MainWindow::logResetChange()
{
    const QString name = resetPolarityName(connectionManager->configuration()->reset());
    logView->append(QStringLiteral("Reset set to: %1").arg(name));
}

void MainWindow::loadAction()
{
    // The dialog opens at the last chosen file, or at the filesystem root before any load; a
    // cancelled dialog returns an empty path and changes nothing.
    const QString start = imageFileName.isEmpty() ? QDir::rootPath() : imageFileName;
    const QString path = QFileDialog::getOpenFileName(this, tr("Open File"), start,
                                                      tr("All files (*.*);;HEX (*.hex)"));
    if (path.isEmpty()) {
        return;
    }
    openFile(path);
}

void MainWindow::openFile(const QString &path)
{
    // Only ASCII capitals are lowered, so IMAGE.HEX is read as hex; a path without a dot has an
    // empty extension and loads as raw bytes.
    QByteArray extension = fileExtension(path.toUtf8());
    for (char &c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // The name is kept even when loading fails, so Reload + send and fileName() still refer to it.
    imageFileName = path;
    if (!namesRegularFile(path)) {
        // Nothing opens it: a FIFO would hold the tool until a writer comes, and
        // a device such as /dev/zero never ends. As when its open fails, a raw
        // load still names the file.
        if (extension != "hex") {
            imageFile = std::make_unique<QFile>(path);
        }
        logUnreadableFile();
    } else if (extension == "hex") {
        loadHexFile();
    } else {
        loadBinaryFile();
    }
    configStore->save();
}

QByteArray MainWindow::fileExtension(const QByteArray &path) const
{
    // Takes everything after the last dot of the whole path, e.g. rom.v2.bin gives bin.
    const int dot = path.lastIndexOf('.');
    return dot < 0 ? QByteArray() : path.mid(dot + 1);
}

bool MainWindow::namesRegularFile(const QString &path)
{
    // The system takes a path only up to a NUL, and the part before it may name
    // another file: such a path names none.
    return !path.contains(QChar(0)) && QFileInfo(path).isFile();
}

void MainWindow::loadBinaryFile()
{
    imageFile = std::make_unique<QFile>(imageFileName);
    // A file too large for one QByteArray is refused like an unreadable one, and image keeps the
    // previously loaded bytes.
    if (!imageFile->open(QIODevice::ReadOnly) || imageFile->size() > maxImageSize) {
        imageFile->close();
        logUnreadableFile();
        return;
    }
    image = imageFile->readAll();
    const QString loaded =
        QStringLiteral("File %1 loaded").arg(QFileInfo(imageFileName).fileName());
    // The size is logged in hexadecimal, e.g. 8192 bytes as 0x2000.
    const QString size = QStringLiteral(" (0x%2 bytes).").arg(imageFile->size(), 0, 16);
    logView->append(loaded + size);
    imageFile->close();
}

void MainWindow::loadHexFile()
{
    HexImage hexImage;
    hexImage.load(imageFileName.toUtf8().toStdString());
    // An empty result counts as a failed load; the name is kept, but image and imageFile keep
    // their earlier values.
    if (hexImage.size() == 0 || !QFileInfo::exists(imageFileName)) {
        logUnreadableFile();
        return;
    }
    qDebug() << hexImage.size();
    QByteArray joined;
    // The reservation is capped at maxImageSize so its cast to int cannot overflow. The blocks are
    // appended back to back, with no filler between them, in the order hexImage.blocks yields
    // them.
    joined.reserve(static_cast<int>(std::min<std::uint64_t>(hexImage.size(), maxImageSize)));
    for (const auto &block : hexImage.blocks) {
        joined.append(reinterpret_cast<const char *>(block.second.data()),
                      static_cast<int>(block.second.size()));
    }
    // imageFile only names the hex file here; sendAction's size check reads the file on disk, not
    // image.
    imageFile = std::make_unique<QFile>(imageFileName);
    image = joined;
    logView->append(QStringLiteral("File %1 loaded.").arg(QFileInfo(imageFileName).fileName()));
    qDebug() << image;
}

void MainWindow::logUnreadableFile()
{
    // A NUL in the path shows as the two characters \0, which every font has.
    logView->append(QStringLiteral("Couldn't read file at path %1")
                        .arg(QString(imageFileName).replace(QChar(0), QLatin1String("\\0"))));
}

QString MainWindow::fileName() const
{
    return imageFileName;
}

void MainWindow::saveAction()
{
    // Writes the current image raw to loaded_file.txt in the working directory; when that file
    // cannot be opened, nothing is written or logged.
    QFile file(QStringLiteral("loaded_file.txt"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(image);
    }
}

void MainWindow::sendAction()
{
    // The check uses the size of the named file on disk, so an unnamed or missing file gives 0.
    if (imageFile->size() <= 0) {
        logView->append(QStringLiteral("No file loaded!"));
        return;
    }
    const int romSize = connectionManager->configuration()->romSize();
    const char *data = image.constData();
    // A shorter image is padded with 0xFF up to the ROM size: a 20000-byte image for a 32768-byte
    // ROM gets 12768 bytes of 0xFF. A longer image is sent from image itself, and only its first
    // romSize bytes go.
    if (image.size() < romSize) {
        transmitBuffer = image;
        transmitBuffer.append(QByteArray(romSize - image.size(), '\xFF'));
        data = transmitBuffer.constData();
    }
    transmissionWindow->show();
    // The worker reads image or transmitBuffer by pointer, so every control that could load a file
    // or start another send stays off until transmissionSuccess or transmissionFailed.
    disableAllControls();
    logView->append(QStringLiteral("Transmission started..."));
    // Both fields are set before the signal, because the connection manager lives on workerThread
    // and the emit only queues startTransmission there.
    connectionManager->transmitData = data;
    connectionManager->transmitSize = romSize;
    emit startTransmission();
}

void MainWindow::reloadAndSendAction()
{
    if (imageFileName.isEmpty()) {
        logView->append(QStringLiteral("No file loaded!"));
        return;
    }
    // A copy, since openFile assigns imageFileName while still using its argument; the file is
    // read again from disk before sending.
    openFile(QString(imageFileName));
    sendAction();
}

void MainWindow::finishTransmission()
{
    transmissionWindow->hide();
    setControlsEnabled(true);
}

void MainWindow::transmissionSuccess()
{
    finishTransmission();
    // transmitSize is in bytes, so 32768 is logged as 32kB.
    logView->append(QStringLiteral("Data sent to simulator (%1kB)")
                        .arg(connectionManager->transmitSize / 1024));
}

void MainWindow::transmissionFailed()
{
    finishTransmission();
    logView->append(QStringLiteral("Transmission error!"));
    // finishTransmission re-enabled everything; this turns it off again and leaves only Reconnect,
    // Exit and Save usable.
    setControlsEnabled(false);
}

void MainWindow::connectDeviceAction()
{
    connectionManager->connectDevice();
}

void MainWindow::setBuffers(char value)
{
    DeviceConfiguration *configuration = connectionManager->configuration();
    const char old = configuration->buffers();
    configuration->setBuffers(value);
    // Only a result of 1 restores the previous buffer setting.
    if (connectionManager->sendConfiguration() == 1) {
        configuration->setBuffers(old);
    }
}

void MainWindow::enableBuffersAction()
{
    setBuffers('E');
}

void MainWindow::disableBuffersAction()
{
    setBuffers('D');
}

void MainWindow::selftestAction()
{
    DeviceConfiguration *configuration = connectionManager->configuration();
    // The self-test request is sent once and set back to 'N' at once, so later configuration sends
    // do not carry 'S'; the send's result is not checked.
    configuration->setSelftest('S');
    connectionManager->sendConfiguration();
    configuration->setSelftest('N');
}
