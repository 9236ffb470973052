#include "ui/transmissionwindow.h"

#include <QLabel>

TransmissionWindow::TransmissionWindow() : QWidget(nullptr)
{
    resize(200, 100);
    createWidgets();
    setWindowTitle(QStringLiteral(" "));
    // Closing the main window during a send must still end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    show();
}

TransmissionWindow::~TransmissionWindow() = default;

void TransmissionWindow::createWidgets()
{
    label = new QLabel(this);
    label->move(25, 25);
    label->resize(150, 50);
    label->setText(QStringLiteral("Transmission in progress..."));
    label->setAlignment(Qt::AlignCenter);
    // The text is wider than 150 px in common fonts: give it the second line.
    label->setWordWrap(true);
    label->show();
}
