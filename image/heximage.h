#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

// A memory image as runs of bytes by start address, read from and written as Intel HEX.
// Blocks never overlap, hold at least one byte each and may touch; only compact() merges them.
class HexImage
{
public:
    using Block = std::vector<std::uint8_t>;

    HexImage();

    void clear();

    // Reading never reports an error: it stops at the first line it cannot use and keeps
    // addresses 0 to 0x7FFFF (pre-filled with 0xFF) plus every byte read so far.
    void load(const std::string &path);
    void read(std::istream &in);
    // Appends the bytes of the hex digit pairs at the start of the line; returns their sum.
    static std::uint8_t decodeRecord(std::vector<std::uint8_t> &bytes, const std::string &line);

    std::uint32_t size() const;

    std::uint8_t get(std::uint32_t address) const;
    // Makes the address held (with the fill value) when no block holds it.
    std::uint8_t &at(std::uint32_t address);
    void set(std::uint32_t address, std::uint8_t value);
    void unset(std::uint32_t address);
    bool isSet(std::uint32_t address) const;

    std::uint32_t sizeBelow(std::uint32_t address) const;
    std::uint32_t sizeInRange(std::uint32_t low, std::uint32_t high) const;
    std::uint32_t maxAddressBelow(std::uint32_t address) const;
    std::uint32_t minAddress() const;
    std::uint32_t maxAddress() const;

    void compact();
    // Removes the held addresses from the smaller to the larger address, both included.
    void erase(std::uint32_t first, std::uint32_t second);
    void splitBlocks(std::uint32_t maxLength);

    // True when every byte p holds from low to high (both included) equals q.get() in the
    // bits of mask.
    static bool compare(const HexImage &p, const HexImage &q, std::uint8_t mask, std::uint32_t low,
                        std::uint32_t high);

    void write(std::ostream &out);
    void write(const std::string &path);

    std::uint8_t fill;
    bool extendedAddressing;
    std::map<std::uint32_t, Block> blocks;

private:
    using BlockIterator = std::map<std::uint32_t, Block>::iterator;
    using ConstBlockIterator = std::map<std::uint32_t, Block>::const_iterator;

    // The block with the greatest start not above the address, or end() when there is none.
    BlockIterator blockAtOrBelow(std::uint32_t address);
    ConstBlockIterator blockAtOrBelow(std::uint32_t address) const;
    // The first block that ends above the address.
    BlockIterator firstBlockEndingAbove(std::uint32_t address);
    ConstBlockIterator firstBlockEndingAbove(std::uint32_t address) const;

    void writeBytes(std::uint32_t address, const std::uint8_t *data, std::size_t count);
};
