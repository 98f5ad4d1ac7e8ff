// payload-pack: the build step that turns the payload's ZIP archives into the
// installer's embedded store.
//
//   payload-pack member [--check] ARCHIVE.zip MEMBER.gz
//       checks the archive's entry form (with --check), then compresses it
//       into one gzip member
//   payload-pack check ARCHIVE.zip...
//       checks the entry form only
//   payload-pack catalogue [--check-roles] ASSEMBLY.S CATALOGUE.cpp NAME=MEMBER...
//       writes the assembly that embeds the members and the catalogue source;
//       with --check-roles, only when the names give each of the installer's
//       archive roles exactly one archive (the arm64 launcher may be absent)
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "tools/archive_roles.h"
#include "tools/catalogue.h"
#include "tools/entry_form.h"
#include "tools/file_io.h"
#include "tools/gzip_member.h"

namespace {

constexpr std::string_view kUsage =
    "usage: payload-pack member [--check] ARCHIVE.zip MEMBER.gz\n"
    "       payload-pack check ARCHIVE.zip...\n"
    "       payload-pack catalogue [--check-roles] ASSEMBLY.S CATALOGUE.cpp NAME=MEMBER...\n";

int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

int fail(const common::Error& err) {
  std::fprintf(stderr, "payload-pack: %s\n", err.Text().c_str());
  return 1;
}

int checkArchive(const std::string& archive) {
  if (common::Error err = tools::CheckEntryForm(archive)) {
    return fail(common::Errorf("payload check failed: %s", err));
  }
  return 0;
}

int member(std::vector<std::string> args) {
  bool check = false;
  if (!args.empty() && args.front() == "--check") {
    check = true;
    args.erase(args.begin());
  }
  if (args.size() != 2) return usage();
  if (check) {
    if (const int status = checkArchive(args[0])) return status;
  }
  if (common::Error err = tools::WriteGzipMember(args[0], args[1])) return fail(err);
  return 0;
}

int check(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  for (const std::string& archive : args) {
    if (const int status = checkArchive(archive)) return status;
  }
  return 0;
}

int catalogue(std::vector<std::string> args) {
  bool checkRoles = false;
  if (!args.empty() && args.front() == "--check-roles") {
    checkRoles = true;
    args.erase(args.begin());
  }
  if (args.size() < 2) return usage();
  std::vector<tools::CatalogueEntry> entries;
  std::vector<std::string> names;
  for (size_t i = 2; i < args.size(); ++i) {
    const size_t equals = args[i].find('=');
    if (equals == std::string::npos) return usage();
    entries.push_back({args[i].substr(0, equals), args[i].substr(equals + 1)});
    names.push_back(entries.back().name);
  }
  if (checkRoles) {
    if (common::Error err = tools::CheckArchiveRoles(names)) {
      return fail(common::Errorf("payload check failed: %s", err));
    }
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
