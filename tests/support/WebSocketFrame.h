#pragma once

// WebSocket frames as the tests' own devices write and read them, byte by
// byte, for connections that stop halfway or flood the host.

#include <cstddef>
#include <optional>
#include <string>

namespace quelvar::test {

// The header of a masked frame of `payloadSize` bytes, with a mask of
// zeros, which leaves the payload as it is: text, final, unless told
// otherwise.
inline std::string maskedFrameHeader(std::size_t payloadSize, int opcode = 1, bool final = true)
{
    std::string header(1, char((final ? 0x80 : 0) | opcode));
    if (payloadSize < 126) {
        header += char(0x80 | payloadSize);
    } else if (payloadSize < 65536) {
        header += char(0x80 | 126);
        header += char(payloadSize >> 8);
        header += char(payloadSize & 0xFF);
    } else {
        header += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header += char((payloadSize >> shift) & 0xFF);
    }
    header.append(4, '\0');
    return header;
}

// Where the first frame the host sent lies in `data`, once its header has
// come whole; the payload may still be on its way.
struct FrameExtent {
    int opcode = 0;
    std::size_t header = 0;
    std::size_t payload = 0;
    std::size_t size() const { return header + payload; }
};
inline std::optional<FrameExtent> frameExtent(const char *data, std::size_t size)
{
    if (size < 2)
        return std::nullopt;
    FrameExtent extent{data[0] & 0x0F, 2, std::size_t(data[1] & 0x7F)};
    if (extent.payload == 126) {
        if (size < 4)
            return std::nullopt;
        extent.payload = (std::size_t(static_cast<unsigned char>(data[2])) << 8) | static_cast<unsigned char>(data[3]);
        extent.header = 4;
    } else if (extent.payload == 127) {
        if (size < 10)
            return std::nullopt;
        extent.payload = 0;
        for (std::size_t i = 2; i < 10; ++i)
            extent.payload = (extent.payload << 8) | static_cast<unsigned char>(data[i]);
        extent.header = 10;
    }
    return extent;
}

} // namespace quelvar::test
