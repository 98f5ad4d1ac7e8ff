// The floor of a whole installation on this machine: the time of the work no
// installer can avoid, measured piece by piece with the decoder the installer
// uses (ISA-L's igzip) and spread over the machine's cores as far as the
// pieces allow.
//
//   floor-bench MEMBERS_DIR ARCHIVES_DIR WORK_DIR [RUNS]
//
// MEMBERS_DIR holds the gzip members as the installer carries them
// (NAME.zip.gz), ARCHIVES_DIR the ZIP archives. Each piece is timed alone, as
// the median of RUNS (default 5):
//   - decoding each member (output checked, then dropped);
//   - decoding each launcher's entries (CRC-32 checked, output dropped), and
//     the largest entry alone;
//   - writing each launcher's files, already decoded, into a fresh tree.
// An archive is extracted while its member is decoded, so a run is at least
// the longest chain of decoding that cannot be shared (the launcher's member
// and then the bootstrapper's, which is installed after it; on an arm64
// machine the x86_64 launcher's member, checked beside) and at least all of
// the work shared out over the cores.
#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

template <typename Work>
double medianSeconds(int runs, Work work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Decodes raw deflate data through a window, dropping the output; returns the
// CRC-32 of what it gave.
std::uint32_t inflateDropping(const std::uint8_t* data, std::size_t size) {
  static thread_local std::vector<std::uint8_t> window(1 << 20);
  const auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP_NO_HDR;
  state->next_in = const_cast<std::uint8_t*>(data);
  state->avail_in = static_cast<std::uint32_t>(size);
  while (state->block_state != ISAL_BLOCK_FINISH) {
    state->next_out = window.data();
    state->avail_out = static_cast<std::uint32_t>(window.size());
    if (isal_inflate(state.get()) < 0 || (state->avail_in == 0 && state->avail_out > 0 &&
                                          state->block_state != ISAL_BLOCK_FINISH)) {
      throw std::runtime_error("damaged deflate data");
    }
  }
  return state->crc;
}

struct Entry {
  std::string name;
  bool directory;
  std::uint16_t method;
  std::uint32_t crc;
  const std::uint8_t* data;
  std::size_t compressedSize;
  std::size_t size;
};

// The entries of an archive written without data descriptors, from their
// local headers.
std::vector<Entry> entriesOf(const std::vector<std::uint8_t>& zip) {
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (at + 30 <= zip.size() && le32(&zip[at]) == 0x04034b50) {
    const std::uint8_t* header = &zip[at];
    Entry entry;
    entry.method = static_cast<std::uint16_t>(le16(header + 8));
    entry.crc = le32(header + 14);
    entry.compressedSize = le32(header + 18);
    entry.size = le32(header + 22);
    const std::size_t nameLength = le16(header + 26);
    entry.name.assign(reinterpret_cast<const char*>(header + 30), nameLength);
    entry.directory = entry.name.ends_with('/');
    entry.data = header + 30 + nameLength + le16(header + 28);
    entries.push_back(entry);
    at = static_cast<std::size_t>(entry.data - zip.data()) + entry.compressedSize;
  }
  return entries;
}

std::uint32_t decodeEntry(const Entry& entry) {
  if (entry.method == 8) return inflateDropping(entry.data, entry.compressedSize);
  return crc32_gzip_refl(0, entry.data, entry.size);
}

std::vector<std::uint8_t> decodedContent(const Entry& entry) {
  std::vector<std::uint8_t> out(entry.size);
  if (entry.method != 8) {
    std::memcpy(out.data(), entry.data, entry.size);
    return out;
  }
  const auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->next_in = const_cast<std::uint8_t*>(entry.data);
  state->avail_in = static_cast<std::uint32_t>(entry.compressedSize);
  state->next_out = out.data();
  state->avail_out = static_cast<std::uint32_t>(out.size());
  isal_inflate(state.get());
  return out;
}

void writeTree(const std::vector<Entry>& entries, const std::vector<std::vector<std::uint8_t>>& contents,
               const std::string& root) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string path = root + "/" + entries[i].name;
    if (entries[i].directory) {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const std::vector<std::uint8_t>& content = contents[i];
    for (std::size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd, content.data() + done, std::min<std::size_t>(content.size() - done, 1 << 20));
      if (n <= 0) throw std::runtime_error("cannot write " + path);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

struct Launcher {
  double decode;         // every entry
  double largestDecode;  // the largest entry alone
  double write;          // every file, decoded beforehand
};

Launcher measureLauncher(const std::string& zipPath, const std::string& workDir, int runs) {
  const std::vector<std::uint8_t> zip = readFile(zipPath);
  const std::vector<Entry> entries = entriesOf(zip);
  const Entry& largest =
      *std::max_element(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.size < b.size; });
  Launcher launcher{};
  launcher.decode = medianSeconds(runs, [&] {
    for (const Entry& entry : entries) {
      if (!entry.directory && decodeEntry(entry) != entry.crc) throw std::runtime_error("CRC-32 of " + entry.name);
    }
  });
  launcher.largestDecode = medianSeconds(runs, [&] { decodeEntry(largest); });
  std::vector<std::vector<std::uint8_t>> contents;
  for (const Entry& entry : entries) contents.push_back(entry.directory ? std::vector<std::uint8_t>{} : decodedContent(entry));
  const std::string root = workDir + "/tree";
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    // A fresh tree on a quiet disk every time, as the whole-run benchmark prepares it.
    fs::remove_all(root);
    ::sync();
    const auto start = Clock::now();
    writeTree(entries, contents, root);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  launcher.write = times[times.size() / 2];
  fs::remove_all(root);
  return launcher;
}

double measureMember(const std::string& path, int runs) {
  const std::vector<std::uint8_t> member = readFile(path);
  // The members the build writes have a bare ten-byte header.
  return medianSeconds(runs, [&] { inflateDropping(member.data() + 10, member.size() - 18); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: floor-bench MEMBERS_DIR ARCHIVES_DIR WORK_DIR [RUNS]\n", stderr);
    return 2;
  }
  const std::string members = argv[1];
  const std::string archives = argv[2];
  const std::string workDir = argv[3];
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const double cores = std::max(1u, std::thread::hardware_concurrency());

  const double bootstrapper = measureMember(members + "/bootstrapper-v2.zip.gz", runs);
  const double x86Member = measureMember(members + "/launcher-v2.zip.gz", runs);
  const double arm64Member = measureMember(members + "/launcher-v2-arm64.zip.gz", runs);
  const Launcher x86 = measureLauncher(archives + "/launcher-v2.zip", workDir, runs);
  const Launcher arm64 = measureLauncher(archives + "/launcher-v2-arm64.zip", workDir, runs);

  std::printf("members (s): bootstrapper %.3f, x86_64 launcher %.3f, arm64 launcher %.3f\n", bootstrapper, x86Member,
              arm64Member);
  // The members each machine decodes, and the longest chain among them.
  for (const auto& [machine, launcher, members, chain] :
       {std::tuple{"x86_64", x86, x86Member + bootstrapper, x86Member + bootstrapper},
        std::tuple{"arm64", arm64, x86Member + arm64Member + bootstrapper,
                   std::max(x86Member, arm64Member + bootstrapper)}}) {
    const double shared = (members + launcher.decode + launcher.write) / cores;
    std::printf("%s launcher (s): entries decoded %.3f (largest alone %.3f), files written %.3f\n", machine,
                launcher.decode, launcher.largestDecode, launcher.write);
    std::printf("%s floor (s): %.3f = the larger of the members' chain %.3f and all the work over %.0f cores %.3f\n",
                machine, std::max(chain, shared), chain, cores, shared);
  }
}
