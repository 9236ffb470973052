#pragma once

// Whether a chip's interface was given back to the kernel's serial driver, in
// one text that a failed comparison shows whole.

#include "tests/usb/emulatedft232r.h"

#include <QString>

namespace givenback {

inline QString interfaceHistory(const ChipRecord &seen)
{
    return QStringLiteral("claims %1, releases %2, re-attaches %3, serial driver %4")
        .arg(seen.claims)
        .arg(seen.releases)
        .arg(seen.reattaches)
        .arg(seen.serialDriverBound ? QStringLiteral("bound") : QStringLiteral("unbound"));
}

// Claimed once, released once, and the serial driver bound again.
const QString once = QStringLiteral("claims 1, releases 1, re-attaches 1, serial driver bound");

} // namespace givenback
