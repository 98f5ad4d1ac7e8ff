#pragma once

#include <array>
#include <future>
#include <optional>
#include <vector>

#include "assets/assets.h"
#include "cfg/config.h"
#include "common/error.h"
#include "installer/installer.h"

namespace app {

// An archive of the payload handed to Install, which decodes it while it
// extracts it; the outcome of that decoding is kept.
class PayloadArchive final : public installer::ArchiveSource {
 public:
  PayloadArchive(const assets::AssetFile& asset, const cfg::ArchiveRoleRow& row) : asset_(asset), row_(row) {}

  std::uint64_t RecordedSize() const override { return asset_.Content.RecordedSize(); }
  std::span<const std::uint8_t> RecordedTail() const override { return asset_.Content.RecordedTail(); }
  common::Error Decode(common::ByteSink& sink) override;

  // The outcome of its decoding; when Install never came to decode it whole
  // (memory running out is no outcome), it is decoded now through a small
  // window.
  common::Error Verify();

  // What the extraction does with what stands where it goes.
  installer::ExistingTarget Existing() const;

 private:
  const assets::AssetFile& asset_;
  const cfg::ArchiveRoleRow& row_;  // its role's row
  std::optional<common::Error> outcome_;
};

// The payload of one run: the archive it installs at each destination, decoded
// while it is extracted, and those it opened without installing them (the
// x86_64 launcher that an arm64 machine checks), decoded on a thread of their
// own from construction on, beside the installation.
class Payload {
 public:
  explicit Payload(const assets::Assets& loaded);
  ~Payload();
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  PayloadArchive& At(cfg::Destination destination);

  // What stops the run as a damaged payload, in role order: each archive the
  // run needs that could not be opened or does not decode whole. Waits for
  // the check beside the installation; an archive not decoded yet (its
  // decoding ran out of memory, say) is decoded now. Memory running out
  // meanwhile is thrown (std::bad_alloc): it tells nothing of the payload.
  std::vector<common::Error> Verify();

 private:
  using ByRole = std::array<common::Error, cfg::kArchiveRoleCount>;

  const assets::Assets& loaded_;
  std::array<std::optional<PayloadArchive>, cfg::kArchiveRoleCount> installed_;  // by role
  std::future<ByRole> uninstalledCheck_;  // not valid when there is nothing to check, or once waited for
  ByRole uninstalled_;                    // their outcomes, once waited for
};

}  // namespace app
