#pragma once

#include <string>

#include "common/error.h"

namespace tools {

// The compression level of the embedded members. Higher levels cost build
// time and gain almost nothing on ZIP archives whose entries are deflated
// already; decompression speed is the same at every level.
constexpr int kMemberCompressionLevel = 6;

// Compresses the whole input file into exactly one gzip member: deflate, no
// flags, modification time 0, operating-system byte 255, CRC-32 and length
// in the trailer. The output appears only once it is complete.
common::Error WriteGzipMember(const std::string& inputPath, const std::string& outputPath,
                              int level = kMemberCompressionLevel);

// Decodes a payload member handed over already compressed (NAME.zip.gz), as
// strictly as the build demands of one: exactly one gzip member (a header the
// installer's decoder takes, deflate data, a trailer whose CRC-32 and length
// match the decoded bytes) and nothing after it. The error says what is wrong,
// without the path, which the caller adds.
common::Result<std::string> DecodeGzipMember(std::string_view member);

}  // namespace tools
