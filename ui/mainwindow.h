/*
 * Declares the main window, which loads an image, edits the device configuration through small
 * option windows and hands the image to a ConnectionManager on its own worker thread, together
 * with the name tables shared with those windows.
 */
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QThread>

#include <map>
#include <memory>

class ConfigStore;
class ConnectionManager;
class QAction;
class QFile;
class QLabel;
class QMenu;
class QPushButton;
class QShortcut;
class QTextEdit;
class TransmissionWindow;

// Names shown for the one-character codes of the configuration record.
extern const QStringList epromTypeNames;
// Keys are the reset codes '0', 'P' and 'N'; epromTypeNames is indexed by the type code minus '0'.
extern const std::map<char, QString> resetPolarityNames;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Invokable so that the connection manager can queue it from the worker thread.
    Q_INVOKABLE void setControlsEnabled(bool enabled);
    void updateStatusLabels();
    void logResetChange();
    // Loads path as a hex image when its extension is hex in any case, otherwise as raw bytes, and
    // saves the configuration afterwards.
    void openFile(const QString &path);
    // The last path given to openFile, kept even when its load failed.
    QString fileName() const;

signals:
    // Connected to ConnectionManager::startTransmission; emitted by sendAction after the data
    // pointer and size are set.
    void startTransmission();

public slots:
    void loadAction();
    void connectDeviceAction();
    void exitAction();
    void sendAction();
    void saveAction();
    void enableBuffersAction();
    void disableBuffersAction();
    void selftestAction();
    void deviceAction();
    void resetAction();
    void resetTimeAction();
    void reloadAndSendAction();
    void transmissionSuccess();
    void transmissionFailed();

private:
    void createLogView();
    void createButtons();
    void createMenus();
    void createFileMenu();
    void createSimulatorMenu();
    void createOptionsMenu();
    void createStatusLabels();
    void createShortcuts();
    void setupConnectionManager();
    void setupConfigStore();
    void createTransmissionWindow();
    void setShortcutsEnabled(bool enabled);
    void disableAllControls();
    void fitLabelToText(QLabel *label);
    QByteArray fileExtension(const QByteArray &path) const;
    void loadBinaryFile();
    void loadHexFile();
    void logUnreadableFile();
    static bool namesRegularFile(const QString &path);
    void finishTransmission();
    void setBuffers(char value);

    // The thread the connection manager is moved to. It is declared first among the members, so it
    // is destroyed last, after the destructor has waited for it.
    QThread workerThread;
    TransmissionWindow *transmissionWindow = nullptr;
    // Names the last file chosen; sendAction checks its size on disk.
    std::unique_ptr<QFile> imageFile;
    // Bytes of the last successful load; the worker thread reads them by pointer during a
    // transmission.
    QByteArray image;
    // Singletons, not owned by this window.
    ConnectionManager *connectionManager = nullptr;
    ConfigStore *configStore = nullptr;
    QString imageFileName;

    QAction *loadAct = nullptr;
    QAction *reconnectAct = nullptr;
    QAction *exitAct = nullptr;
    QAction *sendAct = nullptr;
    QAction *saveAct = nullptr;
    QAction *enableBuffersAct = nullptr;
    QAction *disableBuffersAct = nullptr;
    QAction *selftestAct = nullptr;
    QAction *deviceAct = nullptr;
    QAction *resetAct = nullptr;
    QAction *resetTimeAct = nullptr;
    QShortcut *loadShortcut = nullptr;
    QShortcut *sendShortcut = nullptr;
    QShortcut *deviceShortcut = nullptr;
    QShortcut *reloadAndSendShortcut = nullptr;
    QMenu *simulatorMenu = nullptr;
    QMenu *optionsMenu = nullptr;
    QMenu *fileMenu = nullptr;

    QTextEdit *logView = nullptr;
    QPushButton *loadButton = nullptr;
    QPushButton *sendButton = nullptr;
    QPushButton *deviceButton = nullptr;
    QPushButton *reloadAndSendButton = nullptr;

    QLabel *deviceLabel = nullptr;
    QLabel *resetLabel = nullptr;
    QLabel *resetPolarityLabel = nullptr;
    QLabel *resetTimeLabel = nullptr;
    QLabel *serialNumberLabel = nullptr;
    QLabel *memorySizeLabel = nullptr;

    // The image padded with 0xFF to the ROM size, for a send of a shorter image.
    QByteArray transmitBuffer;
};
