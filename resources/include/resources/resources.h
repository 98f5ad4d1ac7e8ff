#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

// The embedded archive store: the payload's ZIP archives, each carried in the
// executable's read-only data as one gzip member under its catalogue name
// ("resources/launcher-v2.zip"). The store never logs; it returns errors.
namespace resources {

// The archive stored under name, decompressed into a fresh buffer that
// belongs to the caller. A backslash in name counts as "/". Fails with
// "Asset NAME not found" or "Asset NAME can't read by error: ...", NAME being
// the name as passed.
common::Result<common::Bytes> Asset(std::string_view name);

// Asset without keeping the archive: the stored member is decompressed in
// full and verified through a small window, and only the outcome returned,
// with the errors Asset would give.
common::Error CheckAsset(std::string_view name);

// Every catalogue name once, in no fixed order.
std::vector<std::string> AssetNames();

}  // namespace resources
