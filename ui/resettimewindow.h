#pragma once

#include <QWidget>

class MainWindow;
class MessageLog;
class QIntValidator;
class QLineEdit;
class QPushButton;

// Sets the length of the simulator's reset pulse, 1 to 255 ms.
class ResetTimeWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ResetTimeWindow(MainWindow *window);

public slots:
    void done();

private:
    void createWidgets();

    MainWindow *mainWindow;
    QPushButton *doneButton = nullptr;
    QLineEdit *timeEdit = nullptr;
    MessageLog *messageLog;
    QIntValidator *validator = nullptr;
};
