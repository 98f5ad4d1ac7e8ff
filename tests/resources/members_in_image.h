#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "testsupport/files.h"

// The members lie in the executable image byte for byte, as the build made
// them (MEMBERS_DIR holds the installer's store's members).
inline void ExpectImageCarriesMembers(const std::string& executable) {
  const std::string image = testsupport::ReadFile(executable);
  for (const char* archive : {"bootstrapper-v2.zip", "launcher-v2.zip", "launcher-v2-arm64.zip"}) {
    const std::string member = testsupport::ReadFile(std::string(MEMBERS_DIR) + "/" + archive + ".gz");
    const auto found =
        std::search(image.begin(), image.end(), std::boyer_moore_horspool_searcher(member.begin(), member.end()));
    EXPECT_NE(found, image.end()) << executable << " lacks the member of " << archive;
  }
}
