/*
 * Emulates the device side of a protocol made of fixed 16-byte commands. receive groups incoming
 * bytes into commands until a memory-size command announces an image, and then sends the following
 * bytes into RAM instead. interpret logs every command but acts on only three forms. Replies are
 * appended to one queue that takeReply drains from the front. The identify and image replies are
 * copied when they are queued, so changing them affects only later replies.
 */
#include "tests/usb/emulateddorvex4.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::size_t commandSize = 16;

// Only ever called on complete 16-byte commands, so indexes 14 and 15 are the last two bytes.
bool endsInCrLf(const std::string &command)
{
    return command[14] == '\r' && command[15] == '\n';
}

// Accepts "MD", then four decimal digits, then eight '0' characters, then CR LF, which together
// fill all 16 bytes.
bool isMemorySize(const std::string &command)
{
    if (command.compare(0, 2, "MD") != 0 || !endsInCrLf(command)) {
        return false;
    }
    for (std::size_t i = 2; i < 6; ++i) {
        if (std::isdigit(static_cast<unsigned char>(command[i])) == 0) {
            return false;
        }
    }
    return command.compare(6, 8, "00000000") == 0;
}

} // namespace

// Blank RAM reads 0xFF in every byte until an image overwrites it.
EmulatedDorvex4::EmulatedDorvex4() : memory(ramSize, 0xFF)
{}

void EmulatedDorvex4::receive(const std::uint8_t *data, std::size_t size)
{
    std::size_t i = 0;
    while (i < size) {
        // Image mode takes priority over command parsing until the announced byte count is met,
        // even in the middle of a chunk.
        if (imageReceived < imageExpected) {
            const std::size_t take = std::min(size - i, imageExpected - imageReceived);
            // Bytes past the RAM are counted but not stored: after MD0600, 614400 bytes are
            // expected, and the last 90112 of them are dropped.
            if (imageReceived < memory.size()) {
                const std::size_t store = std::min(take, memory.size() - imageReceived);
                std::copy(data + i, data + i + store,
                          memory.begin() + static_cast<std::ptrdiff_t>(imageReceived));
            }
            imageReceived += take;
            i += take;
            // Reached only once per image, so each whole image queues its reply exactly once.
            if (imageReceived == imageExpected) {
                queue(imageReply);
            }
            continue;
        }
        // Fills the partial command only up to 16 bytes, so one chunk can complete several
        // commands in turn.
        const std::size_t take = std::min(size - i, commandSize - pending.size());
        pending.append(reinterpret_cast<const char *>(data + i), take);
        i += take;
        if (pending.size() == commandSize) {
            interpret(pending);
            pending.clear();
        }
    }
}

void EmulatedDorvex4::interpret(const std::string &command)
{
    received.push_back(command);
    if (command == "MI000000000000\r\n") {
        ++identifies;
        queue(identifyReply);
    } else if (command.compare(0, 2, "MC") == 0 && endsInCrLf(command)) {
        configuration = command;
    } else if (isMemorySize(command)) {
        // MD0512 expects 512 × 1024 = 524288 bytes, exactly ramSize. MD0000 expects none, so it
        // never queues an image reply.
        imageExpected = static_cast<std::size_t>(std::stoi(command.substr(2, 4))) * 1024;
        imageReceived = 0;
    }
}

void EmulatedDorvex4::queue(const std::vector<std::uint8_t> &bytes)
{
    replies.insert(replies.end(), bytes.begin(), bytes.end());
}

void EmulatedDorvex4::setReplyAfterIdentify(const std::vector<std::uint8_t> &bytes)
{
    identifyReply = bytes;
}

void EmulatedDorvex4::setReplyAfterImage(const std::vector<std::uint8_t> &bytes)
{
    imageReply = bytes;
}

std::vector<std::uint8_t> EmulatedDorvex4::takeReply(std::size_t size)
{
    // A request larger than the queue returns only what is queued, and an empty queue returns an
    // empty vector.
    const std::size_t n = std::min(size, replies.size());
    std::vector<std::uint8_t> bytes(replies.begin(),
                                    replies.begin() + static_cast<std::ptrdiff_t>(n));
    replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(n));
    return bytes;
}
