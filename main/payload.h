#pragma once

#include <future>
#include <optional>
#include <vector>

#include "assets/assets.h"
#include "common/error.h"
#include "installer/installer.h"

namespace app {

// An archive of the payload handed to Install, which decodes it while it
// extracts it; the outcome of that decoding is kept.
class PayloadArchive final : public installer::ArchiveSource {
 public:
  explicit PayloadArchive(const assets::AssetFile& asset) : asset_(asset) {}

  std::uint64_t RecordedSize() const override { return asset_.Content.RecordedSize(); }
  std::span<const std::uint8_t> RecordedTail() const override { return asset_.Content.RecordedTail(); }
  common::Error Decode(common::ByteSink& sink) override;

  // The outcome of its decoding; when Install never came to decode it whole
  // (memory running out is no outcome), it is decoded now through a small
  // window.
  common::Error Verify();

 private:
  const assets::AssetFile& asset_;
  std::optional<common::Error> outcome_;
};

// The payload of one run: the launcher and the bootstrapper it installs,
// each decoded while it is extracted, and the x86_64 launcher that an arm64
// machine checks without installing it, decoded on a thread of its own from
// construction on, beside the installation.
class Payload {
 public:
  explicit Payload(const assets::Assets& loaded);
  ~Payload();
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  PayloadArchive& Launcher() { return launcher_; }
  PayloadArchive& Bootstrapper() { return bootstrapper_; }

  // What stops the run as a damaged payload, in role order: each archive the
  // run needs that could not be opened or does not decode whole. Waits for
  // the check beside the installation; an archive not decoded yet (its
  // decoding ran out of memory, say) is decoded now. Memory running out
  // meanwhile is thrown (std::bad_alloc): it tells nothing of the payload.
  std::vector<common::Error> Verify();

 private:
  const assets::Assets& loaded_;
  PayloadArchive launcher_;
  PayloadArchive bootstrapper_;
  std::future<common::Error> uninstalledCheck_;  // not valid when there is nothing to check, or once waited for
  common::Error uninstalled_;                     // its outcome, once waited for
};

}  // namespace app
