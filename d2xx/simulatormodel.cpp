/*
 * Splits the host's byte stream between image data and 16-byte commands, and keeps the state that
 * tests read back. receive routes each byte by comparing imageReceived with imageExpected: while
 * an image is due, bytes go to RAM; otherwise they gather in pendingCommand until sixteen are
 * there. interpret then acts on the whole command. It only changes state and appends replies. An
 * MD it accepts switches receive into image mode for the bytes that follow, in the same call or in
 * later ones.
 */
#include "d2xx/simulatormodel.h"

#include <algorithm>

namespace emulated {
namespace {

constexpr std::size_t commandSize = 16;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool allOf(const std::string &s, std::size_t from, std::size_t to, char c)
{
    for (std::size_t i = from; i < to; ++i) {
        if (s[i] != c) {
            return false;
        }
    }
    return true;
}

} // namespace

SimulatorModel::SimulatorModel() : memory(ramSize, 0xFF)
{}

void SimulatorModel::receive(const std::uint8_t *data, std::size_t size,
                             std::deque<std::uint8_t> &replies)
{
    std::size_t i = 0;
    while (i < size) {
        if (imageReceived < imageExpected) {
            // Example: after MD0600, 614400 bytes are due; the first 524288 land in RAM and the
            // remaining 90112 only advance imageReceived.
            const std::size_t take = std::min(size - i, imageExpected - imageReceived);
            if (imageReceived < memory.size()) {
                const std::size_t store = std::min(take, memory.size() - imageReceived);
                std::copy(data + i, data + i + store,
                          memory.begin() + static_cast<std::ptrdiff_t>(imageReceived));
            }
            imageReceived += take;
            i += take;
            // The image reply is queued once, on the byte that completes the image; MD0000 expects
            // nothing, so it queues no reply at all.
            if (imageReceived == imageExpected) {
                replies.insert(replies.end(), imageReply.begin(), imageReply.end());
            }
            continue;
        }
        // A command can arrive split over several calls; pendingCommand keeps its first bytes
        // until the rest comes.
        const std::size_t take = std::min(size - i, commandSize - pendingCommand.size());
        pendingCommand.append(reinterpret_cast<const char *>(data + i), take);
        i += take;
        if (pendingCommand.size() == commandSize) {
            interpret(pendingCommand, replies);
            pendingCommand.clear();
        }
    }
}

void SimulatorModel::interpret(const std::string &c, std::deque<std::uint8_t> &replies)
{
    // A command whose last two bytes are not CR LF is dropped whole, and the next sixteen bytes
    // are read as a new command.
    if (c[14] != '\r' || c[15] != '\n') {
        return;
    }
    if (c[0] == 'M' && c[1] == 'I' && allOf(c, 2, 14, '0')) {
        ++identifies;
        replies.insert(replies.end(), identifyReply.begin(), identifyReply.end());
    } else if (c[0] == 'M' && c[1] == 'C' && c[2] >= '0' && c[2] <= '6' &&
               (c[3] == '0' || c[3] == 'P' || c[3] == 'N') && isDigit(c[4]) && isDigit(c[5]) &&
               isDigit(c[6]) && (c[7] == 'E' || c[7] == 'D') && (c[8] == 'S' || c[8] == 'N') &&
               allOf(c, 9, 14, '0')) {
        configuration = c;
    } else if (c[0] == 'M' && c[1] == 'D' && isDigit(c[2]) && isDigit(c[3]) && isDigit(c[4]) &&
               isDigit(c[5]) && allOf(c, 6, 14, '0')) {
        // The four digits count KiB: "0600" gives 600 * 1024 = 614400 bytes.
        imageExpected = static_cast<std::size_t>(std::stoi(c.substr(2, 4))) * 1024;
        imageReceived = 0;
    }
    // Anything else is malformed and ignored; parsing goes on behind it.
}

void SimulatorModel::setReplyAfterIdentify(const std::vector<std::uint8_t> &bytes)
{
    identifyReply = bytes;
}

void SimulatorModel::setReplyAfterImage(const std::vector<std::uint8_t> &bytes)
{
    imageReply = bytes;
}

} // namespace emulated
