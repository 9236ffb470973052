/*
 * Builds image contents and Intel HEX lines for tests, writes them to files, and reports where two
 * byte arrays first differ.
 */
#include "tests/support/imagefiles.h"

#include <QFile>

#include <algorithm>

namespace imagefiles {

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        // Values are taken modulo 251, so they stay between 0 and 250. The i / 251 term shifts
        // each run of 251 bytes: with seed 0, byte 0 is 0, but byte 251 is (1757 + 1) % 251 = 1.
        data[i] = static_cast<char>((i * 7 + i / 251 + seed) % 251);
    }
    return data;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

QByteArray record(int type, int address, const QByteArray &data)
{
    QByteArray bytes;
    // The length byte keeps only the low 8 bits of the size, and the address keeps only 16 bits.
    bytes.append(static_cast<char>(data.size()));
    bytes.append(static_cast<char>(address >> 8));
    bytes.append(static_cast<char>(address & 0xFF));
    bytes.append(static_cast<char>(type));
    bytes.append(data);
    unsigned sum = 0;
    for (const char c : bytes) {
        sum += static_cast<unsigned char>(c);
    }
    // The checksum is the two's complement of the byte sum. For example, record(0, 0, AA55) sums
    // to 0x101, which gives checksum 0xFF and the line ":02000000AA55FF".
    bytes.append(static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF));
    return ':' + bytes.toHex().toUpper() + '\n';
}

QByteArray header(int kib)
{
    // For example, header(512) gives "MD0512" followed by "00000000\r\n".
    return QStringLiteral("MD%1").arg(kib, 4, 10, QLatin1Char('0')).toLatin1() + "00000000\r\n";
}

QByteArray toByteArray(const std::vector<std::uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()));
}

QString difference(const QByteArray &actual, const QByteArray &expected)
{
    if (actual == expected) {
        return QString();
    }
    const int common = std::min(actual.size(), expected.size());
    int i = 0;
    // i stops at the first differing byte. When one array is a prefix of the other, it stops at
    // the shorter length.
    while (i < common && actual[i] == expected[i]) {
        ++i;
    }
    return QStringLiteral("sizes %1 and %2, first difference at 0x%3")
        .arg(actual.size())
        .arg(expected.size())
        .arg(i, 0, 16);
}

} // namespace imagefiles
