/*
 * Shows a window with a line edit for the reset pulse length, filled with the current value. Done
 * reads the number in the validator's locale and accepts only 1 to 255. It stores the number as
 * three zero-padded digits, sends the configuration and restores the old time when the send fails.
 * The configuration is then saved and the window closes, whether or not the entry was accepted.
 */
#include "ui/resettimewindow.h"

#include "app/configstore.h"
#include "device/connectionmanager.h"
#include "ui/mainwindow.h"
#include "ui/messagelog.h"
#include "ui/strictintvalidator.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRegExp>

ResetTimeWindow::ResetTimeWindow(MainWindow *window)
    : QWidget(nullptr), mainWindow(window), messageLog(MessageLog::instance())
{
    setAttribute(Qt::WA_DeleteOnClose);
    resize(200, 100);
    createWidgets();
    setWindowTitle(QStringLiteral("Reset Time"));
    show();
}

void ResetTimeWindow::createWidgets()
{
    doneButton = new QPushButton(tr("Done"), this);
    doneButton->move(50, 60);
    doneButton->resize(100, 30);
    timeEdit = new QLineEdit(this);
    timeEdit->move(50, 20);
    connect(doneButton, &QPushButton::clicked, this, &ResetTimeWindow::done);
    validator = new StrictIntValidator(1, 255, this);
    timeEdit->setValidator(validator);
    QString current =
        QString::fromStdString(ConnectionManager::instance()->configuration()->resetTime());
    // The stored value is zero-padded, so 050 is shown as 50.
    current.remove(QRegExp(QStringLiteral("^[0]*")));
    timeEdit->setText(current);
}

void ResetTimeWindow::done()
{
    QString typed = timeEdit->text();
    int position = 0;
    // The validator takes the digits of its locale (Arabic-Indic ones, say),
    // so the number is read with that locale too.
    bool ok = false;
    const int milliseconds = validator->locale().toInt(typed, &ok);
    // Input that fails any of these checks skips the send and falls through to the save and close.
    if (validator->validate(typed, position) == QValidator::Acceptable && ok &&
        milliseconds >= validator->bottom() && milliseconds <= validator->top()) {
        // Pads to three digits: 7 becomes 007, and 255 stays 255.
        const QString digits = QStringLiteral("%1").arg(milliseconds, 3, 10, QLatin1Char('0'));
        ConnectionManager *connectionManager = ConnectionManager::instance();
        DeviceConfiguration *configuration = connectionManager->configuration();
        const std::string old = configuration->resetTime();
        configuration->setResetTime(digits.toStdString());
        if (connectionManager->sendConfiguration() == 0) {
            mainWindow->updateStatusLabels();
            // The log shows the text as typed, not the padded digits.
            messageLog->info(QStringLiteral("Reset time set to %1ms").arg(timeEdit->text()));
        } else {
            configuration->setResetTime(old);
            messageLog->error(QStringLiteral("Couldn't change reset time."));
        }
    }
    ConfigStore::instance()->save();
    close();
}
