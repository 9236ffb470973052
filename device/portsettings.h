#pragma once

#include <cstdint>

// Serial line settings applied when the simulator is opened: 460800 baud, 8N1.
class PortSettings
{
public:
    PortSettings();

    std::int32_t baudRate() const { return baudRateValue; }
    std::uint8_t stopBits() const { return stopBitsValue; }
    std::uint8_t wordLength() const { return wordLengthValue; }
    std::uint8_t parity() const { return parityValue; }

    void setBaudRate(std::int32_t value) { baudRateValue = value; }
    void setStopBits(std::uint8_t value) { stopBitsValue = value; }
    void setWordLength(std::uint8_t value) { wordLengthValue = value; }
    void setParity(std::uint8_t value) { parityValue = value; }

private:
    std::int32_t baudRateValue;
    std::uint8_t stopBitsValue; // D2XX numbering: 0 is one stop bit
    std::uint8_t wordLengthValue;
    std::uint8_t parityValue; // D2XX numbering: 0 is no parity
};
