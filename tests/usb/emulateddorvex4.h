#pragma once

// The dorVEX4 behind the emulated FT232R: it cuts what the host sends into the
// 16-byte commands (MI, MC, MD followed by the image) and keeps its 512 KiB of
// RAM. Reply bytes wait in its queue until the host reads them; a reply can be
// set up to be queued after every identify command and after every whole image.
// Not thread-safe: the chip that owns it guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class EmulatedDorvex4
{
public:
    static constexpr std::size_t ramSize = 512 * 1024;

    EmulatedDorvex4();

    void receive(const std::uint8_t *data, std::size_t size);

    void setReplyAfterIdentify(const std::vector<std::uint8_t> &bytes);
    void setReplyAfterImage(const std::vector<std::uint8_t> &bytes);
    // Moves up to `size` queued reply bytes out.
    std::vector<std::uint8_t> takeReply(std::size_t size);
    std::size_t queuedReplyBytes() const { return replies.size(); }

    // Every 16-byte command in the order it came, well-formed or not.
    const std::vector<std::string> &commands() const { return received; }
    int identifyCount() const { return identifies; }
    const std::string &lastConfiguration() const { return configuration; }
    const std::vector<std::uint8_t> &ram() const { return memory; }
    // Image bytes behind the last MD (bytes past the RAM are counted, not stored).
    std::size_t imageBytesReceived() const { return imageReceived; }

private:
    void interpret(const std::string &command);
    void queue(const std::vector<std::uint8_t> &bytes);

    std::vector<std::uint8_t> memory;
    std::vector<std::string> received;
    std::string pending;
    std::string configuration;
    int identifies = 0;
    std::size_t imageExpected = 0;
    std::size_t imageReceived = 0;
    std::deque<std::uint8_t> replies;
    std::vector<std::uint8_t> identifyReply;
    std::vector<std::uint8_t> imageReply;
};
