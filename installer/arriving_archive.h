#pragma once

#include <cstddef>
#include <memory>
#include <thread>

#include "common/bytes.h"
#include "common/error.h"
#include "image_bytes.h"
#include "installer/installer.h"
#include "zip_reader.h"

// An archive read while its image is decoded (internal): the directory read
// from the tail its source recorded, every entry's part of the image claimed,
// and the image decoded into a ring, on a thread of its own, until Finish.
namespace installer {

// The source's image decoded whole into memory, for a source that cannot be
// read as it arrives; the decoding's error, or none.
common::Result<common::Bytes> DecodeWhole(ArchiveSource& source);

class ArrivingArchive {
 public:
  // Reads the directory and starts decoding into a ring of `windows` windows
  // of windowSize bytes (0: the installer's own sizes). Null, with nothing
  // decoded, when the source recorded no tail, its tail does not read as the
  // directory, or no thread can be had: the image is then decoded whole.
  static std::unique_ptr<ArrivingArchive> Start(ArchiveSource& source, std::size_t windowSize = 0,
                                                std::size_t windows = 0);

  ~ArrivingArchive();
  ArrivingArchive(const ArrivingArchive&) = delete;
  ArrivingArchive& operator=(const ArrivingArchive&) = delete;

  const ZipArchive& Archive() const { return archive_; }
  ImageBytes& Bytes() { return bytes_; }

  // Once nothing reads the image any more: the decoder runs on to the
  // image's end without waiting for room, so that all of it is verified, and
  // the decoding's error is returned.
  common::Error Finish();

 private:
  ArrivingArchive(ZipArchive archive, std::size_t windowSize, std::size_t windows);
  void decode(ArchiveSource& source);

  const ZipArchive archive_;
  ImageBytes bytes_;
  common::Error err_;
  std::thread decoder_;
};

}  // namespace installer
