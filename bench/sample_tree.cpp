// Writes a file tree shaped like a launcher archive's content: an application
// bundle with four framework bundles (14 symbolic links in all), a licence and
// a hidden metadata folder; 164 directories and 117 files of about 300 MB
// whose data compresses with deflate to about 40 %, like machine code and
// resources do. Only for measuring: the content means nothing.
//
//   bench-sample-tree OUTPUT_DIR [MEGABYTES]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// xorshift64*: fast, and the same tree on every run.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
};

const char* const kWords[] = {"_objc_msgSend", "CFRelease", "dispatch_async", "NSString", "Orvessa",
                              "launcher", "update", "manifest", "signature", "__TEXT", "__DATA",
                              "__LINKEDIT", "retain", "release", "autorelease", "kCFAllocator"};

// Blocks of three kinds in turn: incompressible bytes (compressed sections,
// images), code-like bytes (a skewed alphabet with repeats from earlier in
// the file) and symbol-table text.
void fillBlock(Random& random, std::string& data, std::size_t blockSize) {
  const std::uint64_t kind = random.next() % 100;
  const std::size_t start = data.size();
  if (kind < 15) {
    while (data.size() - start < blockSize) {
      const std::uint64_t value = random.next();
      data.append(reinterpret_cast<const char*>(&value), 8);
    }
  } else if (kind < 80) {
    while (data.size() - start < blockSize) {
      const std::uint64_t value = random.next();
      if (value % 8 == 0 && data.size() > 4096) {
        const std::size_t length = 8 + (value >> 8) % 40;
        const std::size_t from = data.size() - 1 - (value >> 16) % 4000;
        for (std::size_t i = 0; i < length; ++i) data += data[from + i % (data.size() - from)];
      } else {
        // Few distinct bytes, most often small ones, as in opcodes and offsets.
        const unsigned bits = static_cast<unsigned>(value >> 32);
        data += static_cast<char>((bits & 0x3F) * ((bits >> 6) % 4 == 0 ? 3 : 1));
        data += static_cast<char>((bits >> 8) % 5 == 0 ? (bits >> 12) & 0xFF : 0);
      }
    }
  } else {
    while (data.size() - start < blockSize) {
      data += kWords[random.next() % std::size(kWords)];
      data += static_cast<char>(random.next() % 3 == 0 ? '\0' : ' ');
    }
  }
}

void writeFile(Random& random, const fs::path& path, std::size_t size, mode_t mode) {
  std::string data;
  data.reserve(size + 8192);
  while (data.size() < size) fillBlock(random, data, 4096);
  data.resize(size);
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  ::chmod(path.c_str(), mode);
}

void makeDir(const fs::path& path) {
  fs::create_directories(path);
  ::chmod(path.c_str(), 0700);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [MEGABYTES]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const double scale = (argc > 2 ? std::atof(argv[2]) : 300.0) / 300.0;
  const auto megabytes = [scale](double mb) { return static_cast<std::size_t>(mb * scale * 1024 * 1024); };
  Random random;
  fs::create_directories(root);

  const fs::path app = root / "Orvessa Launcher.app";
  const fs::path contents = app / "Contents";
  for (const fs::path& dir : {app, contents, contents / "MacOS", contents / "Resources", contents / "Frameworks",
                              contents / "Resources/Fonts", contents / "Resources/Images",
                              contents / "Resources/Sounds", contents / "Helpers"}) {
    makeDir(dir);
  }
  writeFile(random, contents / "MacOS/Orvessa Launcher", megabytes(60), 0700);
  writeFile(random, contents / "Info.plist", 4000, 0600);
  writeFile(random, contents / "PkgInfo", 8, 0600);
  writeFile(random, contents / "Resources/resources 1.bin", megabytes(30), 0600);
  writeFile(random, contents / "Resources/resources 2.bin", megabytes(20), 0600);
  writeFile(random, contents / "Resources/resources 3.bin", megabytes(15), 0600);
  writeFile(random, contents / "Resources/resources 4.bin", megabytes(10), 0600);
  for (int i = 0; i < 5; ++i) {
    writeFile(random, contents / ("Resources/Fonts/Orvessa Sans " + std::to_string(i) + ".ttf"), 300000, 0600);
  }
  for (int i = 0; i < 11; ++i) {
    writeFile(random, contents / ("Resources/Images/launcher image " + std::to_string(i) + ".png"), 500000, 0600);
  }
  for (int i = 0; i < 4; ++i) {
    writeFile(random, contents / ("Resources/Sounds/notice " + std::to_string(i) + ".aiff"), 1000000, 0600);
  }

  // Four frameworks: Versions/Current -> A, the binary and Resources beside
  // it pointing into the current version, and two with a Libraries alias.
  const char* const frameworks[] = {"Orvessa Core", "Orvessa Net", "Orvessa Media", "Orvessa Support"};
  const double binarySizes[] = {50, 40, 30, 20};
  for (int f = 0; f < 4; ++f) {
    const std::string name = frameworks[f];
    const fs::path framework = contents / "Frameworks" / (name + ".framework");
    const fs::path version = framework / "Versions/A";
    for (const fs::path& dir : {framework, framework / "Versions", version, version / "Resources",
                                version / "Libraries"}) {
      makeDir(dir);
    }
    writeFile(random, version / name, megabytes(binarySizes[f] - (f < 2 ? 1 : 0)), 0700);
    writeFile(random, version / "Resources/Info.plist", 3000, 0600);
    fs::create_symlink("A", framework / "Versions/Current");
    fs::create_symlink("Versions/Current/" + name, framework / name);
    fs::create_symlink("Versions/Current/Resources", framework / "Resources");
    if (f < 2) {
      writeFile(random, version / "Libraries/libsupport.dylib", megabytes(1), 0700);
      fs::create_symlink("Versions/Current/Libraries", framework / "Libraries");
    }
  }

  // Localisations: 133 folders, 75 of them with a strings file.
  for (int i = 0; i < 133; ++i) {
    const fs::path lproj = contents / "Resources" / ("locale " + std::to_string(i) + ".lproj");
    makeDir(lproj);
    if (i < 75) writeFile(random, lproj / "Localizable.strings", 30000 + 500 * i, 0600);
  }

  writeFile(random, root / "LICENSE", 20000, 0600);
  makeDir(root / ".patch");
  makeDir(root / ".patch/keys");
  for (const char* file : {".patch/version", ".patch/repository.sig", ".patch/manifest.sig", ".patch/keys/public.pem"}) {
    writeFile(random, root / file, 600, 0644);
  }
  return 0;
}
