#pragma once

// The serial line as set on a device of the emulated bus, in one text that a
// failed comparison shows whole.

#include "d2xx/emulatedbus.h"

#include <QString>
#include <QStringList>

namespace linesettings {

// "460800 baud, 8N1" and the like, from the D2XX numbering (stop bits: 0 one,
// 1 one and a half, 2 two; parity: 0 none, 1 odd, 2 even, 3 mark, 4 space).
inline QString text(const emulated::LineSettings &line)
{
    const QString baud = QStringLiteral("%1 baud, ").arg(line.baudRate);
    if (!line.dataCharacteristicsSet) {
        return baud + QStringLiteral("data characteristics never set");
    }
    const QString parity = line.parity < 5 ? QString(QLatin1Char("NOEMS"[line.parity]))
                                           : QStringLiteral("(parity %1)").arg(line.parity);
    const QStringList stopBits = {QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")};
    const QString stop = line.stopBits < stopBits.size()
                             ? stopBits.at(line.stopBits)
                             : QStringLiteral("(stop bits %1)").arg(line.stopBits);
    return baud + QString::number(line.wordLength) + parity + stop;
}

} // namespace linesettings
