#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/format.h"
#include "common/path.h"
#include "extraction.h"
#include "fsutils/descriptors.h"
#include "fsutils/exists.h"
#include "installer/installer.h"
#include "save_file.h"
#include "symlink.h"
#include "target_path.h"
#include "target_tree.h"
#include "zip_reader.h"

namespace installer {
namespace {

// Creator systems, the upper byte of "version made by".
constexpr std::uint8_t kCreatorMsDos = 0;
constexpr std::uint8_t kCreatorUnix = 3;
constexpr std::uint8_t kCreatorNtfs = 11;
constexpr std::uint8_t kCreatorVfat = 14;
constexpr std::uint8_t kCreatorMacOs = 19;

constexpr std::uint32_t kMsDosDirectory = 0x10;
constexpr std::uint32_t kMsDosReadOnly = 0x01;

enum class EntryKind { Directory, Symlink, RegularFile };

struct KindAndMode {
  EntryKind kind;
  std::uint32_t mode;  // a POSIX mode word: kind bits and the creation mode
};

// What the creator system and external attributes make of an entry. A name
// ending in "/" is a directory whatever the attributes say.
KindAndMode entryKindAndMode(const ZipEntry& entry) {
  const bool slashed = entry.name.ends_with('/');
  std::uint32_t mode = 0;
  EntryKind kind = EntryKind::RegularFile;
  switch (entry.creatorSystem) {
    case kCreatorUnix:
    case kCreatorMacOs: {
      const std::uint32_t unixMode = entry.externalAttributes >> 16;
      mode = unixMode & (S_ISUID | S_ISGID | S_ISVTX | 0777);
      // Pipes, devices and sockets are extracted as regular files.
      if ((unixMode & S_IFMT) == S_IFDIR) {
        kind = EntryKind::Directory;
      } else if ((unixMode & S_IFMT) == S_IFLNK) {
        kind = EntryKind::Symlink;
      }
      break;
    }
    case kCreatorMsDos:
    case kCreatorNtfs:
    case kCreatorVfat:
      if ((entry.externalAttributes & kMsDosDirectory) != 0) {
        kind = EntryKind::Directory;
        mode = 0777;
      } else {
        mode = 0666;
      }
      if ((entry.externalAttributes & kMsDosReadOnly) != 0) mode &= ~0222u;
      break;
    default:
      break;  // attributes not interpreted: a regular file without permission bits
  }
  if (slashed) kind = EntryKind::Directory;
  const std::uint32_t kindBits = kind == EntryKind::Directory ? S_IFDIR : kind == EntryKind::Symlink ? S_IFLNK : S_IFREG;
  return {kind, kindBits | mode};
}

void notify(const Callback& callback, const std::string& message) {
  if (callback) callback(message);
}

// The text of an exception that ends a step, as the step's error.
std::string exceptionText(const std::exception& exception) {
  if (dynamic_cast<const std::bad_alloc*>(&exception) != nullptr) return "out of memory";
  return exception.what();
}

// The same path, as macOS disks usually compare names: ASCII case ignored.
std::string foldedCase(std::string_view path) {
  std::string folded(path);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// The extraction of one archive. Entries are taken in archive order on the
// calling thread, which checks each one's path through the choke point, makes
// its directories (through the target tree, by descriptors) and links and
// opens each new regular file; only decoding a file's data and writing it into
// the file opened for it run on worker threads, several files at once, small
// files handed over in batches so that a hand-off is paid per batch. Progress
// messages go to the callback on the calling thread, in archive order, as soon
// as an entry and every one before it are done. When an entry fails, the
// outcome is exactly that of extracting the entries one after the other: the
// messages of the entries before it, its error, and nothing of the entries
// after it: the files queued after it are not written, and what the entries
// after it made in the meantime is removed again.
class Extraction {
 public:
  Extraction(const ZipArchive& archive, const std::string& path, const Callback& callback,
             rollback::Transaction* transaction, const ExtractionHooks& hooks)
      : archive_(archive),
        tree_(path),
        callback_(callback),
        transaction_(transaction),
        hooks_(hooks),
        outcomes_(archive.Entries().size()) {}

  ~Extraction() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    // Files opened but never handed over (an exception on this thread).
    for (Job& job : pending_) ::close(job.fd);
  }

  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  common::Error Run() {
    startWorkers();
    const std::size_t count = outcomes_.size();
    for (std::size_t index = 0; index < count && !failedBefore(index); ++index) {
      try {
        prepare(index);
      } catch (const std::exception& exception) {
        fail(index, common::Error(exceptionText(exception)));
      }
      if (hooks_.prepared) hooks_.prepared(index);
      sendMessages();
      if (failedOnThisThread(index)) break;
      if (tooManyInFlight()) {
        handOver();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return inFlight_ < kMaxFilesInFlight; });
      }
    }
    handOver();
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return inFlight_ == 0; });
    }
    sendMessages();
    for (std::size_t index = 0; index < count; ++index) {
      if (outcomes_[index].err) {
        undoAfter(index);
        return std::move(outcomes_[index].err);
      }
    }
    return {};
  }

 private:
  // Files opened and not yet written, at most: each holds a descriptor, and
  // macOS gives a process 256 by default.
  static constexpr std::size_t kMaxFilesInFlight = 64;
  // A batch is handed over once it holds this many files or bytes; a file
  // this large goes alone.
  static constexpr std::size_t kBatchFiles = 16;
  static constexpr std::uint64_t kBatchBytes = 512 * 1024;

  struct Outcome {
    bool done = false;
    common::Error err;  // as Install returns it
    std::string message;
    std::vector<std::string> created;  // what the entry made, parents first
  };

  struct Job {
    std::size_t index;
    std::unique_ptr<Reader> reader;
    int fd;
    std::string pathToFile;
  };
  using Batch = std::vector<Job>;

  void startWorkers() {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    try {
      for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for, or none: with none, each batch is
      // written on this thread when it is handed over.
    }
  }

  bool tooManyInFlight() {
    std::lock_guard lock(mutex_);
    return inFlight_ + pending_.size() >= kMaxFilesInFlight;
  }

  bool failedBefore(std::size_t index) const { return firstFailure_.load() < index; }

  bool failedOnThisThread(std::size_t index) {
    std::lock_guard lock(mutex_);
    return outcomes_[index].done && outcomes_[index].err;
  }

  // Records an entry's outcome; the caller holds the lock.
  void finish(std::size_t index, common::Error err, std::string message) {
    Outcome& outcome = outcomes_[index];
    outcome.err = std::move(err);
    outcome.message = std::move(message);
    outcome.done = true;
    if (outcome.err) {
      std::size_t first = firstFailure_.load();
      while (index < first && !firstFailure_.compare_exchange_weak(first, index)) {
      }
      if (hooks_.failed) hooks_.failed(index);
    }
  }

  void fail(std::size_t index, common::Error err) {
    const ZipEntry& entry = archive_.Entries()[index];
    const bool isLink = entryKindAndMode(entry).kind == EntryKind::Symlink;
    std::lock_guard lock(mutex_);
    finish(index, common::Errorf(isLink ? "Couldn't create symlink to %s (%s)" : "Couldn't create file %s (%s)",
                                 entry.name, err),
           "");
  }

  void succeed(std::size_t index, std::string message) {
    std::lock_guard lock(mutex_);
    finish(index, {}, std::move(message));
  }

  // Refuses a file or link whose path an earlier file or link of the archive
  // wrote already (names that differ only in case included): its content
  // would silently replace the earlier entry's.
  common::Error claimPath(std::size_t index, const std::string& real) {
    const auto [claim, isNew] = written_.try_emplace(foldedCase(real), index);
    if (isNew) return {};
    return common::Errorf("the path %s is written by the earlier entry %s too", tree_.PathOf(real),
                          archive_.Entries()[claim->second].name);
  }

  // The entry's work on this thread, as extracting it alone would do it.
  void prepare(std::size_t index) {
    const ZipEntry& entry = archive_.Entries()[index];
    Outcome& outcome = outcomes_[index];  // this thread's alone until finished
    const KindAndMode kindAndMode = entryKindAndMode(entry);

    auto [pathToFile, pathErr] = EntryTargetPath(tree_.Root(), entry.name);
    if (pathErr) return fail(index, pathErr);
    const std::string relative = common::CleanPath(entry.name);
    const std::size_t slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "" : relative.substr(0, slash);

    if (kindAndMode.kind == EntryKind::Directory) {
      // Directories always get 0755. A failure to make one is deliberately
      // not one of the extraction's: whatever is wrong surfaces, with its
      // path, when an entry is written beneath the directory. A link on its
      // way that leads out is refused all the same.
      TargetTree::Opened opened = tree_.Open(relative, TargetTree::Links::FollowInside, &outcome.created);
      if (opened.refused) return fail(index, opened.err);
      return succeed(index, common::Format("Directory created: %s ", pathToFile));
    }

    if (kindAndMode.kind == EntryKind::Symlink) {
      auto [contentReader, openErr] = archive_.OpenEntry(entry);
      if (openErr) {
        std::lock_guard lock(mutex_);
        return finish(index, common::Errorf("Couldn't open zipped file %s (%s)", entry.name, openErr), "");
      }
      auto [target, readErr] = readSymlinkTarget(*contentReader);
      if (readErr) return fail(index, readErr);
      if (auto err = checkSymlinkTarget(tree_.Root(), pathToFile, target)) return fail(index, err);
      TargetTree::Opened opened = tree_.Open(parent, TargetTree::Links::Refuse, &outcome.created);
      if (opened.refused) return fail(index, opened.err);
      if (opened.err) return fail(index, common::Errorf("Couldn't create directory %s (%s)", pathToFile, opened.err));
      const std::string real = opened.directory.real.empty() ? name : opened.directory.real + "/" + name;
      if (auto err = claimPath(index, real)) return fail(index, err);
      if (auto err = createSymlinkAt(target, opened.directory.fd, name, pathToFile)) return fail(index, err);
      outcome.created.push_back(tree_.PathOf(real));
      return succeed(index, common::Format("Symlink created: %s", pathToFile));
    }

    // A link on the way that leads out is refused before anything else; the
    // missing directories are made only once the entry's data can be read.
    TargetTree::Opened opened = tree_.Open(parent, TargetTree::Links::FollowInside, nullptr, false);
    if (opened.refused) return fail(index, opened.err);
    auto [contentReader, openErr] = archive_.OpenEntry(entry);
    if (openErr) {
      std::lock_guard lock(mutex_);
      return finish(index, common::Errorf("Couldn't open zipped file %s (%s)", entry.name, openErr), "");
    }
    if (opened.err) {
      opened = tree_.Open(parent, TargetTree::Links::FollowInside, &outcome.created);
      if (opened.refused) return fail(index, opened.err);
      if (opened.err) return fail(index, common::Errorf("Couldn't create file %s (%s)", pathToFile, opened.err));
    }
    const std::string real = opened.directory.real.empty() ? name : opened.directory.real + "/" + name;
    if (auto err = claimPath(index, real)) return fail(index, err);

    auto [fd, createErr] = createNewFileAt(opened.directory.fd, name, pathToFile, kindAndMode.mode);
    if (createErr) return fail(index, createErr);
    if (fd < 0) {
      // Something stands there already: it is replaced as extracting alone
      // would replace it, once every entry before this one is done, so that
      // nothing that was there is touched after an earlier entry has failed.
      handOver();
      {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return inFlight_ == 0; });
      }
      if (failedBefore(index)) return;  // not started: nothing to undo
      // The directory's descriptor may have been let go while waiting.
      opened = tree_.Open(parent, TargetTree::Links::FollowInside, nullptr, false);
      if (opened.err) return fail(index, common::Errorf("Couldn't create file %s (%s)", pathToFile, opened.err));
      const SaveOptions options{.transaction = transaction_, .refuseSpecial = true};
      if (auto err = saveFileAt(*contentReader, opened.directory.fd, name, pathToFile, tree_.PathOf(real),
                                kindAndMode.mode, options)) {
        return fail(index, err);
      }
      return succeed(index, common::Format("File created: %s", pathToFile));
    }
    outcome.created.push_back(tree_.PathOf(real));

    std::unique_ptr<Reader> reader = std::move(contentReader);
    if (hooks_.wrapReader) reader = hooks_.wrapReader(index, std::move(reader));
    // A large file goes alone, so that small ones are not held up behind it.
    if (entry.size >= kBatchBytes) handOver();
    pending_.push_back({index, std::move(reader), fd, std::move(pathToFile)});
    pendingBytes_ += entry.size;
    if (pending_.size() >= kBatchFiles || pendingBytes_ >= kBatchBytes) handOver();
  }

  // Hands the files prepared since the last hand-over to the workers, as one
  // batch; without workers, writes them here.
  void handOver() {
    if (pending_.empty()) return;
    Batch batch = std::move(pending_);
    pending_.clear();
    pendingBytes_ = 0;
    if (workers_.empty()) {
      writeBatch(batch);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      inFlight_ += batch.size();
      queue_.push_back(std::move(batch));
    }
    work_.notify_one();
  }

  // Decodes each file's data into the file opened for it, on any thread. A
  // file after an entry that has failed is not written: it is removed with
  // what the later entries made.
  void writeBatch(Batch& batch) {
    std::vector<std::pair<common::Error, std::string>> results(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Job& job = batch[i];
      const ZipEntry& entry = archive_.Entries()[job.index];
      if (failedBefore(job.index)) {
        ::close(job.fd);
        continue;
      }
      common::Error err;
      try {
        err = fillFile(*job.reader, job.fd, job.pathToFile);
      } catch (const std::exception& exception) {
        ::close(job.fd);
        err = common::Error(exceptionText(exception));
      }
      job.reader.reset();  // closing a read stream has no outcome worth checking
      if (err) {
        results[i].first = common::Errorf("Couldn't create file %s (%s)", entry.name, err);
        // Later files of the batch are not written.
        std::lock_guard lock(mutex_);
        finish(job.index, std::move(results[i].first), "");
      } else {
        results[i].second = common::Format("File created: %s", job.pathToFile);
      }
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!outcomes_[batch[i].index].done) finish(batch[i].index, {}, std::move(results[i].second));
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      writeBatch(batch);
      lock.lock();
      inFlight_ -= batch.size();
      done_.notify_all();
    }
  }

  // Sends the messages of the entries done since the last call, in archive
  // order, up to the first one not done or failed; the callback runs on this
  // thread and without the lock.
  void sendMessages() {
    std::vector<std::string> messages;
    {
      std::lock_guard lock(mutex_);
      while (nextMessage_ < outcomes_.size() && outcomes_[nextMessage_].done && !outcomes_[nextMessage_].err) {
        messages.push_back(std::move(outcomes_[nextMessage_].message));
        ++nextMessage_;
      }
    }
    for (const std::string& message : messages) notify(callback_, message);
  }

  // Removes what the entries after the failed one made while it was being
  // written, newest first.
  void undoAfter(std::size_t failed) {
    const std::string root = tree_.PathOf("");
    for (std::size_t index = outcomes_.size(); index-- > failed + 1;) {
      std::vector<std::string>& created = outcomes_[index].created;
      for (auto path = created.rbegin(); path != created.rend(); ++path) {
        // Not failures of the extraction: its error is the earlier entry's.
        if (path->size() > root.size() && path->starts_with(root) && (*path)[root.size()] == '/') {
          const std::string relative = path->substr(root.size() + 1);
          const std::size_t slash = relative.rfind('/');
          TargetTree::Opened opened =
              tree_.Open(slash == std::string::npos ? "" : relative.substr(0, slash), TargetTree::Links::Refuse,
                         nullptr, false);
          if (opened.err) continue;
          const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
          const bool directory = S_ISDIR(fsutils::KindAt(opened.directory.fd, name));
          (void)::unlinkat(opened.directory.fd, name.c_str(), directory ? AT_REMOVEDIR : 0);
        } else {
          // The target directory itself, or a parent of it, made for the entry.
          (void)(::rmdir(path->c_str()) == 0 || ::unlink(path->c_str()) == 0);
        }
      }
    }
  }

  const ZipArchive& archive_;
  TargetTree tree_;
  const Callback& callback_;
  rollback::Transaction* const transaction_;
  const ExtractionHooks& hooks_;

  // This thread's alone.
  Batch pending_;
  std::uint64_t pendingBytes_ = 0;
  std::unordered_map<std::string, std::size_t> written_;

  std::mutex mutex_;
  std::condition_variable work_;  // a batch is queued, or the workers are to end
  std::condition_variable done_;  // a batch is done
  std::deque<Batch> queue_;
  std::vector<Outcome> outcomes_;
  std::size_t inFlight_ = 0;  // files queued or being written
  std::size_t nextMessage_ = 0;
  std::atomic<std::size_t> firstFailure_ = std::numeric_limits<std::size_t>::max();
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

common::Result<std::string> install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    bool allowRemove, const Callback& callback, rollback::Transaction* transaction,
                                    const ExtractionHooks& hooks) {
  // Whatever stands at path is the earlier target, a dangling link too: the
  // link goes, never what it names.
  if (allowRemove && fsutils::IsTaken(path)) {
    notify(callback, common::Format("Removing directory %s", path));
    common::Error err = transaction != nullptr ? transaction->SetAside(path) : fsutils::RemoveTree(path);
    if (err) return {"", common::Errorf("Error while removing directory %s (%s)", path, err)};
  } else if (allowRemove && transaction != nullptr) {
    if (auto err = transaction->WillCreate({path})) return {"", std::move(err)};
  }

  auto [archive, openErr] = ZipArchive::Open(fileContent);
  // The image has no name of its own, so the error names the target directory.
  if (openErr) return {"", common::Errorf("Error while reading zip file %s (%s)", path, openErr)};

  // The first failure ends the extraction; what was written before it stays.
  if (auto err = Extraction(archive, path, callback, transaction, hooks).Run()) return {"", std::move(err)};
  // path itself is never created here: it comes into being as the parent of
  // the first entry written, so an archive without entries creates nothing.
  return {path, {}};
}

// Every exception, whatever throws it, ends the extraction as its error.
common::Result<std::string> guarded(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    bool allowRemove, const Callback& callback, rollback::Transaction* transaction,
                                    const ExtractionHooks& hooks) {
  try {
    return install(fileContent, path, allowRemove, callback, transaction, hooks);
  } catch (const std::exception& exception) {
    return {"", common::Error(exceptionText(exception))};
  }
}

}  // namespace

common::Result<std::string> installWithHooks(std::span<const std::uint8_t> fileContent, const std::string& path,
                                             bool allowRemove, const Callback& callback,
                                             rollback::Transaction* transaction, const ExtractionHooks& hooks) {
  return guarded(fileContent, path, allowRemove, callback, transaction, hooks);
}

common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback) {
  return guarded(fileContent, path, existing == ExistingTarget::Remove, callback, nullptr, {});
}

common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback,
                                    rollback::Transaction& transaction) {
  return guarded(fileContent, path, existing == ExistingTarget::Remove, callback, &transaction, {});
}

common::Result<std::vector<std::string>> ListEntryNames(std::span<const std::uint8_t> fileContent) {
  auto [archive, err] = ZipArchive::Open(fileContent);
  if (err) return {{}, std::move(err)};
  std::vector<std::string> names;
  names.reserve(archive.Entries().size());
  for (const ZipEntry& entry : archive.Entries()) names.push_back(entry.name);
  return {std::move(names), {}};
}

}  // namespace installer
