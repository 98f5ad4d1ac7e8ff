#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tools {

// Checks a ZIP archive in two parts. First containment, the rule the
// installer itself applies (containment/containment.h): no name or
// symbolic-link target leads out of the directory the archive is extracted
// into, no link sits in a directory reached through another link, and no name
// has an element that the installer keeps for its own hidden files. An
// archive passes this part exactly when the installer would write all of it
// without refusing an entry on these grounds. Then the entry form, stricter
// than the installer and checked at build time only: a readable archive whose
// entries all carry a Unix file type and permission bits, clean relative
// "/"-separated printable ASCII names (no empty, "." or ".." element, and no
// two equal once ASCII letter case and a directory's trailing "/" are
// ignored), every directory listed before anything inside it, links that
// resolve without a loop, content that matches its sizes and CRC-32, and only
// stored or deflated, unencrypted data. Last, the installer's own reader must
// read the whole archive, every entry's content to its end: it is stricter
// than the ZIP library the rest of the check reads with. The error names the
// archive, the entry and what is wrong with it.
common::Error CheckEntryForm(const std::string& archivePath);

// The same check of an archive already in memory (one decoded from a NAME.zip.gz
// member); archivePath only names it in the error.
common::Error CheckEntryForm(const std::string& archivePath, std::string_view image);

}  // namespace tools
