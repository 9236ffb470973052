#pragma once

// Image files, the header a send puts before an image, and byte comparisons,
// shared by the load, send and USB tests.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace imagefiles {

// Bytes that never hold 0xFF, so that a fill shows.
QByteArray pattern(int size, int seed = 0);
bool writeFile(const QString &path, const QByteArray &content);
// One Intel HEX record with its checksum, as a line.
QByteArray record(int type, int address, const QByteArray &data);
// The memory-size header that goes out before an image of `kib` KiB.
QByteArray header(int kib);
QByteArray toByteArray(const std::vector<std::uint8_t> &bytes);
// Empty when equal, else where the two first differ.
QString difference(const QByteArray &actual, const QByteArray &expected);

} // namespace imagefiles
