/*
 * Sets the line defaults: 460800 baud, eight data bits, one stop bit, no parity.
 */
#include "device/portsettings.h"

PortSettings::PortSettings()
    : baudRateValue(460800), stopBitsValue(0), wordLengthValue(8), parityValue(0)
{}
