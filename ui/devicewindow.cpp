/*
 * Shows a small top-level window with a combo box of EPROM types. Done writes the chosen type into
 * the shared configuration and sends it, or restores the old type when the send fails. It then
 * saves the configuration and closes.
 */
#include "ui/devicewindow.h"

#include "app/configstore.h"
#include "device/connectionmanager.h"
#include "ui/mainwindow.h"
#include "ui/messagelog.h"

#include <QComboBox>
#include <QPushButton>

DeviceWindow::DeviceWindow(MainWindow *window)
    : QWidget(nullptr), mainWindow(window), messageLog(MessageLog::instance())
{
    setAttribute(Qt::WA_DeleteOnClose);
    resize(200, 120);
    createWidgets();
    setWindowTitle(QStringLiteral("Device"));
    show();
}

void DeviceWindow::createWidgets()
{
    doneButton = new QPushButton(tr("Done"), this);
    doneButton->move(50, 80);
    doneButton->resize(100, 30);
    typeBox = new QComboBox(this);
    typeBox->move(50, 30);
    typeBox->resize(100, 20);
    connect(doneButton, &QPushButton::clicked, this, &DeviceWindow::done);
    typeBox->addItems(epromTypeNames);
    // Index 0 is selected whatever type the device has now, and index i maps to type code '0' + i.
    typeBox->setCurrentIndex(0);
}

void DeviceWindow::done()
{
    ConnectionManager *connectionManager = ConnectionManager::instance();
    DeviceConfiguration *configuration = connectionManager->configuration();
    const char old = configuration->type();
    // Index 4 gives code '4', which epromTypeNames names 27010.
    configuration->setType(static_cast<char>('0' + typeBox->currentIndex()));
    if (connectionManager->sendConfiguration() == 0) {
        mainWindow->updateStatusLabels();
        messageLog->info(QStringLiteral("Device set to %1").arg(typeBox->currentText()));
    } else {
        configuration->setType(old);
        messageLog->error(QStringLiteral("Couldn't change device type."));
    }
    ConfigStore::instance()->save();
    close();
}
