/*
 * Loops over a ByteReader: ReadFully gathers short reads into one buffer, and CopyStream pumps a
 * reader into a writer in 1 MiB pieces.
 */
#include "io/stream.h"

#include "io/volume.h"

#include <vector>

namespace tandrel::kit {

std::size_t ReadFully(ByteReader& reader, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::size_t got = reader.Read(buffer.subspan(done));
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

std::uint64_t CopyStream(ByteReader& reader, ByteWriter& writer) {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = reader.Read(buffer);
        if (got == 0) {
            return total;
        }
        // Counted before the write, so a stop request or low space throws before these bytes reach
        // the output.
        CountWrittenBytes(got);
        writer.Write(std::span(buffer).first(got));
        total += got;
    }
}

} // namespace tandrel::kit
