#pragma once

#include <QWidget>

class MainWindow;
class MessageLog;
class QPushButton;
class QRadioButton;

// Sets the polarity of the simulator's reset output, or switches it off.
class ResetWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ResetWindow(MainWindow *window);

public slots:
    void done();

private:
    void createWidgets();
    void selectCurrentReset();
    void applyReset(char code);

    MainWindow *mainWindow;
    QPushButton *doneButton = nullptr;
    QRadioButton *offButton = nullptr;
    QRadioButton *positiveButton = nullptr;
    QRadioButton *negativeButton = nullptr;
    MessageLog *messageLog;
};
