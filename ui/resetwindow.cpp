/*
 * Shows three radio buttons for the reset setting, Positive, Negative and Off, with the device's
 * current setting checked. Done sends the code of the checked button, 'P', 'N' or '0'. It then
 * logs the change through the main window, or restores the old code when the send fails, and
 * finally saves the configuration and closes.
 */
#include "ui/resetwindow.h"

#include "app/configstore.h"
#include "device/connectionmanager.h"
#include "ui/mainwindow.h"
#include "ui/messagelog.h"

#include <QPushButton>
#include <QRadioButton>

ResetWindow::ResetWindow(MainWindow *window)
    : QWidget(nullptr), mainWindow(window), messageLog(MessageLog::instance())
{
    setAttribute(Qt::WA_DeleteOnClose);
    resize(200, 150);
    createWidgets();
    setWindowTitle(QStringLiteral("Reset Type"));
    show();
}

void ResetWindow::createWidgets()
{
    const auto makeRadio = [this](const QString &text, int y) {
        auto *button = new QRadioButton(text, this);
        button->move(50, y);
        button->resize(100, 30);
        return button;
    };
    // Radio buttons with the same parent are exclusive, so at most one is checked.
    positiveButton = makeRadio(tr("Positive"), 20);
    negativeButton = makeRadio(tr("Negative"), 50);
    offButton = makeRadio(tr("Off"), 80);
    doneButton = new QPushButton(tr("Done"), this);
    doneButton->move(50, 110);
    doneButton->resize(100, 30);
    connect(doneButton, &QPushButton::clicked, this, &ResetWindow::done);
    selectCurrentReset();
}

void ResetWindow::selectCurrentReset()
{
    switch (ConnectionManager::instance()->configuration()->reset()) {
    case 'N':
        negativeButton->setChecked(true);
        break;
    case 'P':
        positiveButton->setChecked(true);
        break;
    case '0':
        offButton->setChecked(true);
        break;
    // An unknown code leaves no button checked, and Done then sends nothing unless one is chosen.
    default:
        break;
    }
}

void ResetWindow::applyReset(char code)
{
    ConnectionManager *connectionManager = ConnectionManager::instance();
    DeviceConfiguration *configuration = connectionManager->configuration();
    const char old = configuration->reset();
    configuration->setReset(code);
    // Labels and log are updated only when the send returns 0.
    if (connectionManager->sendConfiguration() == 0) {
        mainWindow->updateStatusLabels();
        mainWindow->logResetChange();
    } else {
        configuration->setReset(old);
        messageLog->error(QStringLiteral("Couldn't change reset type."));
    }
}

void ResetWindow::done()
{
    if (negativeButton->isChecked()) {
        applyReset('N');
    } else if (positiveButton->isChecked()) {
        applyReset('P');
    } else if (offButton->isChecked()) {
        applyReset('0');
    }
    ConfigStore::instance()->save();
    close();
}
