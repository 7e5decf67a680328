// Decoding one EROFS physical cluster: LZ4 (raw block), MicroLZMA, raw
// deflate or a zstd frame, into exactly as many bytes as the extent needs.
#pragma once

#include "erofs/erofs_format.h"
#include "erofs/erofs_image.h"

#include <cstdint>
#include <span>

namespace tandrel::kit {

// Decodes `input` (its zero padding already cut off) into all of `output`. A
// cluster may hold more than the extent needs (deduplicated data): decoding
// stops once `output` is full. Throws a damage Failure when the data is
// malformed or decodes to fewer bytes.
void DecodeErofsCluster(ErofsAlgorithm algorithm, const ErofsCompression& compression,
                        std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

} // namespace tandrel::kit
