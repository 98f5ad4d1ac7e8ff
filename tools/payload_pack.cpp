// payload-pack: the build step that turns the payload's ZIP archives into the
// installer's embedded store.
//
//   payload-pack member [--check] ARCHIVE.zip MEMBER.gz TAIL
//       checks the archive's entry form (with --check), then compresses it
//       into one gzip member, and writes its tail file: the archive's size and
//       its last bytes, from where reading its central directory begins (an
//       empty file when the directory does not read)
//   payload-pack member [--check] ARCHIVE.zip.gz MEMBER.gz TAIL
//       an archive handed over as its member already: with --check, decodes
//       it (exactly one gzip member, its CRC-32 and length) and checks the
//       archive it holds as above; then copies it byte for byte, and writes
//       the tail file (empty without --check: nothing is read of the archive)
//   payload-pack check ARCHIVE.zip|ARCHIVE.zip.gz...
//       checks only, each archive as member --check does
//   payload-pack catalogue [--check-roles] [--tail NAME=TAIL]... ASSEMBLY.S CATALOGUE.cpp NAME=MEMBER...
//       writes the assembly that embeds the members, and the tails given for
//       them, and the catalogue source; with --check-roles, only when the
//       names give each of the installer's archive roles exactly one archive
//       (the arm64 launcher may be absent)
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/format.h"
#include "tools/archive_roles.h"
#include "tools/catalogue.h"
#include "tools/entry_form.h"
#include "tools/file_io.h"
#include "tools/gzip_member.h"

namespace {

constexpr std::string_view kUsage =
    "usage: payload-pack member [--check] ARCHIVE.zip|ARCHIVE.zip.gz MEMBER.gz TAIL\n"
    "       payload-pack check ARCHIVE.zip|ARCHIVE.zip.gz...\n"
    "       payload-pack catalogue [--check-roles] [--tail NAME=TAIL]... ASSEMBLY.S CATALOGUE.cpp NAME=MEMBER...\n";

int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

int fail(const common::Error& err) {
  std::fprintf(stderr, "payload-pack: %s\n", err.Text().c_str());
  return 1;
}

// A NAME.zip.gz is the archive's gzip member, handed over already made.
bool isMember(std::string_view path) { return path.ends_with(".gz"); }

int failCheck(const common::Error& err) { return fail(common::Errorf("payload check failed: %s", err)); }

// The archive a payload file holds: the file itself, or, when asked to
// decode it, what its member decodes to. A member is read whole, once: the
// bytes checked are the bytes then copied.
struct Given {
  std::string file;     // the file's bytes
  std::string archive;  // the archive's; empty for a member not decoded
};

common::Result<Given> readGiven(const std::string& path, bool decode) {
  auto [file, readError] = common::ReadWholeFile(path);
  if (readError) return {{}, readError};
  if (!isMember(path)) {
    std::string archive = file;
    return {{std::move(file), std::move(archive)}, {}};
  }
  if (!decode) return {{std::move(file), ""}, {}};
  auto [archive, decodeError] = tools::DecodeGzipMember(file);
  if (decodeError) return {{}, common::Errorf("payload check failed: %s: %s", path, decodeError)};
  return {{std::move(file), std::move(archive)}, {}};
}

// Checks an archive, or the archive in a member, as the build does before
// embedding it.
int checkArchive(const std::string& path, const Given& given) {
  const common::Error err = isMember(path) ? tools::CheckEntryForm(path, given.archive) : tools::CheckEntryForm(path);
  if (err) return failCheck(err);
  return 0;
}

int member(std::vector<std::string> args) {
  bool check = false;
  if (!args.empty() && args.front() == "--check") {
    check = true;
    args.erase(args.begin());
  }
  if (args.size() != 3) return usage();
  auto [given, readError] = readGiven(args[0], check);
  if (readError) return fail(readError);
  if (check) {
    if (const int status = checkArchive(args[0], given)) return status;
  }
  if (isMember(args[0])) {
    if (common::Error err = tools::WriteFileAtomically(args[1], given.file)) return fail(err);
  } else if (common::Error err = tools::WriteGzipMember(args[0], args[1])) {
    return fail(err);
  }
  if (common::Error err = tools::WriteTailFile(args[2], given.archive)) return fail(err);
  return 0;
}

int check(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  for (const std::string& archive : args) {
    auto [given, readError] = readGiven(archive, true);
    if (readError) return fail(readError);
    if (const int status = checkArchive(archive, given)) return status;
  }
  return 0;
}

int catalogue(std::vector<std::string> args) {
  bool checkRoles = false;
  if (!args.empty() && args.front() == "--check-roles") {
    checkRoles = true;
    args.erase(args.begin());
  }
  std::vector<std::pair<std::string, std::string>> tails;  // catalogue name, tail file
  while (args.size() >= 2 && args.front() == "--tail") {
    const size_t equals = args[1].find('=');
    if (equals == std::string::npos) return usage();
    tails.emplace_back(args[1].substr(0, equals), args[1].substr(equals + 1));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) return usage();
  std::vector<tools::CatalogueEntry> entries;
  std::vector<std::string> names;
  for (size_t i = 2; i < args.size(); ++i) {
    const size_t equals = args[i].find('=');
    if (equals == std::string::npos) return usage();
    entries.push_back({args[i].substr(0, equals), args[i].substr(equals + 1), ""});
    names.push_back(entries.back().name);
  }
  for (const auto& [name, tailPath] : tails) {
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    if (entry == entries.end()) return usage();
    entry->tailPath = tailPath;
  }
  if (checkRoles) {
    if (common::Error err = tools::CheckArchiveRoles(names)) return failCheck(err);
  }
  auto [assembly, assemblyError] = tools::GenerateAssembly(entries);
  if (assemblyError) return fail(assemblyError);
  auto [source, sourceError] = tools::GenerateCatalogue(entries);
  if (sourceError) return fail(sourceError);
  if (common::Error err = tools::WriteFileAtomically(args[0], assembly)) return fail(err);
  if (common::Error err = tools::WriteFileAtomically(args[1], source)) return fail(err);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "member") return member(args);
  if (command == "check") return check(args);
  if (command == "catalogue") return catalogue(args);
  return usage();
}
