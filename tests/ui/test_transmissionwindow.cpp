// The window shown while an image goes out: its label must show the whole of
// its text in the label's fixed 150 by 50 pixels.

#include "ui/transmissionwindow.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QtTest>

namespace {

// The smallest rectangle that holds every pixel differing from the background.
QRect inkBounds(const QImage &drawn, QRgb background)
{
    QRect bounds;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            if (drawn.pixel(x, y) != background) {
                bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    return bounds;
}

QString text(const QRect &r)
{
    return QStringLiteral("(%1, %2) %3 x %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

class TestTransmissionWindow : public QObject
{
    Q_OBJECT

private slots:
    void wholeTextShows()
    {
        TransmissionWindow window;
        QCOMPARE(window.size(), QSize(200, 100));
        QCOMPARE(window.windowTitle(), QStringLiteral(" "));
        auto *label = window.findChild<QLabel *>();
        QVERIFY(label != nullptr);
        QCOMPARE(label->geometry(), QRect(25, 25, 150, 50));
        QCOMPARE(label->text(), QStringLiteral("Transmission in progress..."));
        QCOMPARE(label->alignment(), Qt::Alignment(Qt::AlignCenter));

        // The window drawn as the user sees it: all its ink is the label's
        // text, which does not fit when it reaches the edges of the label's
        // place (the label cuts it off there), and is missing when the label
        // is hidden.
        const QImage drawn = window.grab().toImage();
        QCOMPARE(drawn.size(), window.size());
        const QRect ink = inkBounds(drawn, window.palette().color(window.backgroundRole()).rgb());
        QVERIFY2(!ink.isEmpty(), "the window shows no text");
        QVERIFY2(label->geometry().adjusted(1, 1, -1, -1).contains(ink),
                 qPrintable(QStringLiteral("ink at %1 reaches the edges of the label's place %2")
                                .arg(text(ink), text(label->geometry()))));
    }
};

QTEST_MAIN(TestTransmissionWindow)
#include "test_transmissionwindow.moc"
