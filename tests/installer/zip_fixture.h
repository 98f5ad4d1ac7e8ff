#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Small ZIP archives for the installer's tests, written with libzip, and the
// byte patches that damage them in chosen ways.
namespace fixture {

constexpr std::uint8_t kUnix = 3;
constexpr std::uint8_t kMsDos = 0;
constexpr std::uint8_t kNtfs = 11;
constexpr std::uint8_t kVfat = 14;
constexpr std::uint8_t kMacOs = 19;

enum class Method { Stored, Deflated };

struct Entry {
  std::string name;
  std::string content;
  std::uint8_t creator = kUnix;
  std::uint32_t attributes = 0100644u << 16;
  Method method = Method::Deflated;
};

// Unix entries: a file with its st_mode bits, a directory, a symbolic link.
Entry File(std::string name, std::string content, std::uint32_t mode = 0644, Method method = Method::Deflated);
Entry Dir(std::string name, std::uint32_t mode = 0755);
Entry Link(std::string name, std::string target);

// The archive's bytes, entries in the given order.
std::string MakeZip(const std::vector<Entry>& entries);

// A one-entry archive with ZIP64 records throughout (sizes, offset and end
// records), stored, written byte by byte.
std::string MakeZip64(const std::string& name, const std::string& content, std::uint32_t unixMode);

// Offsets of the named entry's central record and local header.
std::size_t CentralRecord(const std::string& image, std::string_view name);
std::size_t LocalHeader(const std::string& image, std::string_view name);
void Put16(std::string& image, std::size_t offset, std::uint16_t value);
void Put32(std::string& image, std::size_t offset, std::uint32_t value);
std::uint32_t Get32(const std::string& image, std::size_t offset);

// Field offsets within the records.
constexpr std::size_t kCentralFlags = 8;
constexpr std::size_t kCentralMethod = 10;
constexpr std::size_t kCentralCrc = 16;
constexpr std::size_t kCentralCompressedSize = 20;
constexpr std::size_t kCentralSize = 24;
constexpr std::size_t kCentralExtraLength = 30;
constexpr std::size_t kCentralLocalOffset = 42;
constexpr std::size_t kLocalSignature = 0;
constexpr std::size_t kLocalFlags = 6;
constexpr std::size_t kLocalMethod = 8;
constexpr std::size_t kLocalCrc = 14;
constexpr std::size_t kLocalCompressedSize = 18;
constexpr std::size_t kLocalSize = 22;
constexpr std::size_t kLocalNameLength = 26;
constexpr std::size_t kLocalExtraLength = 28;

// Marks the named entry as one whose CRC-32 and sizes follow its data, as a
// streaming writer does: the flag in both records, the local fields zeroed.
// (No descriptor is written: the reader takes the sizes from the central
// record.)
void WithDataDescriptor(std::string& image, const std::string& name);

std::span<const std::uint8_t> Bytes(const std::string& image);

// Sets the file-creation mask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// Runs work in a forked child that has dropped to the user and group nobody,
// and returns the text it produced.
std::string RunAsNobody(const std::function<std::string()>& work);

}  // namespace fixture
