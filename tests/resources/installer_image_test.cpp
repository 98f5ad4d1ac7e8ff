// The built installer carries the store's members: the installation
// sequence links the store, so the linker keeps them.
#include <gtest/gtest.h>

#include "members_in_image.h"

namespace {

TEST(InstallerImage, CarriesTheThreeMembers) { ExpectImageCarriesMembers(INSTALLER_EXE); }

}  // namespace
