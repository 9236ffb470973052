#pragma once

#include <QWidget>

class QLabel;

// Shown while an image goes out to the simulator.
class TransmissionWindow : public QWidget
{
    Q_OBJECT

public:
    TransmissionWindow();
    ~TransmissionWindow() override;

private:
    void createWidgets();

    QLabel *label = nullptr;
};
