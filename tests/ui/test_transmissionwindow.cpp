// The window shown while an image goes out: its label must show every word of
// its text in the label's fixed 150 by 50 pixels.

#include "ui/transmissionwindow.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QtTest>

class TestTransmissionWindow : public QObject
{
    Q_OBJECT

private slots:
    void everyWordShows()
    {
        TransmissionWindow window;
        QCOMPARE(window.size(), QSize(200, 100));
        QCOMPARE(window.windowTitle(), QStringLiteral(" "));
        auto *label = window.findChild<QLabel *>();
        QVERIFY(label != nullptr);
        QCOMPARE(label->geometry(), QRect(25, 25, 150, 50));
        QCOMPARE(label->text(), QStringLiteral("Transmission in progress..."));
        QCOMPARE(label->alignment(), Qt::Alignment(Qt::AlignCenter));

        // Wrapped onto more lines, the text fits; no word is wider than the label.
        QVERIFY(label->wordWrap());
        const int needed = label->heightForWidth(label->width());
        QVERIFY2(needed <= label->height(), qPrintable(QStringLiteral("needs %1 px").arg(needed)));
        const QFontMetrics metrics(label->font());
        const QRect room = label->contentsRect();
        for (const QString &word : label->text().split(QLatin1Char(' '))) {
            QVERIFY2(metrics.horizontalAdvance(word) <= room.width(), qPrintable(word));
        }
    }
};

QTEST_MAIN(TestTransmissionWindow)
#include "test_transmissionwindow.moc"
