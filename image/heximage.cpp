/*
 * Keeps a sparse byte image as a map from start address to a vector of bytes, and reads and writes
 * it as Intel HEX. Lookups find either the block at or below an address or the first block ending
 * above it; both rely on blocks not overlapping. Addresses held by no block read as fill. read
 * first pre-fills the 512 KiB at address 0 with 0xFF and then lays the records over it. write
 * emits the blocks in address order, adding extended linear address records where needed. Blocks
 * that merely touch stay apart until compact joins them.
 */
#include "image/heximage.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <istream>
#include <iterator>
#include <ostream>

namespace {

constexpr std::uint32_t romSize = 0x80000;
constexpr std::uint64_t addressSpaceEnd = std::uint64_t(1) << 32;

// A block may end at 2^32, so its end needs more than 32 bits.
template <typename Entry> std::uint64_t blockEnd(const Entry &block)
{
    return std::uint64_t(block.first) + block.second.size();
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

template <typename Map> auto atOrBelow(Map &blocks, std::uint32_t address)
{
    // Gives the block with the greatest start not above address, which may end before it: with
    // blocks at 0x100 and 0x200, address 0x1FF gives the block at 0x100. Gives end when every
    // block starts above address.
    auto it = blocks.upper_bound(address);
    return it == blocks.begin() ? blocks.end() : std::prev(it);
}

template <typename Map> auto endingAbove(Map &blocks, std::uint32_t address)
{
    // HEX files mostly ascend: try the last block before searching the tree.
    if (!blocks.empty() && blocks.rbegin()->first <= address) {
        const auto last = std::prev(blocks.end());
        return blockEnd(*last) > address ? last : blocks.end();
    }
    // Otherwise the first block starting above address is the answer, unless the block before it
    // still covers address; either way the result is the block holding address or the next one
    // after it.
    auto it = blocks.upper_bound(address);
    if (it != blocks.begin() && blockEnd(*std::prev(it)) > address)
        --it;
    return it;
}

void writeRecord(std::ostream &out, std::uint16_t offset, std::uint8_t type,
                 const std::uint8_t *data, std::size_t count)
{
    // The checksum is the two's complement of the byte sum of count, both offset bytes, type and
    // data, so a record's bytes add to zero: the end record sums to 1 and gets FF.
    std::uint8_t sum = std::uint8_t(count + (offset >> 8) + offset + type);
    out << ':' << std::setw(2) << count << std::setw(4) << offset << std::setw(2) << unsigned(type);
    for (std::size_t i = 0; i < count; ++i) {
        out << std::setw(2) << unsigned(data[i]);
        sum += data[i];
    }
    out << std::setw(2) << unsigned(std::uint8_t(-sum)) << std::endl;
}

void writeLinearAddress(std::ostream &out, std::uint16_t upper)
{
    const std::uint8_t data[2] = {std::uint8_t(upper >> 8), std::uint8_t(upper)};
    writeRecord(out, 0, 0x04, data, 2);
}

} // namespace

HexImage::HexImage() : fill(0), extendedAddressing(false)
{}

void HexImage::clear()
{
    blocks.clear();
    fill = 0;
    extendedAddressing = false;
}

// A path that cannot be opened yields no record, so only the pre-fill happens.
void HexImage::load(const std::string &path)
{
    std::ifstream in(path);
    read(in);
}

void HexImage::read(std::istream &in)
{
    // A longer block at 0 loses its tail; other blocks lose what overlaps the pre-fill.
    if (auto first = blocks.find(0); first != blocks.end() && first->second.size() > romSize)
        first->second.resize(romSize);
    erase(0, romSize - 1);
    blocks.emplace(0, Block(romSize, 0xFF));

    std::uint32_t base = 0;
    std::string line;
    Block record;
    // Each record must start at a line's first character; any other byte, or the end of input,
    // stops the reading with what was stored so far.
    while (in.get() == ':') {
        std::getline(in, line);
        // A carriage return belongs to the line end only before a line feed; eof means none came.
        if (!in.eof() && !line.empty() && line.back() == '\r')
            line.pop_back();
        // Ten hex digits or fewer carry no data, so such a line ends the reading; the end-of-file
        // record 00000001FF is one of them.
        if (line.size() <= 10)
            return;
        record.clear();
        // A valid record, checksum included, sums to zero; any other sum stops the reading.
        if (decodeRecord(record, line) != 0)
            return;
        // Short records end the reading like a checksum error; the last byte is the checksum.
        if (record.size() < 4)
            return;
        // dataBytes leaves out the four header bytes and the checksum; bytes past length count in
        // the sum but are not stored.
        const std::size_t dataBytes = record.size() > 4 ? record.size() - 5 : 0;
        const std::uint8_t length = record[0];
        const std::uint16_t address = std::uint16_t(record[1] << 8 | record[2]);
        const std::uint8_t type = record[3];
        switch (type) {
        case 0x00:
            if (length > dataBytes)
                return;
            writeBytes(base + address, record.data() + 4, length);
            break;
        case 0x02:
            if (dataBytes < 2)
                return;
            base = std::uint32_t(record[4] << 8 | record[5]) << 4;
            extendedAddressing = true;
            break;
        case 0x04:
            if (length != 2 || address != 0)
                break;
            if (dataBytes < 2)
                return;
            base = std::uint32_t(record[4] << 8 | record[5]) << 16;
            extendedAddressing = true;
            break;
        default:
            break;
        }
    }
}

std::uint8_t HexImage::decodeRecord(std::vector<std::uint8_t> &bytes, const std::string &line)
{
    std::uint8_t sum = 0;
    // Takes hex digit pairs from the start of the line, stopping at the first pair with a non-hex
    // digit or at an odd last character.
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
        const int high = hexDigit(line[i]);
        const int low = hexDigit(line[i + 1]);
        if (high < 0 || low < 0)
            break;
        const auto byte = std::uint8_t(high << 4 | low);
        bytes.push_back(byte);
        sum += byte;
    }
    return sum;
}

void HexImage::writeBytes(std::uint32_t address, const std::uint8_t *data, std::size_t count)
{
    // Bytes past 0xFFFFFFFF are dropped rather than wrapped over address 0.
    const std::uint64_t end =
        std::min<std::uint64_t>(address + std::uint64_t(count), addressSpaceEnd);
    // Walks from the first block ending above address. Gaps before and between existing blocks
    // become new blocks, bytes inside existing blocks are overwritten, and no existing block
    // grows.
    std::uint64_t a = address;
    auto it = firstBlockEndingAbove(address);
    while (a < end) {
        // Example: with one block covering 0x10 to 0x1F, writing 0x20 bytes at 0x08 adds a block
        // of 8 at 0x08, overwrites the 16 bytes at 0x10 and adds a block of 8 at 0x20.
        if (it == blocks.end() || it->first >= end) {
            blocks.emplace_hint(it, std::uint32_t(a), Block(data, data + (end - a)));
            return;
        }
        if (it->first > a) {
            const std::size_t gap = it->first - a;
            blocks.emplace_hint(it, std::uint32_t(a), Block(data, data + gap));
            data += gap;
            a = it->first;
        }
        const std::size_t n = std::min(end, blockEnd(*it)) - a;
        std::copy(data, data + n, it->second.begin() + (a - it->first));
        data += n;
        a += n;
        ++it;
    }
}

std::uint32_t HexImage::size() const
{
    std::uint32_t total = 0;
    for (const auto &block : blocks)
        total += std::uint32_t(block.second.size());
    return total;
}

HexImage::BlockIterator HexImage::blockAtOrBelow(std::uint32_t address)
{
    return atOrBelow(blocks, address);
}

HexImage::ConstBlockIterator HexImage::blockAtOrBelow(std::uint32_t address) const
{
    return atOrBelow(blocks, address);
}

HexImage::BlockIterator HexImage::firstBlockEndingAbove(std::uint32_t address)
{
    return endingAbove(blocks, address);
}

HexImage::ConstBlockIterator HexImage::firstBlockEndingAbove(std::uint32_t address) const
{
    return endingAbove(blocks, address);
}

std::uint8_t HexImage::get(std::uint32_t address) const
{
    const auto it = blockAtOrBelow(address);
    if (it != blocks.end() && address < blockEnd(*it))
        return it->second[address - it->first];
    return fill;
}

std::uint8_t &HexImage::at(std::uint32_t address)
{
    // Returns a reference to the byte, storing it first when it is not held. An address one past a
    // block's end grows that block by a fill byte; any other such address gets a one-byte block of
    // its own. Growing a block may move its bytes, so references taken into it earlier can go
    // stale.
    const auto it = blockAtOrBelow(address);
    if (it != blocks.end()) {
        if (address < blockEnd(*it))
            return it->second[address - it->first];
        if (address == blockEnd(*it)) {
            it->second.push_back(fill);
            return it->second.back();
        }
    }
    const auto hint = it == blocks.end() ? blocks.begin() : std::next(it);
    return blocks.emplace_hint(hint, address, Block{fill})->second.front();
}

void HexImage::set(std::uint32_t address, std::uint8_t value)
{
    // Storing the fill value removes the byte instead, and get then reads it back as fill.
    if (value == fill)
        unset(address);
    else
        at(address) = value;
}

void HexImage::unset(std::uint32_t address)
{
    const auto it = blockAtOrBelow(address);
    if (it == blocks.end() || address >= blockEnd(*it))
        return;
    Block &bytes = it->second;
    const std::size_t offset = address - it->first;
    // Splits the block around the byte, copying the part after it into a block at address + 1
    // before the head is cut. Example: unsetting 0x101 in 4 bytes at 0x100 leaves one byte at
    // 0x100 and two at 0x102.
    if (offset + 1 < bytes.size())
        blocks.emplace_hint(std::next(it), address + 1,
                            Block(bytes.begin() + offset + 1, bytes.end()));
    if (offset == 0)
        blocks.erase(it);
    else
        bytes.resize(offset);
}

bool HexImage::isSet(std::uint32_t address) const
{
    const auto it = blockAtOrBelow(address);
    return it != blocks.end() && address < blockEnd(*it);
}

std::uint32_t HexImage::sizeBelow(std::uint32_t address) const
{
    return sizeInRange(0, address);
}

std::uint32_t HexImage::sizeInRange(std::uint32_t low, std::uint32_t high) const
{
    std::uint32_t count = 0;
    for (auto it = firstBlockEndingAbove(low); low < high && it != blocks.end() && it->first < high;
         ++it) {
        const std::uint64_t from = std::max<std::uint64_t>(it->first, low);
        const std::uint64_t to = std::min<std::uint64_t>(blockEnd(*it), high);
        count += std::uint32_t(to - from);
    }
    return count;
}

std::uint32_t HexImage::maxAddressBelow(std::uint32_t address) const
{
    const auto it = blockAtOrBelow(address);
    if (it == blocks.end())
        return 0;
    // Gives the highest held address, not above address, within the nearest block at or below it:
    // a block covering 0x100 to 0x10F gives 0x10F for address 0x200. With no such block the result
    // is 0.
    return std::uint32_t(std::min<std::uint64_t>(address, blockEnd(*it) - 1));
}

std::uint32_t HexImage::minAddress() const
{
    return blocks.empty() ? 0 : blocks.begin()->first;
}

std::uint32_t HexImage::maxAddress() const
{
    return blocks.empty() ? 0 : std::uint32_t(blockEnd(*blocks.rbegin()) - 1);
}

void HexImage::compact()
{
    if (blocks.empty())
        return;
    auto current = blocks.begin();
    for (auto next = std::next(current); next != blocks.end();) {
        if (next->first == blockEnd(*current)) {
            current->second.insert(current->second.end(), next->second.begin(), next->second.end());
            next = blocks.erase(next);
        } else {
            current = next++;
        }
    }
}

void HexImage::erase(std::uint32_t first, std::uint32_t second)
{
    // The range is inclusive, and its ends may come in either order.
    const std::uint32_t low = std::min(first, second);
    const std::uint32_t high = std::max(first, second);
    const std::uint64_t rangeEnd = std::uint64_t(high) + 1;
    auto it = firstBlockEndingAbove(low);
    while (it != blocks.end() && it->first <= high) {
        Block &bytes = it->second;
        const std::uint64_t end = blockEnd(*it);
        // A block reaching past the range keeps its tail as a new block at high + 1, copied before
        // the block is cut or erased below.
        if (end > rangeEnd)
            blocks.emplace_hint(std::next(it), std::uint32_t(rangeEnd),
                                Block(bytes.end() - (end - rangeEnd), bytes.end()));
        if (it->first < low) {
            // Example: erasing 0x10 to 0x1F from a block covering 0 to 0xFF leaves 16 bytes at 0
            // and 224 bytes at 0x20.
            bytes.resize(low - it->first);
            ++it;
        } else {
            it = blocks.erase(it);
        }
        if (end >= rangeEnd)
            return;
    }
}

void HexImage::splitBlocks(std::uint32_t maxLength)
{
    if (maxLength == 0)
        return;
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        Block &bytes = it->second;
        if (bytes.size() <= maxLength)
            continue;
        // Cut all pieces off the one block: cutting the rest again and again would copy it
        // over and over.
        auto hint = std::next(it);
        // Example: 600 bytes with maxLength 256 give pieces of 256 at offset 256 and 88 at offset
        // 512, and the head keeps 256.
        for (std::size_t offset = maxLength; offset < bytes.size(); offset += maxLength) {
            const auto pieceEnd =
                bytes.begin() + std::min<std::size_t>(offset + maxLength, bytes.size());
            blocks.emplace_hint(hint, std::uint32_t(it->first + offset),
                                Block(bytes.begin() + offset, pieceEnd));
        }
        bytes.resize(maxLength);
        // it moves to the last new piece, so the outer loop goes on with the block after it and
        // does not revisit the pieces.
        it = std::prev(hint);
    }
}

bool HexImage::compare(const HexImage &p, const HexImage &q, std::uint8_t mask, std::uint32_t low,
                       std::uint32_t high)
{
    if (low > high)
        return true;
    const std::uint64_t rangeEnd = std::uint64_t(high) + 1;
    // Walks q's blocks alongside p's, so that no byte needs a lookup of its own.
    auto qit = q.firstBlockEndingAbove(low);
    // Only addresses p holds are checked, each against q's byte, or against q's fill where q holds
    // none. Addresses that only q holds are not compared, so swapping p and q can change the
    // result.
    for (auto pit = p.firstBlockEndingAbove(low); pit != p.blocks.end() && pit->first <= high;
         ++pit) {
        std::uint64_t a = std::max<std::uint64_t>(pit->first, low);
        const std::uint64_t end = std::min(blockEnd(*pit), rangeEnd);
        while (a < end) {
            while (qit != q.blocks.end() && blockEnd(*qit) <= a)
                ++qit;
            const bool held = qit != q.blocks.end() && qit->first <= a;
            // runEnd ends the stretch where q's state stays the same: inside q's block until its
            // end, or in a gap until q's next block starts.
            const std::uint64_t runEnd =
                held ? std::min(end, blockEnd(*qit))
                     : std::min<std::uint64_t>(end, qit == q.blocks.end() ? end : qit->first);
            for (; a < runEnd; ++a) {
                const std::uint8_t b = pit->second[a - pit->first];
                const std::uint8_t other = held ? qit->second[a - qit->first] : q.fill;
                if ((b ^ other) & mask)
                    return false;
            }
        }
    }
    return true;
}

void HexImage::write(std::ostream &out)
{
    if (out.fail())
        return;
    out << std::hex << std::uppercase << std::setfill('0');
    // A last block starting above 0xFFFF, or extended records seen while reading, makes the output
    // open with a type 04 record of 0.
    if (!blocks.empty() && blocks.rbegin()->first > 0xFFFF)
        extendedAddressing = true;
    if (extendedAddressing)
        writeLinearAddress(out, 0);
    std::uint32_t upper = 0;
    for (const auto &[start, bytes] : blocks) {
        for (std::size_t offset = 0; offset < bytes.size(); offset += 255) {
            const std::uint32_t r = std::uint32_t(start + offset);
            // A type 04 record is written whenever a record starts in another 64 KiB page: a block
            // at 0x1FFF0 first emits page 0001, then a record at offset FFF0.
            if (r > 0xFFFF && r >> 16 != upper) {
                upper = r >> 16;
                writeLinearAddress(out, std::uint16_t(upper));
            }
            writeRecord(out, std::uint16_t(r), 0x00, bytes.data() + offset,
                        std::min<std::size_t>(255, bytes.size() - offset));
        }
    }
    out << ":00000001FF\n";
}

void HexImage::write(const std::string &path)
{
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (out)
        write(out);
}
