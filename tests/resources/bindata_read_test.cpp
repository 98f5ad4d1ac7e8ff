// Decompression of stored members: whole streams, several members, header
// fields, and a readable reason for every way a member can be damaged.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "catalogue.h"
#include "common/byte_sink.h"
#include "testsupport/tables.h"

namespace {

// Hands gzip streams built in memory to resources::bindataRead and resources::decodeRecorded, and
// compares either the decoded bytes or the whole error text. Sound members come from compress;
// kContent and kMember are the pair that the tables start from, and the small helpers patch header
// bytes, splice in fields, or change the trailer of a copy. The constants build on one another, so
// their order in the file matters. A separate test decodes in a forked child whose address space
// is limited, which leaves the test process itself unlimited.
std::string compress(const std::string& content) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_gzip_compress_bound(compressor, content.size()), '\0');
  out.resize(libdeflate_gzip_compress(compressor, content.data(), content.size(), out.data(), out.size()));
  libdeflate_free_compressor(compressor);
  return out;
}

// Appends lines of 22 to 24 bytes until the text holds at least 100000, so the size is a little
// above that and not a round number. The numbers run 0, 919, 838 and so on, and repeat after 1000
// lines.
const std::string kContent = [] {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the archive\n";
  return text;
}();
// Has to stand after kContent: constants of one source file are initialised in the order they are
// defined, and this one reads the other. The tests rely on its header being the bare ten bytes,
// without optional fields.
const std::string kMember = compress(kContent);

// One row of the table. The stream function is called in the test body, and fails decides whether
// expected is compared with the decoded bytes or with the error text that follows kFail.
struct ReadCase {
  std::string name;
  std::function<std::string()> stream;
  std::string expected;  // the decompressed content, or the whole error text
  bool fails;
};

// GoogleTest finds this overload by the argument's type and prints the name for a failing case,
// instead of dumping the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Inverts the lowest bit of one byte, counted from the end with 1 as the last byte. A gzip trailer
// is four bytes of CRC-32 and four of length, so 8 hits the first CRC byte and 4 the lowest length
// byte. The count must lie between 1 and the stream's length.
std::string flip(std::string stream, std::size_t fromEnd) {
  stream[stream.size() - fromEnd] ^= 0x01;
  return stream;
}

// Overwrites the last four bytes, where gzip keeps the length with its low byte first: i = 0 puts
// bits 0 to 7 at size - 4, i = 3 puts bits 24 to 31 in the last byte.
std::string withTrailerLength(std::string stream, std::uint32_t length) {
  for (int i = 0; i < 4; ++i)
    stream[stream.size() - 4 + static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
  return stream;
}

// kMember with the given header flags and fields spliced in after the fixed header.
std::string withHeaderFields(std::uint8_t flags, const std::string& fields) {
  std::string stream = kMember;
  // Byte 3 is the flag byte. It is replaced, not combined with what was there, so the flags given
  // are exactly those the reader sees.
  stream[3] = static_cast<char>(flags);
  // The fixed gzip header takes bytes 0 to 9, so optional fields belong at offset 10, before the
  // deflate data.
  stream.insert(10, fields);
  return stream;
}

// The gzip header checksum is the low 16 bits of the CRC-32 over the header bytes before it, low
// byte first: a CRC of 0x12345678 would give the bytes 78 56.
std::string headerCrc(const std::string& headerSoFar) {
  const std::uint32_t crc = libdeflate_crc32(0, headerSoFar.data(), headerSoFar.size());
  return {static_cast<char>(crc & 0xff), static_cast<char>((crc >> 8) & 0xff)};
}

const std::string kFail = "Read \"resources/launcher-v2.zip\": ";

class BindataRead : public testing::TestWithParam<ReadCase> {};

TEST_P(BindataRead, DecompressesOrSaysWhy) {
  const ReadCase& c = GetParam();
  const std::string stream = c.stream();
  // A stream may hold several members, and the last trailer speaks for its own member alone: for
  // "a" followed by kContent it records one byte less than the whole result, and the read still
  // has to succeed.
  auto [bytes, err] = resources::bindataRead({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()},
                                             "resources/launcher-v2.zip");
  if (c.fails) {
    EXPECT_EQ(err.Text(), kFail + c.expected);
    // An error comes without partial data: when the second of two members is damaged, the sound
    // first one is not handed out either.
    EXPECT_TRUE(bytes.empty());
  } else {
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BindataRead,
    testing::Values(
        ReadCase{"OneMember", [] { return kMember; }, kContent, false},
        ReadCase{"EmptyContent", [] { return compress(""); }, "", false},
        ReadCase{"TwoMembersAreConcatenated", [] { return compress("first,") + compress("second"); }, "first,second",
                 false},
        ReadCase{"TrailerLengthTooSmallStillDecodes", [] { return compress("a") + compress(kContent); }, "a" + kContent,
                 false},
        ReadCase{"HeaderWithNameCommentAndExtra",
                 [] {
                   // The flags announce an extra field (0x04), a name (0x08) and a comment (0x10),
                   // which must follow in that order. The extra field begins with its length, 3,
                   // in two bytes. The explicit counts 5, 12 and 8 keep the zero bytes, at which a
                   // plain C string would end.
                   return withHeaderFields(
                       0x04 | 0x08 | 0x10,
                       std::string("\x03\x00xyz", 5) + std::string("archive.zip\0", 12) + std::string("comment\0", 8));
                 },
                 kContent, false},
        ReadCase{"HeaderChecksum",
                 [] {
                   std::string header = kMember.substr(0, 10);
                   // The flag has to be set before the checksum is taken, because the checksum
                   // covers the flag byte too.
                   header[3] = 0x02;
                   return header + headerCrc(header) + kMember.substr(10);
                 },
                 kContent, false},
        ReadCase{"Empty", [] { return std::string(); }, "unexpected end of data in the gzip header", true},
        ReadCase{"ShortHeader", [] { return kMember.substr(0, 7); }, "unexpected end of data in the gzip header", true},
        ReadCase{"WrongMagic", [] { return "PK" + kMember.substr(2); }, "invalid gzip header: wrong magic number",
                 true},
        ReadCase{"NotDeflate",
                 [] {
                   std::string stream = kMember;
                   // Byte 2 holds the compression method, 8 for deflate. The 7 put here is the
                   // number the message must quote.
                   stream[2] = 7;
                   return stream;
                 },
                 "invalid gzip header: compression method 7 is not deflate", true},
        ReadCase{"ReservedFlag", [] { return withHeaderFields(0x20, ""); },
                 "invalid gzip header: reserved flag bits are set", true},
        ReadCase{"UnterminatedName", [] { return kMember.substr(0, 10).replace(3, 1, "\x08") + "name"; },
                 "unexpected end of data in the gzip header", true},
        ReadCase{"WrongHeaderChecksum", [] { return withHeaderFields(0x02, "\x00\x00"); },
                 "gzip header checksum mismatch", true},
        ReadCase{"DamagedDeflateData",
                 [] { return kMember.substr(0, 10) + std::string(40, '\xff') + kMember.substr(50); },
                 "corrupt or truncated deflate data", true},
        ReadCase{"TruncatedDeflateData", [] { return kMember.substr(0, kMember.size() / 2); },
                 "corrupt or truncated deflate data", true},
        ReadCase{"TruncatedTrailer", [] { return kMember.substr(0, kMember.size() - 3); },
                 "unexpected end of data before the gzip trailer", true},
        ReadCase{"WrongCrc", [] { return flip(kMember, 8); }, "CRC-32 in the gzip trailer does not match the data",
                 true},
        ReadCase{"WrongLength", [] { return flip(kMember, 4); }, "length in the gzip trailer does not match the data",
                 true},
        ReadCase{"HugeClaimedLength", [] { return withTrailerLength(kMember, 0xffffffff); },
                 "length in the gzip trailer does not match the data", true},
        ReadCase{"GarbageAfterMember", [] { return kMember + "garbage after the member"; },
                 "data after gzip member 1 is not a further gzip member (invalid gzip header: wrong magic number)",
                 true},
        ReadCase{"ShortGarbageAfterMember", [] { return kMember + "\x1f"; },
                 "data after gzip member 1 is not a further gzip member (unexpected end of data in the gzip header)",
                 true},
        ReadCase{"DamagedSecondMember", [] { return kMember + flip(compress("second"), 8); },
                 "CRC-32 in the gzip trailer does not match the data", true}),
    testsupport::CaseName());

// A buffer of that size cannot be had: the load fails with a text like any
// other damaged member, and the process goes on. AddressSanitizer reserves far
// more address space than any limit that would show this, so the case runs in
// builds without it only.
#if !defined(__SANITIZE_ADDRESS__)
TEST(BindataReadTest, ContentTooLargeForMemoryIsAnError) {
  // Zeros deflate by a factor of about a thousand, so the member itself stays small while its
  // content needs 268435456 bytes. It is made before the fork, outside the limit.
  const std::string member = compress(std::string(std::size_t{256} << 20, '\0'));
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in the child alone, since it would otherwise hold for the remaining tests.
  // The child leaves through _exit, so it runs neither further tests nor exit handlers.
  if (child == 0) {
    // Room for what the process holds now and 64 MiB more, not for 256 MiB.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      // The first number in statm is the total size of the address space in pages.
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    // With 10000 pages of 4096 bytes, for example, the limit is 40960000 + 67108864 = 108068864
    // bytes.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
    const rlimit addressSpace{limit, limit};
    ::setrlimit(RLIMIT_AS, &addressSpace);
    std::string text;
    try {
      const auto [bytes, err] = resources::bindataRead(
          {reinterpret_cast<const std::uint8_t*>(member.data()), member.size()}, "resources/huge.zip");
      text = err ? err.Text() : "no error, " + std::to_string(bytes.size()) + " bytes";
    } catch (const std::exception& e) {
      text = std::string("an exception escaped: ") + e.what();
    }
    (void)!::write(channel[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[256];
  // Reads until the child's end of the pipe closes. The parent has to close its own write end
  // first, or read would wait for ever.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not end normally";
  EXPECT_EQ(text, R"(Read "resources/huge.zip": out of memory for the decompressed data)");
}
#endif

// A member decoded against the tail the build recorded for its archive: the
// archive must be exactly as long as recorded and end in exactly those bytes,
// or the member is no member of that archive, however sound it is.
struct RecordedCase {
  std::string name;
  std::string member;
  std::string tail;
  std::uint64_t size;
  std::string error;  // after "Read \"resources/a.zip\": "; "" when it decodes
};

void PrintTo(const RecordedCase& c, std::ostream* os) { *os << c.name; }

class RecordedTail : public testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedTail, HoldsTheDecodedArchiveToWhatTheBuildRecorded) {
  const RecordedCase& c = GetParam();
  const resources::StoredArchive stored{{reinterpret_cast<const std::uint8_t*>(c.member.data()), c.member.size()},
                                        {reinterpret_cast<const std::uint8_t*>(c.tail.data()), c.tail.size()},
                                        c.size};
  common::GrowingSink out;
  const common::Error err = resources::decodeRecorded(stored, "resources/a.zip", out, false);
  // Success is an empty text, so this one comparison covers both outcomes.
  EXPECT_EQ(err.Text(), c.error.empty() ? "" : "Read \"resources/a.zip\": " + c.error);
  if (c.error.empty()) {
    const common::Bytes bytes = out.Take();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kContent);
  }
}

// Works on its own copy, so kTail stays as it is. The position must lie inside the text.
std::string changedAt(std::string text, std::size_t at) {
  text[at] ^= 0x20;
  return text;
}

// The archive has over 100000 bytes, so about 30000 of them lie before the tail.
const std::string kTail = kContent.substr(kContent.size() - 70000);

// The two length cases keep a tail that does match the archive's end: LongerThanRecorded drops the
// tail's first byte along with one byte of size, so the length alone is at fault.
INSTANTIATE_TEST_SUITE_P(
    Tails, RecordedTail,
    testing::Values(
        RecordedCase{"AsRecorded", kMember, kTail, kContent.size(), ""},
        RecordedCase{"NoTailRecorded", kMember, "", 0, ""},
        RecordedCase{"TheWholeArchiveAsTail", kMember, kContent, kContent.size(), ""},
        RecordedCase{"FirstByteOfTheTailDiffers", kMember, changedAt(kTail, 0), kContent.size(),
                     "the archive's last 70000 bytes differ from those the build recorded"},
        RecordedCase{"LastByteDiffers", kMember, changedAt(kTail, kTail.size() - 1), kContent.size(),
                     "the archive's last 70000 bytes differ from those the build recorded"},
        RecordedCase{"ShorterThanRecorded", kMember, kTail, kContent.size() + 1,
                     "the archive is " + std::to_string(kContent.size()) + " bytes long, the build recorded " +
                         std::to_string(kContent.size() + 1)},
        RecordedCase{"LongerThanRecorded", kMember, kTail.substr(1), kContent.size() - 1,
                     "the archive is " + std::to_string(kContent.size()) + " bytes long, the build recorded " +
                         std::to_string(kContent.size() - 1)},
        // The member's own damage is told first.
        RecordedCase{"DamagedMemberAndTail", flip(kMember, 8), changedAt(kTail, 5), kContent.size(),
                     "CRC-32 in the gzip trailer does not match the data"}),
    testsupport::CaseName());

}  // namespace
