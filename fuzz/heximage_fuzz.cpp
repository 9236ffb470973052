// Feeds arbitrary text to HexImage::read, then checks the image's invariants and that what
// write() makes of it reads back to the same bytes.
#include "image/heximage.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void checkBlocks(const HexImage &image)
{
    require(!image.blocks.empty() && image.blocks.begin()->first == 0 &&
                image.blocks.begin()->second.size() >= 0x80000,
            "pre-filled block at 0");
    std::uint64_t previousEnd = 0;
    for (const auto &[start, bytes] : image.blocks) {
        require(!bytes.empty(), "block without bytes");
        require(start >= previousEnd, "overlapping blocks");
        previousEnd = std::uint64_t(start) + bytes.size();
        require(previousEnd <= std::uint64_t(1) << 32, "block past the address space");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    HexImage image;
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    image.read(in);
    checkBlocks(image);

    // Above the pre-filled 512 KiB, what write() makes of the image reads back the same. (Writing
    // the pre-filled block too would slow the fuzzing down many times over.)
    image.erase(0, 0x7FFFF);
    std::stringstream text;
    image.write(text);
    HexImage back;
    back.read(text);
    checkBlocks(back);
    require(back.size() == 0x80000 + image.size(), "written image reads back to another size");
    require(HexImage::compare(image, back, 0xFF, 0, 0xFFFFFFFF), "written image reads back");
    return 0;
}
