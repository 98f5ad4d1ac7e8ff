#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/path.h"
#include "file_system.h"
#include "fsutils/exists.h"
#include "installer/installer.h"
#include "save_file.h"
#include "symlink.h"
#include "target_path.h"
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

// The extraction of one archive. Entries are taken in archive order on the
// calling thread, which checks each one's path through the choke point,
// makes its directories and links and opens each new regular file; only
// decoding a file's data and writing it into the file opened for it run on
// worker threads, several files at once. Progress messages go to the callback
// on the calling thread, in archive order, as soon as an entry and every one
// before it are done. When an entry fails, the outcome is exactly that of
// extracting the entries one after the other: the messages of the entries
// before it, its error, and nothing of the entries after it, since what they
// made in the meantime is removed again.
class Extraction {
 public:
  Extraction(const ZipArchive& archive, const std::string& path, const Callback& callback, Transaction* transaction)
      : archive_(archive),
        path_(path),
        callback_(callback),
        transaction_(transaction),
        outcomes_(archive.Entries().size()) {}

  ~Extraction() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  common::Error Run() {
    startWorkers();
    const std::size_t count = outcomes_.size();
    for (std::size_t index = 0; index < count && !failedBefore(index); ++index) {
      prepare(index);
      sendMessages();
      if (failedOnThisThread(index)) break;
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return inFlight_ < kMaxInFlight; });
    }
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
  // Files decoded at once, beyond those being written: enough to keep every
  // worker busy while one of them is on a large file.
  static constexpr std::size_t kMaxInFlight = 16;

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

  void startWorkers() {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    try {
      for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for, or none: with none, each file is
      // written on this thread when it is opened.
    }
  }

  bool failedBefore(std::size_t index) {
    std::lock_guard lock(mutex_);
    return firstFailure_ < index;
  }

  bool failedOnThisThread(std::size_t index) {
    std::lock_guard lock(mutex_);
    return outcomes_[index].done && outcomes_[index].err;
  }

  void finish(std::size_t index, common::Error err, std::string message) {
    Outcome& outcome = outcomes_[index];
    outcome.err = std::move(err);
    outcome.message = std::move(message);
    outcome.done = true;
    if (outcome.err) firstFailure_ = std::min(firstFailure_, index);
  }

  // The entry's work on this thread, as extracting it alone would do it.
  void prepare(std::size_t index) {
    const ZipEntry& entry = archive_.Entries()[index];
    Outcome& outcome = outcomes_[index];  // this thread's alone until finished
    const KindAndMode kindAndMode = entryKindAndMode(entry);
    const bool isLink = kindAndMode.kind == EntryKind::Symlink;
    const char* const failure = isLink ? "Couldn't create symlink to %s (%s)" : "Couldn't create file %s (%s)";
    auto fail = [&](const common::Error& err) {
      std::lock_guard lock(mutex_);
      finish(index, common::Errorf(failure, entry.name, err), "");
    };
    auto succeed = [&](std::string message) {
      std::lock_guard lock(mutex_);
      finish(index, {}, std::move(message));
    };

    auto [pathToFile, pathErr] = EntryTargetPath(path_, entry.name);
    if (pathErr) return fail(pathErr);
    // A link's own directory is held to a stricter rule where its target is checked.
    if (!isLink) {
      const std::string directory =
          kindAndMode.kind == EntryKind::Directory ? pathToFile : common::DirPath(pathToFile);
      if (auto err = checkEntryDirectory(path_, directory)) return fail(err);
    }

    if (kindAndMode.kind == EntryKind::Directory) {
      // Directories always get 0755. A failure here is deliberately not one
      // of the extraction's: whatever is wrong surfaces, with its path, when
      // an entry is written beneath the directory.
      (void)common::MakeDirectories(pathToFile, 0755, &outcome.created);
      return succeed(common::Format("Directory created: %s ", pathToFile));
    }

    auto [contentReader, openErr] = archive_.OpenEntry(entry);
    if (openErr) {
      std::lock_guard lock(mutex_);
      return finish(index, common::Errorf("Couldn't open zipped file %s (%s)", entry.name, openErr), "");
    }

    if (isLink) {
      auto [target, readErr] = readSymlinkTarget(*contentReader);
      if (readErr) return fail(readErr);
      if (auto err = checkSymlinkTarget(path_, pathToFile, target)) return fail(err);
      if (auto err = createSymlink(target, pathToFile, &outcome.created)) return fail(err);
      return succeed(common::Format("Symlink created: %s", pathToFile));
    }

    auto [fd, createErr] = createNewFile(pathToFile, kindAndMode.mode, &outcome.created);
    if (createErr) return fail(createErr);
    if (fd < 0) {
      // Something stands there already: it is replaced as extracting alone
      // would replace it, once every entry before this one is done, so that
      // nothing that was there is touched after an earlier entry has failed.
      {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return inFlight_ == 0; });
        if (firstFailure_ < index) return;  // not started: nothing to undo
      }
      if (auto err = saveFile(*contentReader, pathToFile, kindAndMode.mode, {.transaction = transaction_})) {
        return fail(err);
      }
      return succeed(common::Format("File created: %s", pathToFile));
    }

    Job job{index, std::move(contentReader), fd, std::move(pathToFile)};
    if (workers_.empty()) return write(job);
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      ++inFlight_;
    }
    work_.notify_one();
  }

  // Decodes a file's data into the file opened for it, on any thread.
  void write(Job& job) {
    const ZipEntry& entry = archive_.Entries()[job.index];
    common::Error err = fillFile(*job.reader, job.fd, job.pathToFile);
    job.reader.reset();  // closing a read stream has no outcome worth checking
    std::lock_guard lock(mutex_);
    if (err) {
      finish(job.index, common::Errorf("Couldn't create file %s (%s)", entry.name, err), "");
    } else {
      finish(job.index, {}, common::Format("File created: %s", job.pathToFile));
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      write(job);
      lock.lock();
      --inFlight_;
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
    for (std::size_t index = outcomes_.size(); index-- > failed + 1;) {
      std::vector<std::string>& created = outcomes_[index].created;
      for (auto path = created.rbegin(); path != created.rend(); ++path) {
        struct stat status;
        if (::lstat(path->c_str(), &status) != 0) continue;
        // Not failures of the extraction: its error is the earlier entry's.
        (void)(S_ISDIR(status.st_mode) ? ::rmdir(path->c_str()) : ::unlink(path->c_str()));
      }
    }
  }

  const ZipArchive& archive_;
  const std::string& path_;
  const Callback& callback_;
  Transaction* const transaction_;

  std::mutex mutex_;
  std::condition_variable work_;  // a job is queued, or the workers are to end
  std::condition_variable done_;  // a job is done
  std::deque<Job> queue_;
  std::vector<Outcome> outcomes_;
  std::size_t inFlight_ = 0;
  std::size_t nextMessage_ = 0;
  std::size_t firstFailure_ = std::numeric_limits<std::size_t>::max();
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

common::Result<std::string> install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    bool allowRemove, const Callback& callback, Transaction* transaction) {
  // Whatever stands at path is the earlier target, a dangling link too: the
  // link goes, never what it names.
  if (allowRemove && fsutils::IsTaken(path)) {
    notify(callback, common::Format("Removing directory %s", path));
    common::Error err = transaction != nullptr ? transaction->SetAside(path) : removeAll(path);
    if (err) return {"", common::Errorf("Error while removing directory %s (%s)", path, err)};
  } else if (allowRemove && transaction != nullptr) {
    if (auto err = transaction->WillCreate(path)) return {"", std::move(err)};
  }

  auto [archive, openErr] = ZipArchive::Open(fileContent);
  // The image has no name of its own, so the error names the target directory.
  if (openErr) return {"", common::Errorf("Error while reading zip file %s (%s)", path, openErr)};

  // The first failure ends the extraction; what was written before it stays.
  if (auto err = Extraction(archive, path, callback, transaction).Run()) return {"", std::move(err)};
  // path itself is never created here: it comes into being as the parent of
  // the first entry written, so an archive without entries creates nothing.
  return {path, {}};
}

}  // namespace

common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback) {
  return install(fileContent, path, existing == ExistingTarget::Remove, callback, nullptr);
}

common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback, Transaction& transaction) {
  return install(fileContent, path, existing == ExistingTarget::Remove, callback, &transaction);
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
