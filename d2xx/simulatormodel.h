#pragma once

// The dorVEX4 behind an emulated FTDI chip, shared by the emulated D2XX bus and
// the USB-level emulation of the tests. The byte stream the host sends is cut
// into 16-byte commands: MI counts and queues the reply set for it, a
// well-formed MC (type '0'-'6', reset '0'/'P'/'N', three digits, 'E'/'D',
// 'S'/'N', "00000\r\n") becomes the last configuration, MD<4 digits> makes the
// next KiB*1024 bytes image data landing in RAM from address 0 (bytes past
// 512 KiB are counted but not stored), after which the reply set for an image
// is queued; anything else is ignored. Not thread-safe: its owner guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace emulated {

class SimulatorModel
{
public:
    static constexpr std::size_t ramSize = 512 * 1024;

    SimulatorModel();

    // Takes bytes as they arrive; its answers go to the back of `replies`.
    void receive(const std::uint8_t *data, std::size_t size, std::deque<std::uint8_t> &replies);

    void setReplyAfterIdentify(const std::vector<std::uint8_t> &bytes);
    void setReplyAfterImage(const std::vector<std::uint8_t> &bytes);

    const std::string &lastConfiguration() const { return configuration; } // empty if none
    int identifyCount() const { return identifies; }
    const std::vector<std::uint8_t> &ram() const { return memory; }  // 0xFF at start
    std::size_t imageBytesReceived() const { return imageReceived; } // behind the last MD

private:
    void interpret(const std::string &command, std::deque<std::uint8_t> &replies);

    std::vector<std::uint8_t> memory;
    std::string pendingCommand; // bytes of a command not yet complete
    std::string configuration;
    int identifies = 0;
    std::size_t imageExpected = 0; // bytes announced by the last MD
    std::size_t imageReceived = 0; // bytes that arrived behind it
    std::vector<std::uint8_t> identifyReply;
    std::vector<std::uint8_t> imageReply;
};

} // namespace emulated
