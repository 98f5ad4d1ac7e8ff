#pragma once

#include <string>

#include "common/error.h"

namespace tools {

// Checks a ZIP archive against the entry form the installer's extraction
// relies on: a readable archive whose entries all carry a Unix file type and
// permission bits, clean relative "/"-separated ASCII names, every directory
// listed before anything inside it, symbolic-link targets that stay inside the
// archive's tree, and only stored or deflated, unencrypted data. The error
// names the archive, the entry and what is wrong with it.
common::Error CheckEntryForm(const std::string& archivePath);

}  // namespace tools
