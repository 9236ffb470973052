#pragma once

// Image files and byte comparisons shared by the load and send tests.

#include <QByteArray>
#include <QString>

namespace imagefiles {

// Bytes that never hold 0xFF, so that a fill shows.
QByteArray pattern(int size, int seed = 0);
bool writeFile(const QString &path, const QByteArray &content);
// One Intel HEX record with its checksum, as a line.
QByteArray record(int type, int address, const QByteArray &data);
// Empty when equal, else where the two first differ.
QString difference(const QByteArray &actual, const QByteArray &expected);

} // namespace imagefiles
