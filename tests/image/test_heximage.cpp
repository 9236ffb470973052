/*
 * Tests an in-memory Intel HEX image held as blocks of bytes keyed by start address, with a fill
 * value for any address no block holds. Local helpers build records with correct checksums, build
 * images from "start:bytes" descriptions, print block layouts as "start+length" and probe bytes
 * through get(). The reading tests expect every read to pre-fill the first 512 KiB with 0xFF and
 * to stop at the first bad, short or empty record. Editing and query tests run on small hand-built
 * images. Writing tests check the exact record text, round trips, and that objcopy and srec_cat
 * read the written files.
 */
#include "image/heximage.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <sstream>

namespace {

using Block = HexImage::Block;

// The end-of-file record: length 0, address 0, type 1, checksum FF. write() ends every output with
// it, and a read stops on it because its length field is zero.
const QByteArray endOfFile = ":00000001FF\n";

// One record with a correct checksum; length is the length field when it is not the data's.
QByteArray record(quint8 type, quint16 address, const QByteArray &hexData, int length = -1,
                  int checksumError = 0)
{
    // The data digits are turned back into bytes so the length, the address, the type and the
    // checksum can all be built from them as raw bytes.
    const QByteArray data = QByteArray::fromHex(hexData);
    QByteArray bytes;
    // Passing a length lets a test write a length field that disagrees with the data actually on
    // the line.
    bytes.append(char(length < 0 ? data.size() : length));
    bytes.append(char(address >> 8));
    bytes.append(char(address));
    bytes.append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char c : bytes)
        sum += quint8(c);
    // The checksum is the two's complement of the byte sum, so all the bytes of the line add up to
    // 0 modulo 256. For record(0, 0x10, "01") the bytes are 01 00 10 00 01, which sum to 0x12, so
    // the checksum is 0xEE and the line is :0100100001EE. A nonzero checksumError shifts the
    // checksum by that amount, which makes the record fail its check.
    bytes.append(char(quint8(-sum + checksumError)));
    return ":" + bytes.toHex().toUpper() + "\n";
}

// Hex digits of n bytes counting up from first.
QByteArray counting(int n, int first = 0)
{
    QByteArray bytes;
    for (int i = 0; i < n; ++i)
        bytes.append(char(first + i));
    return bytes.toHex();
}

// Hex digits of n bytes that do not repeat every 256 bytes.
QByteArray pattern(int n)
{
    QByteArray bytes;
    // Adding i / 256 keeps a block from repeating every 256 bytes. Byte 0 is 00, while byte 256 is
    // 256 * 7 + 1 = 1793, whose low byte is 01. A record written at the wrong 256-byte offset
    // therefore shows up as a difference.
    for (int i = 0; i < n; ++i)
        bytes.append(char(i * 7 + i / 256));
    return bytes.toHex();
}

// Blocks as "start+length ..." in hex, e.g. "0+80000 80000+8".
QString layout(const HexImage &image)
{
    QStringList parts;
    // Blocks come out in ascending start order. Touching blocks are listed apart, so a layout also
    // shows whether an operation merged them or left them separate.
    for (const auto &[start, bytes] : image.blocks)
        parts << QString("%1+%2").arg(start, 0, 16).arg(bytes.size(), 0, 16);
    return parts.join(' ');
}

// An image from "start:bytes ..." in hex, e.g. "10:01020304 20:f0".
HexImage imageFrom(const QString &description)
{
    HexImage image;
    for (const QString &part : description.split(' ', Qt::SkipEmptyParts)) {
        const QStringList fields = part.split(':');
        const QByteArray bytes = QByteArray::fromHex(fields[1].toLatin1());
        // Each part goes straight into blocks[], so touching parts such as "10:01 11:02" stay as
        // two blocks, and a repeated start replaces the earlier part.
        image.blocks[fields[0].toUInt(nullptr, 16)] = Block(bytes.begin(), bytes.end());
    }
    return image;
}

// Empty when get() gives the bytes of "address:bytes ..." (hex); else the first difference.
QString differences(const HexImage &image, const QString &probes)
{
    for (const QString &part : probes.split(' ', Qt::SkipEmptyParts)) {
        const QStringList fields = part.split(':');
        const quint32 start = fields[0].toUInt(nullptr, 16);
        const QByteArray bytes = QByteArray::fromHex(fields[1].toLatin1());
        for (int i = 0; i < bytes.size(); ++i) {
            // get() answers with the image's fill for addresses it does not hold, so a probe of ff
            // checks a pre-filled byte while a probe of 00 can check a gap when the fill is 0.
            // Only the first mismatch is reported, for example "at 12: 03 instead of aa".
            if (image.get(start + i) != quint8(bytes[i]))
                return QString("at %1: %2 instead of %3")
                    .arg(start + i, 0, 16)
                    .arg(image.get(start + i), 2, 16, QChar('0'))
                    .arg(quint8(bytes[i]), 2, 16, QChar('0'));
        }
    }
    return {};
}

HexImage readText(const QByteArray &text)
{
    HexImage image;
    // read() runs on a fresh image, so the result is the pre-fill plus whatever the text adds.
    std::istringstream in(text.toStdString());
    image.read(in);
    return image;
}

std::string written(HexImage &image)
{
    // The image is taken by non-const reference because write() can switch extendedAddressing on,
    // as writeRecords checks.
    std::ostringstream out;
    image.write(out);
    return out.str();
}

bool onlyPrefill(const HexImage &image)
{
    // True only when the image is exactly one block from 0 of length 0x80000 and every byte of it
    // is 0xFF, which is what a read leaves when it finds no records.
    return layout(image) == "0+80000" &&
           std::all_of(image.blocks.begin()->second.begin(), image.blocks.begin()->second.end(),
                       [](std::uint8_t b) { return b == 0xFF; });
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened yields an empty array, so a missing fixture fails the size
    // comparison rather than the open.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QString fixture(const QString &name)
{
    // DORVEX4_SOURCE_DIR comes from the build and points at the source tree, so fixtures are found
    // wherever the test binary runs.
    return QStringLiteral(DORVEX4_SOURCE_DIR "/tests/image/fixtures/") + name;
}

// Runs a conversion tool; empty on success, else what went wrong.
QString run(const QString &program, const QStringList &arguments)
{
    const QString path = QStandardPaths::findExecutable(program);
    // A missing tool is reported as a failure, not as a skipped test.
    if (path.isEmpty())
        return program + " not found (Debian packages binutils and srecord)";
    QProcess process;
    // stderr is merged into stdout so that a failure message carries the tool's complaint.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, arguments);
    // Timing out, crashing or a nonzero exit code all count as failure.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return program + " failed: " + QString::fromLocal8Bit(process.readAll());
    return {};
}

} // namespace

// The slots fall into three groups: reading text into an image, editing and querying an image in
// memory, and writing it back out as records.
class TestHexImage : public QObject
{
    Q_OBJECT

private slots:
    void readRecords_data();
    void readRecords();
    void readWithoutRecords_data();
    void readWithoutRecords();
    void readReplacesWhatLiesUnderThePrefill();
    void crLfReadsLikeLf();
    void decodeRecord_data();
    void decodeRecord();
    void fixturesReadAsTheirBinaries_data();
    void fixturesReadAsTheirBinaries();

    void clear();
    void getAndIsSet_data();
    void getAndIsSet();
    void editBytes_data();
    void editBytes();
    void writeThroughAt();
    void setWithOtherFill();
    void topOfAddressSpace();
    void rangeQueries_data();
    void rangeQueries();
    void erase_data();
    void erase();
    void splitBlocks_data();
    void splitBlocks();
    void splitAndCompactThePrefill();
    void compact();
    void compare_data();
    void compare();

    void writeRecords_data();
    void writeRecords();
    void writeCutsRecordsAt255Bytes();
    void writeToFailedStream();
    void writeToFile();
    void writeAndReadBack();
    void writtenFilesReadByOtherTools_data();
    void writtenFilesReadByOtherTools();
};

void TestHexImage::readRecords_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<bool>("extended");

    // This record is placed after each stopping point. If the reading went on, address 0x20 would
    // hold 02, so the probe 20:ff proves that reading stopped.
    const QByteArray after = record(0, 0x20, "02");
    // A record inside the first 512 KiB overwrites pre-filled bytes and adds no block. Its
    // neighbours 0xf and 0x13 keep 0xFF.
    QTest::newRow("data record") << record(0, 0x10, "010203") + endOfFile << "0+80000"
                                 << "f:ff 10:010203 13:ff" << false;
    QTest::newRow("end-of-file record ends reading")
        << record(0, 0x10, "01") + endOfFile + after << "0+80000"
        << "10:01 20:ff" << false;
    QTest::newRow("CR LF end-of-file record ends reading")
        << QByteArray(record(0, 0x10, "01") + endOfFile + after).replace("\n", "\r\n") << "0+80000"
        << "10:01 20:ff" << false;
    // The end is caused by the zero length field, not by the record type. A data record with no
    // bytes stops the reading just as the end-of-file record does.
    QTest::newRow("empty data record ends reading")
        << record(0, 0x10, "01") + record(0, 0x30, "") + after << "0+80000"
        << "10:01 20:ff" << false;
    QTest::newRow("empty extended address record ends reading")
        << record(4, 0, "") + after << "0+80000"
        << "20:ff" << false;
    QTest::newRow("short line ends reading") << ":0100\n" + after << "0+80000"
                                             << "20:ff" << false;
    QTest::newRow("blank line ends reading") << record(0, 0x10, "01") + "\n" + after << "0+80000"
                                             << "10:01 20:ff" << false;
    // The first two records are kept. The third fails its checksum and is not written, and nothing
    // after it is read either.
    QTest::newRow("checksum error ends reading")
        << record(0, 0x10, "01") + record(0, 0x20, "02") + record(0, 0x30, "03", -1, 1) +
               record(0, 0x40, "04")
        << "0+80000"
        << "10:01 20:02 30:ff 40:ff" << false;
    // A type-4 record gives the upper 16 bits of the address: 0001 makes the base 0x10000, so data
    // at 0x10 lands at 0x10010. Using such a record sets extendedAddressing.
    QTest::newRow("extended linear address")
        << record(4, 0, "0001") + record(0, 0x10, "aa") << "0+80000"
        << "10:ff 10010:aa" << true;
    // A base of 0x100000 puts the byte above the pre-filled 512 KiB, where it starts a block of
    // its own.
    QTest::newRow("extended linear address above the image")
        << record(4, 0, "0010") + record(0, 0x10, "aa") << "0+80000 100010+1"
        << "100010:aa" << true;
    // A type-4 record with one data byte is passed over: the base stays 0 and extendedAddressing
    // stays false.
    QTest::newRow("extended linear address of length 1 is skipped")
        << record(4, 0, "01") + record(0, 0x10, "aa") << "0+80000"
        << "10:aa" << false;
    QTest::newRow("extended linear address with an address field is skipped")
        << record(4, 0x10, "0001") + record(0, 0x10, "aa") << "0+80000"
        << "10:aa" << false;
    // The first record sets the base to 0x100000. The second has a nonzero address field and is
    // skipped, so it leaves that base in place and data at 0 lands at 0x100000.
    QTest::newRow("skipped extended linear address keeps the base")
        << record(4, 0, "0010") + record(4, 0x10, "0020") + record(0, 0, "aa") << "0+80000 100000+1"
        << "100000:aa" << true;
    // A segment address is multiplied by 16: 0x1000 * 16 = 0x10000. Unlike type 4, this record is
    // not rejected for its address field of 0x1234.
    QTest::newRow("extended segment address with an address field")
        << record(2, 0x1234, "1000") + record(0, 0x10, "aa") << "0+80000"
        << "10:ff 10010:aa" << true;
    // 0x8000 * 16 = 0x80000, which is exactly the end of the pre-fill. The record starts a new
    // block that touches the pre-fill but is not merged into it.
    QTest::newRow("record at the end of the image touches it")
        << record(2, 0, "8000") + record(0, 0, "aabb") << "0+80000 80000+2"
        << "80000:aabb" << true;
    // The base is 0x70000 and the offset 0xfff8, so the record starts at 0x7fff8. Its first 8
    // bytes overwrite the top of the pre-fill up to 0x7ffff, and the other 8 become the block
    // 80000+8.
    QTest::newRow("record across the end of the image")
        << record(4, 0, "0007") + record(0, 0xfff8, counting(16)) << "0+80000 80000+8"
        << "7fff0:ffffffffffffffff0001020304050607 80000:08090a0b0c0d0e0f" << true;
    // The second record covers 0x100000 to 0x100013, which overlaps the first four bytes of the
    // block at 0x100010. The later record wins those bytes, the blocks stay apart, and the
    // remaining bytes of the first record run on from a4.
    QTest::newRow("records overlapping above the image")
        << record(4, 0, "0010") + record(0, 0x10, counting(16, 0xa0)) + record(0, 0, counting(20))
        << "0+80000 100000+10 100010+10"
        << QString("100000:" + counting(20) + " 100014:" + counting(12, 0xa4)) << true;
    // The checksum covers every byte on the line, so the record passes its check. Still, only the
    // two bytes that the length field counts are written, and 0x12 stays 0xFF.
    QTest::newRow("bytes beyond the length field are not written")
        << record(0, 0x10, "aabbcc", 2) << "0+80000"
        << "10:aabbff" << false;
    // The checksum bc balances the sum 0x44 of the other bytes. The trailing odd digit f is
    // dropped, and lower-case digits decode like upper-case ones.
    QTest::newRow("lower case digits and an odd digit")
        << ":03001000aabbccbcf\n" + after << "0+80000"
        << "10:aabbcc 20:02" << false;
    // Each of these records carries data, including the type-1 record, so none of them ends the
    // reading. They are passed over and only the data record writes.
    QTest::newRow("other record types are skipped")
        << record(1, 0, "00") + record(3, 0, "00001000") + record(5, 0, "00100000") +
               record(7, 0x10, "ee") + record(0, 0x10, "aa")
        << "0+80000"
        << "10:aa" << false;
    // Records too short for their fields end the reading like a checksum error.
    QTest::newRow("fewer than four header bytes end reading")
        << ":000000zzzzz\n" + after << "0+80000"
        << "20:ff" << false;
    QTest::newRow("length field beyond the line ends reading")
        << record(0, 0x10, "aabb", 16) + after << "0+80000"
        << "10:ffff 20:ff" << false;
    // With a length of 3 the checksum byte would be read as data, leaving no checksum for the
    // record.
    QTest::newRow("length field that takes in the checksum ends reading")
        << record(0, 0x10, "aabb", 3) + after << "0+80000"
        << "10:ffff 20:ff" << false;
    QTest::newRow("extended segment address with one data byte ends reading")
        << record(2, 0, "10") + after << "0+80000"
        << "20:ff" << false;
    QTest::newRow("extended linear address with one data byte ends reading")
        << record(4, 0, "00", 2) + after << "0+80000"
        << "20:ff" << false;
    // Wrapping round would write over address 0.
    QTest::newRow("bytes past the top of the address space are dropped")
        << record(4, 0, "ffff") + record(0, 0xfff8, counting(16)) << "0+80000 fffffff8+8"
        << "0:ffffffffffffffff fffffff8:0001020304050607" << true;
}

void TestHexImage::readRecords()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, layout);
    QFETCH(QString, bytes);
    QFETCH(bool, extended);

    const HexImage image = readText(text);
    // The global scope is named because the fetched QString layout hides the helper function of
    // the same name.
    QCOMPARE(::layout(image), layout);
    const QString wrong = differences(image, bytes);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QCOMPARE(image.extendedAddressing, extended);
    // The pre-fill is held bytes, not the fill value, so the fill is still 0 after a read.
    QCOMPARE(image.fill, std::uint8_t(0));
}

void TestHexImage::readWithoutRecords_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("missing file") << false << QByteArray();
    QTest::newRow("empty file") << true << QByteArray();
    QTest::newRow("no colon") << true << QByteArray("00000001FF\n");
    QTest::newRow("white space first") << true << " " + record(0, 0x10, "01");
}

void TestHexImage::readWithoutRecords()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);

    QTemporaryDir dir;
    const QString path = dir.filePath("image.hex");
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    HexImage image;
    // Whether the file is missing, empty or has no line starting with a colon, load() leaves only
    // the pre-fill.
    image.load(path.toStdString());
    QVERIFY(onlyPrefill(image));
    // size() counts held bytes: the pre-fill alone is 0x80000 = 524288.
    QCOMPARE(image.size(), 524288u);
}

void TestHexImage::readReplacesWhatLiesUnderThePrefill()
{
    // Blocks stay apart: the pre-fill takes the first 512 KiB from whatever held them.
    HexImage longFirst;
    // A first block longer than 512 KiB is cut back to the pre-fill. Its 16 bytes above 0x80000 do
    // not survive, while the separate block at 0x90000 does.
    longFirst.blocks[0] = Block(0x80010, 1);
    longFirst.blocks[0x90000] = {2};
    std::istringstream empty;
    longFirst.read(empty);
    QCOMPARE(layout(longFirst), QString("0+80000 90000+1"));

    // The block at 0x10 is replaced entirely. The block at 0x7fff0 keeps only the part from
    // 0x80000 on, which is 0x7fff0 + 16 = 0x80000, so that part runs on with bytes counting from
    // 16.
    HexImage straddling = imageFrom("10:0102 7fff0:" + counting(32));
    std::istringstream again;
    straddling.read(again);
    QCOMPARE(layout(straddling), QString("0+80000 80000+10"));
    const QString wrong = differences(straddling, "7fff0:ffff 80000:" + counting(16, 16));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TestHexImage::crLfReadsLikeLf()
{
    // The base is 0x80000, so the three data records become blocks at 0x80000, 0x80002 and
    // 0x80010; the touching first two stay apart. The end-of-file record keeps the record at 0x20
    // out.
    const QByteArray lf = record(4, 0, "0008") + record(0, 0, "0102") + record(0, 2, "0304") +
                          record(0, 0x10, "aa") + endOfFile + record(0, 0x20, "bb");
    const HexImage fromLf = readText(lf);
    const HexImage fromCrLf = readText(QByteArray(lf).replace("\n", "\r\n"));
    QCOMPARE(layout(fromLf), QString("0+80000 80000+2 80002+2 80010+1"));
    // The whole block maps are compared, so CR LF must change neither the bytes nor the way they
    // are split into blocks.
    QVERIFY(fromCrLf.blocks == fromLf.blocks);
}

void TestHexImage::decodeRecord_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("sum");

    // The sum is that of the decoded bytes modulo 256. For example 0a + ff = 0x109 gives 09, and
    // 12 + 34 gives 46. Decoding stops at the first character that is not a hex digit, so "1g23"
    // yields nothing, because 1 has no partner digit.
    QTest::newRow("empty") << "" << QByteArray() << QByteArray() << 0;
    QTest::newRow("mixed case") << "0aFf" << QByteArray() << QByteArray("0aff") << 0x09;
    QTest::newRow("odd digit dropped") << "123" << QByteArray() << QByteArray("12") << 0x12;
    QTest::newRow("carriage return ends") << "1234\r" << QByteArray() << QByteArray("1234") << 0x46;
    QTest::newRow("space ends") << "12 34" << QByteArray() << QByteArray("12") << 0x12;
    QTest::newRow("not a digit first") << "x123" << QByteArray() << QByteArray() << 0;
    QTest::newRow("not a digit second") << "1g23" << QByteArray() << QByteArray() << 0;
    QTest::newRow("sum modulo 256") << "ff02" << QByteArray() << QByteArray("ff02") << 0x01;
    // New bytes are appended after those already in the vector, and the returned sum counts only
    // the new ones: 0xee is kept and the sum is 01.
    QTest::newRow("appends") << "01" << QByteArray("ee") << QByteArray("ee01") << 0x01;
}

void TestHexImage::decodeRecord()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, bytes);
    QFETCH(int, sum);

    const QByteArray start = QByteArray::fromHex(before);
    std::vector<std::uint8_t> decoded(start.begin(), start.end());
    QCOMPARE(int(HexImage::decodeRecord(decoded, line.toStdString())), sum);
    const QByteArray expected = QByteArray::fromHex(bytes);
    QCOMPARE(decoded, std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

void TestHexImage::fixturesReadAsTheirBinaries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint32>("offset");

    // Each line of fixtures.txt is a file name and an offset. Base 0 accepts a 0x prefix, and
    // lines that do not have exactly two fields, such as the empty one after the last newline, are
    // skipped.
    const QList<QByteArray> lines = readFile(fixture("fixtures.txt")).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            QTest::newRow(fields[0].constData())
                << QString(fields[0]) << quint32(fields[1].toUInt(nullptr, 0));
    }
}

void TestHexImage::fixturesReadAsTheirBinaries()
{
    QFETCH(QString, name);
    QFETCH(quint32, offset);

    const QByteArray binary = readFile(fixture("data.bin"));
    QCOMPARE(binary.size(), 300);
    HexImage image;
    image.load(fixture(name).toStdString());

    // Every fixture must hold the 300 bytes of data.bin at its offset, and every other held byte
    // must still be the pre-fill 0xFF.
    for (int i = 0; i < binary.size(); ++i)
        QCOMPARE(image.get(offset + i), quint8(binary[i]));
    for (const auto &[start, bytes] : image.blocks) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const quint32 address = start + quint32(i);
            if (address < offset || address >= offset + binary.size())
                QCOMPARE(bytes[i], std::uint8_t(0xFF));
        }
    }
    // Only the part of the data above 0x80000 adds to the size. At offset 0x7ff00 the data ends at
    // 0x7ff00 + 300 = 0x8002c, which adds 0x2c = 44 bytes; at 0x90000 it adds all 300; below
    // 0x7fed4 it adds nothing.
    const quint32 aboveImage =
        offset + 300 > 0x80000 ? offset + 300 - std::max(offset, 0x80000u) : 0;
    QCOMPARE(image.size(), 0x80000 + aboveImage);
}

void TestHexImage::clear()
{
    HexImage image = readText(record(4, 0, "0010") + record(0, 0, "01"));
    image.fill = 0x55;
    // clear() drops every block, the pre-fill included, and resets the fill and the addressing
    // flag as well, so size() is 0.
    image.clear();
    QVERIFY(image.blocks.empty());
    QCOMPARE(image.fill, std::uint8_t(0));
    QCOMPARE(image.extendedAddressing, false);
    QCOMPARE(image.size(), 0u);
}

void TestHexImage::getAndIsSet_data()
{
    QTest::addColumn<quint32>("address");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("held");

    QTest::newRow("below the first block") << 0xfu << 0x55 << false;
    QTest::newRow("first byte") << 0x10u << 0x01 << true;
    QTest::newRow("last byte") << 0x13u << 0x04 << true;
    // Block ends are exclusive: 0x14 is one past the last byte of 10+4.
    QTest::newRow("end address") << 0x14u << 0x55 << false;
    QTest::newRow("gap") << 0x18u << 0x55 << false;
    QTest::newRow("one-byte block") << 0x20u << 0x05 << true;
    QTest::newRow("above the last block") << 0xffffffffu << 0x55 << false;
}

void TestHexImage::getAndIsSet()
{
    QFETCH(quint32, address);
    QFETCH(int, value);
    QFETCH(bool, held);

    HexImage image = imageFrom("10:01020304 20:05");
    // With the default fill of 0 an unheld address reads as 0. After the fill changes, unheld
    // addresses read as 0x55, and isSet() is not affected by the fill.
    QCOMPARE(image.get(address), std::uint8_t(held ? value : 0));
    image.fill = 0x55;
    QCOMPARE(int(image.get(address)), value);
    QCOMPARE(image.isSet(address), held);
}

void TestHexImage::editBytes_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<quint32>("address");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("bytes");

    // On "10:01020304 15:09 20:0506".
    QTest::newRow("set overwrites") << "set" << 0x12u << 0xaa << "10+4 15+1 20+2"
                                    << "10:0102aa04";
    // Setting the fill value removes the address instead of storing it, so the block 10+4 splits
    // into 10+1 and 12+2.
    QTest::newRow("set of the fill value splits the block")
        << "set" << 0x11u << 0 << "10+1 12+2 15+1 20+2"
        << "10:01000304";
    QTest::newRow("set of the fill value at the first byte")
        << "set" << 0x10u << 0 << "11+3 15+1 20+2"
        << "11:020304";
    QTest::newRow("set of the fill value where nothing is held")
        << "set" << 0x30u << 0 << "10+4 15+1 20+2"
        << "";
    // Setting one past a block's end lengthens it to 10+5. That block now touches 15+1 but is not
    // merged with it.
    QTest::newRow("set at the end lengthens the block up to the next")
        << "set" << 0x14u << 0x77 << "10+5 15+1 20+2"
        << "10:0102030477 15:09";
    // A byte set just below a block becomes a block of its own, 1f+1, and is not joined to 20+2.
    QTest::newRow("set one below a block makes a touching block")
        << "set" << 0x1fu << 0x77 << "10+4 15+1 1f+1 20+2"
        << "1f:770506";
    QTest::newRow("set below every block") << "set" << 0u << 0x77 << "0+1 10+4 15+1 20+2"
                                           << "0:77";
    QTest::newRow("unset the first byte") << "unset" << 0x10u << 0 << "11+3 15+1 20+2"
                                          << "10:00020304";
    QTest::newRow("unset the last byte") << "unset" << 0x13u << 0 << "10+3 15+1 20+2"
                                         << "10:01020300";
    QTest::newRow("unset inside") << "unset" << 0x12u << 0 << "10+2 13+1 15+1 20+2"
                                  << "10:01020004";
    // Unsetting the only byte of a block removes the block altogether.
    QTest::newRow("unset a one-byte block") << "unset" << 0x15u << 0 << "10+4 20+2"
                                            << "";
    QTest::newRow("unset where nothing is held") << "unset" << 0x14u << 0 << "10+4 15+1 20+2"
                                                 << "";
    // at() returns the held byte by reference: 0x12 holds 03, and the layout does not change.
    QTest::newRow("at a held byte") << "at" << 0x12u << 0x03 << "10+4 15+1 20+2"
                                    << "";
    // at() on an unheld address adds a byte holding the fill value, here 0. At 0x14 that lengthens
    // 10+4 to 10+5, and in a gap it makes a new block.
    QTest::newRow("at the end lengthens the block") << "at" << 0x14u << 0 << "10+5 15+1 20+2"
                                                    << "";
    QTest::newRow("at in a gap makes a block") << "at" << 0x1eu << 0 << "10+4 15+1 1e+1 20+2"
                                               << "";
    QTest::newRow("at below every block") << "at" << 0x0u << 0 << "0+1 10+4 15+1 20+2"
                                          << "";
}

void TestHexImage::editBytes()
{
    QFETCH(QString, operation);
    QFETCH(quint32, address);
    QFETCH(int, value);
    QFETCH(QString, layout);
    QFETCH(QString, bytes);

    HexImage image = imageFrom("10:01020304 15:09 20:0506");
    // For "at" the check is the value at() returns; the layout comparison below still applies to
    // all three operations.
    if (operation == "set")
        image.set(address, std::uint8_t(value));
    else if (operation == "unset")
        image.unset(address);
    else
        QCOMPARE(int(image.at(address)), value);
    QCOMPARE(::layout(image), layout);
    const QString wrong = differences(image, bytes);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TestHexImage::writeThroughAt()
{
    HexImage image = imageFrom("10:0102");
    image.fill = 0x55;
    // at() returns a reference, so assigning through it changes the held byte.
    image.at(0x11) = 0x99;
    QCOMPARE(image.get(0x11), std::uint8_t(0x99));
    std::uint8_t &added = image.at(0x12);
    // A byte created by at() starts at the fill, 0x55 here, and lengthens 10+2 to 10+3.
    QCOMPARE(added, std::uint8_t(0x55));
    added = 0x66;
    image.at(0x40) = 0x77;
    QCOMPARE(layout(image), QString("10+3 40+1"));
    QVERIFY(differences(image, "10:019966 40:77").isEmpty());
}

// The value that removes an address is the image's fill, whatever it is.
void TestHexImage::setWithOtherFill()
{
    HexImage image = imageFrom("10:010203");
    image.fill = 0x55;
    // The fill is 0x55, so setting 0x55 removes 0x11 and splits the block. Setting 0x00 at 0x20,
    // which is not the fill, adds a byte.
    image.set(0x11, 0x55);
    image.set(0x20, 0x00);
    QCOMPARE(layout(image), QString("10+1 12+1 20+1"));
    QVERIFY(differences(image, "10:015503 20:00").isEmpty());
}

void TestHexImage::topOfAddressSpace()
{
    // A block can end at 2^32, one past the last 32-bit address.
    HexImage image = imageFrom("fffffffe:0102");
    QVERIFY(image.isSet(0xffffffff));
    QCOMPARE(image.get(0xffffffff), std::uint8_t(2));
    // Both maxAddress() and maxAddressBelow() include the address they report, so they reach
    // 0xffffffff.
    QCOMPARE(image.maxAddress(), 0xffffffffu);
    QCOMPARE(image.maxAddressBelow(0xffffffff), 0xffffffffu);
    // sizeInRange() excludes its upper end and sizeBelow() excludes its argument, so only
    // 0xfffffffe is counted in each.
    QCOMPARE(image.sizeInRange(0, 0xffffffff), 1u);
    QCOMPARE(image.sizeBelow(0xffffffff), 1u);

    HexImage reached = image;
    reached.set(0xfffffffd, 9);
    // A byte set just below a block stays a separate block, at the top of the address space as
    // anywhere else.
    QCOMPARE(layout(reached), QString("fffffffd+1 fffffffe+2"));

    HexImage erased = image;
    // erase() takes its ends in either order and includes both, so 0xfffffff0 to 0xffffffff
    // removes both held bytes.
    erased.erase(0xffffffff, 0xfffffff0);
    QVERIFY(erased.blocks.empty());

    HexImage unset = image;
    unset.unset(0xffffffff);
    QCOMPARE(layout(unset), QString("fffffffe+1"));

    HexImage split = image;
    split.splitBlocks(1);
    QCOMPARE(layout(split), QString("fffffffe+1 ffffffff+1"));

    // The empty image has fill 0, so the bytes 01 and 02 are compared against 0 under the mask.
    // With 0xfc both become 0. With 0x02 the 02 at 0xffffffff differs, which shows that high is
    // included up to the last address.
    QVERIFY(HexImage::compare(image, HexImage(), 0xfc, 0xfffffff0, 0xffffffff));
    QVERIFY(!HexImage::compare(image, HexImage(), 0x02, 0xfffffff0, 0xffffffff));
}

void TestHexImage::rangeQueries_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<quint32>("a");
    QTest::addColumn<quint32>("b");
    QTest::addColumn<quint32>("result");

    // On "10+4 14+2 20+8".
    QTest::newRow("sizeBelow 0") << "sizeBelow" << 0u << 0u << 0u;
    QTest::newRow("sizeBelow the first block") << "sizeBelow" << 0x10u << 0u << 0u;
    QTest::newRow("sizeBelow inside") << "sizeBelow" << 0x12u << 0u << 2u;
    QTest::newRow("sizeBelow an end address") << "sizeBelow" << 0x14u << 0u << 4u;
    QTest::newRow("sizeBelow a gap") << "sizeBelow" << 0x1fu << 0u << 6u;
    QTest::newRow("sizeBelow the top") << "sizeBelow" << 0xffffffffu << 0u << 14u;
    // sizeInRange(a, b) counts [a, b), so 0x21 to 0x25 gives 4. When a >= b the result is 0.
    QTest::newRow("sizeInRange inside one block") << "sizeInRange" << 0x21u << 0x25u << 4u;
    QTest::newRow("sizeInRange over blocks") << "sizeInRange" << 0x12u << 0x22u << 6u;
    QTest::newRow("sizeInRange of a gap") << "sizeInRange" << 0x16u << 0x20u << 0u;
    QTest::newRow("sizeInRange empty") << "sizeInRange" << 0x21u << 0x21u << 0u;
    QTest::newRow("sizeInRange reversed") << "sizeInRange" << 0x22u << 0x12u << 0u;
    QTest::newRow("sizeInRange reversed inside one block") << "sizeInRange" << 0x25u << 0x21u << 0u;
    QTest::newRow("sizeInRange everything") << "sizeInRange" << 0u << 0xffffffffu << 14u;
    // maxAddressBelow(a) gives the highest held address not above a, or 0 when none is held. At
    // 0x1f that is 0x15, the last byte of 14+2.
    QTest::newRow("maxAddressBelow the first block") << "maxAddressBelow" << 0xfu << 0u << 0u;
    QTest::newRow("maxAddressBelow a held address") << "maxAddressBelow" << 0x12u << 0u << 0x12u;
    QTest::newRow("maxAddressBelow a gap") << "maxAddressBelow" << 0x1fu << 0u << 0x15u;
    QTest::newRow("maxAddressBelow the top") << "maxAddressBelow" << 0xffffffffu << 0u << 0x27u;
    QTest::newRow("minAddress") << "minAddress" << 0u << 0u << 0x10u;
    QTest::newRow("maxAddress") << "maxAddress" << 0u << 0u << 0x27u;
    // With no blocks both minAddress() and maxAddress() give 0.
    QTest::newRow("minAddress without blocks") << "minAddress of none" << 0u << 0u << 0u;
    QTest::newRow("maxAddress without blocks") << "maxAddress of none" << 0u << 0u << 0u;
}

void TestHexImage::rangeQueries()
{
    QFETCH(QString, query);
    QFETCH(quint32, a);
    QFETCH(quint32, b);
    QFETCH(quint32, result);

    const HexImage image = imageFrom("10:01020304 14:0506 20:0708090a0b0c0d0e");
    const HexImage none;
    // Each query name maps to a call on the fixed image, so one test function checks every query.
    const QMap<QString, std::function<quint32()>> queries = {
        {"sizeBelow", [&] { return image.sizeBelow(a); }},
        {"sizeInRange", [&] { return image.sizeInRange(a, b); }},
        {"maxAddressBelow", [&] { return image.maxAddressBelow(a); }},
        {"minAddress", [&] { return image.minAddress(); }},
        {"maxAddress", [&] { return image.maxAddress(); }},
        {"minAddress of none", [&] { return none.minAddress(); }},
        {"maxAddress of none", [&] { return none.maxAddress(); }},
    };
    QCOMPARE(queries[query](), result);
}

void TestHexImage::erase_data()
{
    QTest::addColumn<quint32>("first");
    QTest::addColumn<quint32>("second");
    QTest::addColumn<QString>("layout");

    // On "10+4 14+2 20+8 30+1".
    QTest::newRow("inside one block") << 0x11u << 0x12u << "10+1 13+1 14+2 20+8 30+1";
    QTest::newRow("larger address first") << 0x12u << 0x11u << "10+1 13+1 14+2 20+8 30+1";
    QTest::newRow("one byte") << 0x15u << 0x15u << "10+4 14+1 20+8 30+1";
    QTest::newRow("the first three blocks") << 0x10u << 0x27u << "30+1";
    QTest::newRow("from inside one block to inside another") << 0x12u << 0x22u << "10+2 23+5 30+1";
    QTest::newRow("a gap") << 0x16u << 0x1fu << "10+4 14+2 20+8 30+1";
    QTest::newRow("from a block's last byte on") << 0x27u << 0x30u << "10+4 14+2 20+7";
    QTest::newRow("everything") << 0xffffffffu << 0u << "";
}

void TestHexImage::erase()
{
    QFETCH(quint32, first);
    QFETCH(quint32, second);
    QFETCH(QString, layout);

    const QString original = "10:01020304 14:0506 20:0708090a0b0c0d0e 30:0f";
    HexImage image = imageFrom(original);
    image.erase(first, second);
    QCOMPARE(::layout(image), layout);
    // What is left keeps its bytes.
    const HexImage before = imageFrom(original);
    // compare() checks every byte the erased image still holds against the original, so what is
    // left must be unchanged.
    QVERIFY(HexImage::compare(image, before, 0xff, 0, 0xffffffff));
    // sizeInRange() leaves out its upper end; that byte is covered by the layout check.
    QCOMPARE(image.sizeInRange(std::min(first, second), std::max(first, second)), 0u);
}

void TestHexImage::splitBlocks_data()
{
    QTest::addColumn<quint32>("length");
    QTest::addColumn<QString>("layout");

    // On "10+a 20+3".
    QTest::newRow("3") << 3u << "10+3 13+3 16+3 19+1 20+3";
    QTest::newRow("5, a whole number of pieces") << 5u << "10+5 15+5 20+3";
    QTest::newRow("1") << 1u << "10+1 11+1 12+1 13+1 14+1 15+1 16+1 17+1 18+1 19+1 20+1 21+1 22+1";
    QTest::newRow("the longest block") << 10u << "10+a 20+3";
    QTest::newRow("0 changes nothing") << 0u << "10+a 20+3";
}

void TestHexImage::splitBlocks()
{
    QFETCH(quint32, length);
    QFETCH(QString, layout);

    const HexImage before = imageFrom("10:00010203040506070809 20:0a0b0c");
    HexImage image = before;
    image.splitBlocks(length);
    QCOMPARE(::layout(image), layout);
    // Comparing in both directions checks that splitting neither loses nor adds a byte.
    QVERIFY(HexImage::compare(image, before, 0xff, 0, 0xffffffff));
    QVERIFY(HexImage::compare(before, image, 0xff, 0, 0xffffffff));
}

void TestHexImage::splitAndCompactThePrefill()
{
    // Reading an empty text gives just the pre-fill.
    HexImage image = readText({});
    image.splitBlocks(255);
    // 0x80000 = 524288 = 255 * 2056 + 8, so the pre-fill splits into 2056 full pieces and one of 8
    // bytes, 2057 blocks in all.
    QCOMPARE(image.blocks.size(), std::size_t(2057));
    for (const auto &[start, bytes] : image.blocks) {
        if (start < 0x80000 - 8) {
            QCOMPARE(start % 255, 0u);
            QCOMPARE(bytes.size(), std::size_t(255));
        }
    }
    QCOMPARE(image.blocks.rbegin()->first, 0x80000u - 8);
    QCOMPARE(image.blocks.rbegin()->second.size(), std::size_t(8));
    // compact() joins the touching pieces back into the single pre-fill block.
    image.compact();
    QVERIFY(onlyPrefill(image));
}

void TestHexImage::compact()
{
    HexImage image = imageFrom("10:0102 12:030405 15:06 20:07 21:08 30:09");
    // Touching blocks merge, so 10+2, 12+3 and 15+1 become 10+6, while 30+1 stays alone because a
    // gap separates it.
    image.compact();
    QCOMPARE(layout(image), QString("10+6 20+2 30+1"));
    QVERIFY(differences(image, "10:010203040506 20:0708 30:09").isEmpty());

    HexImage none;
    none.compact();
    QVERIFY(none.blocks.empty());
}

void TestHexImage::compare_data()
{
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("fill");
    QTest::addColumn<int>("mask");
    QTest::addColumn<quint32>("low");
    QTest::addColumn<quint32>("high");
    QTest::addColumn<bool>("equal");

    // The first image is "10:01020304 20:f0".
    const QString same = "10:01020304 20:f0";
    const QString other = "10:01020704 20:f0";
    QTest::newRow("same bytes") << same << 0 << 0xff << 0u << 0xffffffffu << true;
    QTest::newRow("same bytes, other blocks")
        << "10:01 11:0203 13:04 20:f0" << 0 << 0xff << 0u << 0xffffffffu << true;
    QTest::newRow("one byte differs") << other << 0 << 0xff << 0u << 0xffffffffu << false;
    // 03 and 07 differ only in bit 0x04, which the mask 0xfb clears.
    QTest::newRow("differing bit masked off") << other << 0 << 0xfb << 0u << 0xffffffffu << true;
    QTest::newRow("mask 0") << "30:01" << 0 << 0 << 0u << 0xffffffffu << true;
    QTest::newRow("difference at high") << other << 0 << 0xff << 0u << 0x12u << false;
    QTest::newRow("difference below low") << other << 0 << 0xff << 0x13u << 0xffffffffu << true;
    QTest::newRow("difference above high") << other << 0 << 0xff << 0u << 0x11u << true;
    // When low is above high no address is compared, so the images count as equal.
    QTest::newRow("low above high") << other << 0 << 0xff << 0x13u << 0x11u << true;
    QTest::newRow("missing byte against the fill value")
        << "10:01020304" << 0 << 0xff << 0u << 0xffffffffu << false;
    QTest::newRow("missing byte equal to the fill value")
        << "10:01020304" << 0xf0 << 0xff << 0u << 0xffffffffu << true;
    // The second image lacks 0x11 and 0x12 and has fill 02. That matches 02 at 0x11, but not 03 at
    // 0x12.
    QTest::newRow("missing bytes among held ones")
        << "10:01 13:04 20:f0" << 0x02 << 0xff << 0u << 0xffffffffu << false;
    QTest::newRow("bytes only the second image holds")
        << "0:ff 10:0102030405 20:f0f1" << 0 << 0xff << 0u << 0xffffffffu << true;
}

void TestHexImage::compare()
{
    QFETCH(QString, second);
    QFETCH(int, fill);
    QFETCH(int, mask);
    QFETCH(quint32, low);
    QFETCH(quint32, high);
    QFETCH(bool, equal);

    const HexImage p = imageFrom("10:01020304 20:f0");
    HexImage q = imageFrom(second);
    q.fill = std::uint8_t(fill);
    QCOMPARE(HexImage::compare(p, q, std::uint8_t(mask), low, high), equal);
    // An image must always equal itself, whatever the mask and the range.
    QVERIFY(HexImage::compare(p, p, std::uint8_t(mask), low, high));
    QVERIFY(HexImage::compare(q, q, std::uint8_t(mask), low, high));
}

void TestHexImage::writeRecords_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("extendedAfter");

    // The record text includes each checksum, for example 03 + 01 + 00 + 00 + 01 + 02 + 03 = 0x0a,
    // giving F6 for the three-byte line.
    QTest::newRow("no blocks") << "" << false << ":00000001FF\n" << false;
    QTest::newRow("no blocks, extended addresses") << "" << true << ":020000040000FA\n:00000001FF\n"
                                                   << true;
    QTest::newRow("three bytes") << "100:010203" << false << ":03010000010203F6\n:00000001FF\n"
                                 << false;
    // A block above 0xffff switches extendedAddressing on. Type-4 records are then written,
    // starting with page 0, and the data record carries only the low 16 bits, 2340.
    QTest::newRow("block above 64 KiB")
        << "12340:abcd" << false
        << ":020000040000FA\n:020000040001F9\n:02234000ABCD23\n:00000001FF\n"
        << true;
    // A new type-4 record is written only when a block starts in another 64 KiB page. The blocks
    // at 0x20010 and 0x20020 share page 2.
    QTest::newRow("blocks in three 64 KiB pages")
        << "10:01 20010:02 20020:03 30000:04" << false
        << ":020000040000FA\n:0100100001EE\n:020000040002F8\n:0100100002ED\n:0100200003DC\n"
           ":020000040003F7\n:0100000004FB\n:00000001FF\n"
        << true;
    // Four bytes from 0xfffe are written as one record at FFFE, with no type-4 record, and
    // extendedAddressing stays false.
    QTest::newRow("record across 64 KiB")
        << "fffe:01020304" << false << ":04FFFE0001020304F5\n:00000001FF\n"
        << false;
}

void TestHexImage::writeRecords()
{
    QFETCH(QString, image);
    QFETCH(bool, extended);
    QFETCH(QString, text);
    QFETCH(bool, extendedAfter);

    HexImage hex = imageFrom(image);
    hex.extendedAddressing = extended;
    QCOMPARE(QString::fromStdString(written(hex)), text);
    // The flag afterwards tells whether write() needed extended addressing.
    QCOMPARE(hex.extendedAddressing, extendedAfter);
}

void TestHexImage::writeCutsRecordsAt255Bytes()
{
    HexImage image = imageFrom("0:" + pattern(600));
    const QStringList lines = QString::fromStdString(written(image)).split('\n');
    // 600 bytes give records of 255, 255 and 90 (0x5A) bytes at 0, 0xFF and 0x1FE, then the
    // end-of-file line. Splitting after the final newline adds an empty fifth entry.
    QCOMPARE(lines.size(), 5);
    QVERIFY(lines[0].startsWith(":FF000000"));
    QVERIFY(lines[1].startsWith(":FF00FF00"));
    QVERIFY(lines[2].startsWith(":5A01FE00"));
    QCOMPARE(lines[3], QString(":00000001FF"));
    QCOMPARE(lines[4], QString());
    // A line is a colon plus two digits per byte of the 4 header bytes, the data and the checksum.
    QCOMPARE(lines[0].size(), 1 + 2 * (4 + 255 + 1));
    QCOMPARE(lines[2].size(), 1 + 2 * (4 + 90 + 1));
}

void TestHexImage::writeToFailedStream()
{
    HexImage image = imageFrom("12340:01");
    std::ostringstream out;
    out.setstate(std::ios::failbit);
    image.write(out);
    // When the stream has already failed, write() puts nothing into it.
    QCOMPARE(out.str(), std::string());
}

void TestHexImage::writeToFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("image.hex");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1000, 'x'));
    }
    HexImage image = imageFrom("100:010203");
    image.write(path.toStdString());
    // The 1000 bytes already in the file are replaced entirely, with none left after the shorter
    // output.
    QCOMPARE(readFile(path), QByteArray(":03010000010203F6\n:00000001FF\n"));

    // A folder cannot be opened as a file: nothing happens.
    image.write(dir.path().toStdString());
    QVERIFY(QFileInfo(dir.path()).isDir());
}

void TestHexImage::writeAndReadBack()
{
    HexImage image =
        imageFrom("10:" + pattern(600) + " fff0:" + pattern(40) + " 7ff00:" + pattern(700) +
                  " 90000:01 90001:02 123456:" + pattern(300) + " ffffff00:" + pattern(256));
    std::stringstream text;
    image.write(text);
    HexImage back;
    back.read(text);
    // Everything below 512 KiB that the image does not hold stays as pre-filled.
    QCOMPARE(back.size(), 0x80000 + image.sizeInRange(0x80000, 0xffffffff) + 1);
    QVERIFY(HexImage::compare(image, back, 0xff, 0, 0xffffffff));
    back.fill = 0xff;
    // The copy that was read back holds 0xFF pre-fill where the image holds nothing. Against the
    // image's fill of 0 those bytes differ, until the image's fill is also 0xff.
    QVERIFY(HexImage::compare(back, image, 0xff, 0, 0xffffffff) == false);
    image.fill = 0xff;
    QVERIFY(HexImage::compare(back, image, 0xff, 0, 0xffffffff));
}

void TestHexImage::writtenFilesReadByOtherTools_data()
{
    QTest::addColumn<QString>("image");

    QTest::newRow("below 64 KiB") << QString("100:" + pattern(600) + " 2000:010203");
    QTest::newRow("across 64 KiB pages")
        << QString("fff0:" + pattern(600) + " 12340:" + pattern(20) + " 7fff0:" + pattern(40) +
                   " 80028:" + pattern(9));
    QTest::newRow("top of the address space") << QString("ffffff00:" + pattern(256));
}

void TestHexImage::writtenFilesReadByOtherTools()
{
    QFETCH(QString, image);

    HexImage hex = imageFrom(image);
    QTemporaryDir dir;
    const QString hexPath = dir.filePath("image.hex");
    hex.write(hexPath.toStdString());

    // Both tools give the bytes from the lowest held address on, gaps as 0.
    const QString objcopyPath = dir.filePath("objcopy.bin");
    const QString srecPath = dir.filePath("srec_cat.bin");
    QString failure = run("objcopy", {"-I", "ihex", "-O", "binary", hexPath, objcopyPath});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure =
        run("srec_cat", {hexPath, "-intel", "-offset",
                         QString("-0x%1").arg(hex.minAddress(), 0, 16), "-o", srecPath, "-binary"});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    QByteArray expected;
    // The counter is 64 bits wide because maxAddress() can be 0xffffffff, where a 32-bit counter
    // would wrap to 0 and never end the loop. Gaps come from get() with the fill of 0.
    for (quint64 a = hex.minAddress(); a <= hex.maxAddress(); ++a)
        expected.append(char(hex.get(quint32(a))));
    QCOMPARE(readFile(objcopyPath), expected);
    QCOMPARE(readFile(srecPath), expected);
}

// No application object is created for these tests.
QTEST_APPLESS_MAIN(TestHexImage)
#include "test_heximage.moc"
