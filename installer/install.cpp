#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "arriving_archive.h"
#include "common/format.h"
#include "common/path.h"
#include "extraction.h"
#include "fsutils/descriptors.h"
#include "image_bytes.h"
#include "installer/installer.h"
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

}  // namespace

unsigned usableCpus() {
#ifdef __linux__
  // A container, taskset or cgroup may leave the process fewer CPUs than the
  // machine has: as many workers as the machine has would only share them.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
#endif
  // macOS binds no process to CPUs: every core is one it may run on.
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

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
// its directories (through the target tree, by descriptors) and links, and
// claims each regular file's path; making each file, decoding its data and
// writing it run on worker threads, several files at once, small files handed
// over in batches so that a hand-off is paid per batch. Progress
// messages go to the callback on the calling thread, in archive order, as soon
// as an entry and every one before it are done. When an entry fails, the
// outcome is exactly that of extracting the entries one after the other: the
// messages of the entries before it, its error, and nothing of the entries
// after it: the files queued after it are not written, and what the entries
// after it made in the meantime is removed again.
class Extraction {
 public:
  Extraction(const ZipArchive& archive, ImageBytes& bytes, TargetTree& tree, const Callback& callback,
             rollback::Transaction& transaction, const ExtractionHooks& hooks)
      : archive_(archive),
        bytes_(bytes),
        tree_(tree),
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
    bytes_.BeforeWaiting({});
  }

  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  common::Error Run() {
    startWorkers();
    // Whenever this thread is about to wait for bytes of the image, the files
    // prepared so far go to the workers first: the bytes may wait for them.
    bytes_.BeforeWaiting([this] { handOver(); });
    const std::size_t count = outcomes_.size();
    for (std::size_t index = 0; index < count && !failedBefore(index); ++index) {
      try {
        prepare(index);
      } catch (...) {
        std::lock_guard lock(mutex_);
        fail(index, std::current_exception());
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
    const std::size_t failed = firstFailure_.load();
    if (failed < count) {
      undoAfter(failed);
      return errorOf(failed);
    }
    // Each directory changed, once its changes are done, for the commit.
    return tree_.Close();
  }

 private:
  // Files handed over and not yet written, at most: each may hold its
  // directory's descriptor open, and macOS gives a process 256 by default.
  static constexpr std::size_t kMaxFilesInFlight = 64;
  // A batch is handed over once it holds this many files or bytes; a file
  // this large goes alone.
  static constexpr std::size_t kBatchFiles = 16;
  static constexpr std::uint64_t kBatchBytes = 512 * 1024;

  struct Outcome {
    bool done = false;
    common::Error err;             // as Install returns it
    std::exception_ptr exception;  // or what ended the entry instead
    std::string message;
    std::vector<std::string> created;  // what the entry made, below the base, parents first
  };

  // A file to write: made by the worker that writes it, in its directory,
  // which the job holds open.
  struct Job {
    std::size_t index;
    std::unique_ptr<common::Reader> reader;
    std::shared_ptr<TargetTree::OpenDirectory> directory;
    rollback::Target target;
    std::uint32_t mode;
  };
  using Batch = std::vector<Job>;

  bool isLink(std::size_t index) const {
    return entryKindAndMode(archive_.Entries()[index]).kind == EntryKind::Symlink;
  }

  // The failed entry's error, as extracting it alone would return it.
  common::Error errorOf(std::size_t index) {
    Outcome& outcome = outcomes_[index];
    if (!outcome.exception) return std::move(outcome.err);
    return notCreated(index, common::ExceptionError(outcome.exception));
  }

  // An entry's file or link that could not be made, named as the archive
  // names it, so that every way of failing to make it reads alike.
  common::Error notCreated(std::size_t index, const common::Error& err) const {
    return common::Errorf(isLink(index) ? "Couldn't create symlink to %s (%s)" : "Couldn't create file %s (%s)",
                          ShownEntryName(archive_.Entries()[index].name), err);
  }

  void startWorkers() {
    const unsigned count = usableCpus();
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
    return outcomes_[index].done && (outcomes_[index].err || outcomes_[index].exception);
  }

  // Records an entry's outcome; the caller holds the lock. Allocates nothing
  // on failure, so that running out of memory fails the entry like any error.
  void finish(std::size_t index, common::Error err, std::string message) {
    Outcome& outcome = outcomes_[index];
    const bool failed = static_cast<bool>(err);
    outcome.err = std::move(err);
    outcome.message = std::move(message);
    outcome.done = true;
    if (failed) markFailed(index);
    if (waitingForEarlier_ > 0) done_.notify_all();
  }

  void fail(std::size_t index, std::exception_ptr exception) {
    Outcome& outcome = outcomes_[index];
    outcome.exception = std::move(exception);
    outcome.done = true;
    markFailed(index);
    if (waitingForEarlier_ > 0) done_.notify_all();
  }

  void markFailed(std::size_t index) {
    std::size_t first = firstFailure_.load();
    while (index < first && !firstFailure_.compare_exchange_weak(first, index)) {
    }
    if (hooks_.failed) hooks_.failed(index);
  }

  void fail(std::size_t index, const common::Error& err) {
    std::lock_guard lock(mutex_);
    finish(index, notCreated(index, err), "");
  }

  void failToOpen(std::size_t index, const common::Error& err) {
    std::lock_guard lock(mutex_);
    finish(index, common::Errorf("Couldn't open zipped file %s (%s)", ShownEntryName(archive_.Entries()[index].name), err),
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
    if (isNew) {
      // A claim on the path last found free of claims makes it one to walk again.
      const std::string& key = claim->first;
      if (pathWithoutClaims_ && pathWithoutClaims_->starts_with(key) &&
          (pathWithoutClaims_->size() == key.size() || (*pathWithoutClaims_)[key.size()] == '/')) {
        pathWithoutClaims_.reset();
      }
      return {};
    }
    return common::Errorf("the path %s is written by the earlier entry %s too", tree_.PathOf(real),
                          archive_.Entries()[claim->second].name);
  }

  // Where an entry goes: its full path (for messages), its cleaned name, and
  // that name's last element and directory.
  struct Names {
    std::string pathToFile;
    std::string relative;
    std::string name;
    std::string parent;
  };

  // The entry's work on this thread, as extracting it alone would do it. The
  // entry's part of the image is let go once that work is done or, for a
  // file, once it is written.
  void prepare(std::size_t index) {
    const ZipEntry& entry = archive_.Entries()[index];
    ImageBytes::Lease lease(bytes_, archive_.ReadRange(entry));
    auto [pathToFile, pathErr] = EntryTargetPath(tree_.Root(), entry.name);
    if (pathErr) return fail(index, pathErr);
    const std::string relative = common::CleanPath(entry.name);
    const std::size_t slash = relative.rfind('/');
    const Names names{pathToFile, relative, slash == std::string::npos ? relative : relative.substr(slash + 1),
                      slash == std::string::npos ? "" : relative.substr(0, slash)};
    const KindAndMode kindAndMode = entryKindAndMode(entry);
    switch (kindAndMode.kind) {
      case EntryKind::Directory:
        return prepareDirectory(index, names);
      case EntryKind::Symlink:
        return prepareLink(index, names, std::move(lease));
      case EntryKind::RegularFile:
        return prepareFile(index, names, kindAndMode.mode, std::move(lease));
    }
  }

  // Directories always get 0755. A failure to make one is deliberately not one
  // of the extraction's: whatever is wrong surfaces, with its path, when an
  // entry is written beneath the directory. A link on its way that leads out
  // is refused all the same.
  void prepareDirectory(std::size_t index, const Names& names) {
    if (!awaitFilesOnTheWay(index, names.relative)) return;
    const TargetTree::Opened opened =
        tree_.Open(names.relative, TargetTree::Links::FollowInside, &outcomes_[index].created);
    if (opened.refused) return fail(index, opened.err);
    return succeed(index, common::Format("Directory created: %s ", names.pathToFile));
  }

  void prepareLink(std::size_t index, const Names& names, ImageBytes::Lease lease) {
    const ZipEntry& entry = archive_.Entries()[index];
    auto [contentReader, openErr] = archive_.OpenEntry(entry, bytes_, std::move(lease));
    if (openErr) return failToOpen(index, openErr);
    auto [target, readErr] = readSymlinkTarget(*contentReader);
    if (readErr) return fail(index, readErr);
    if (auto err = checkSymlinkTarget(tree_.Root(), names.pathToFile, target)) return fail(index, err);
    if (!awaitFilesOnTheWay(index, names.parent)) return;
    const TargetTree::Opened opened = tree_.Open(names.parent, TargetTree::Links::Refuse, &outcomes_[index].created);
    if (opened.refused) return fail(index, opened.err);
    if (opened.err) {
      return fail(index, common::Errorf("Couldn't create directory %s (%s)", names.pathToFile, opened.err));
    }
    const std::string real = common::PathBelow(opened.directory.real, names.name);
    if (auto err = claimPath(index, real)) return fail(index, err);
    if (auto err = createSymlinkAt(target, opened.directory.fd, names.name, names.pathToFile)) return fail(index, err);
    tree_.Changed(names.parent);
    outcomes_[index].created.push_back(tree_.BelowBase(real));
    return succeed(index, common::Format("Symlink created: %s", names.pathToFile));
  }

  void prepareFile(std::size_t index, const Names& names, std::uint32_t mode, ImageBytes::Lease lease) {
    const ZipEntry& entry = archive_.Entries()[index];
    Outcome& outcome = outcomes_[index];  // this thread's alone until handed over
    // A link on the way that leads out is refused before anything else; the
    // missing directories are made only once the entry's data can be read.
    if (!awaitFilesOnTheWay(index, names.parent)) return;
    TargetTree::Opened opened = tree_.Open(names.parent, TargetTree::Links::FollowInside, nullptr, false);
    if (opened.refused) return fail(index, opened.err);
    auto [contentReader, openErr] = archive_.OpenEntry(entry, bytes_, std::move(lease));
    if (openErr) return failToOpen(index, openErr);
    if (opened.err) {
      opened = tree_.Open(names.parent, TargetTree::Links::FollowInside, &outcome.created);
      if (opened.refused) return fail(index, opened.err);
      if (opened.err) return fail(index, common::Errorf("Couldn't create file %s (%s)", names.pathToFile, opened.err));
    }
    const std::string real = common::PathBelow(opened.directory.real, names.name);
    if (auto err = claimPath(index, real)) return fail(index, err);
    rollback::Target target;
    target.dirFd = opened.directory.fd;
    target.name = names.name;
    target.place.relative = tree_.BelowBase(real);
    target.path = names.pathToFile;
    tree_.Changed(names.parent);

    std::unique_ptr<common::Reader> reader = std::move(contentReader);
    if (hooks_.wrapReader) reader = hooks_.wrapReader(index, std::move(reader));
    // A large file goes alone, so that small ones are not held up behind it.
    if (entry.size >= kBatchBytes) handOver();
    pending_.push_back({index, std::move(reader), opened.directory.handle, std::move(target), mode});
    pendingBytes_ += entry.size;
    if (pending_.size() >= kBatchFiles || pendingBytes_ >= kBatchBytes) handOver();
  }

  // A directory on the way to an entry (or the entry's own) whose path an
  // earlier file claimed: that file is made first, as extracting one entry
  // after the other would, so that the directory then meets the file and
  // fails as it would. False when an entry before this one has failed, and
  // this one is not to be prepared.
  bool awaitFilesOnTheWay(std::size_t index, const std::string& relative) {
    // Entries come directory by directory: a path found free of claims stays
    // so until a later claim names it or a directory on it (claimPath), so
    // each directory's path is walked once, not once for each of its files.
    std::string folded = foldedCase(relative);
    if (pathWithoutClaims_ == folded) return !failedBefore(index);
    bool claimed = false;
    bool earlierFailed = false;
    for (std::size_t slash = folded.find('/');; slash = folded.find('/', slash + 1)) {
      const auto claim = written_.find(folded.substr(0, slash));
      if (claim != written_.end()) {
        claimed = true;
        if (!earlierFailed) earlierFailed = !awaitEntry(claim->second);
      }
      if (slash == std::string::npos) break;
    }
    if (!claimed) pathWithoutClaims_ = std::move(folded);
    return !earlierFailed && !failedBefore(index);
  }

  // Waits until the entry is done; false when it, or one before it, failed.
  bool awaitEntry(std::size_t index) {
    {
      std::lock_guard lock(mutex_);
      if (outcomes_[index].done) return !failedBefore(index + 1);
    }
    handOver();
    std::unique_lock lock(mutex_);
    ++waitingForEarlier_;
    done_.wait(lock, [&] { return outcomes_[index].done || failedBefore(index); });
    --waitingForEarlier_;
    return !failedBefore(index + 1);
  }

  // Hands the files prepared since the last hand-over to the workers, as one
  // batch; without workers, writes them here. Only a batch that is queued
  // counts as in flight: one that cannot be queued (memory running out) fails
  // its first file, so that none of it is written and nothing waits for it.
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
      try {
        queue_.push_back(std::move(batch));  // leaves the batch as it was when it throws
      } catch (...) {
        fail(batch.front().index, std::current_exception());
        return;
      }
      inFlight_ += queue_.back().size();
    }
    work_.notify_one();
  }

  // Makes each file and decodes its data into it, on any thread. A file
  // after an entry that has failed is not written: it is never made, or is
  // removed with what the later entries made. Whatever is thrown while a file
  // is written (memory running out, say) is that file's failure, and the
  // files after it in the batch are not written.
  void writeBatch(Batch& batch) {
    std::size_t current = 0;
    try {
      for (; current < batch.size(); ++current) {
        Job& job = batch[current];
        if (failedBefore(job.index)) continue;
        auto [written, err] = write(job);
        job.reader.reset();  // closing a read stream has no outcome worth checking
        job.directory.reset();
        if (!written && !err) continue;  // an earlier entry failed first: not started
        std::lock_guard lock(mutex_);
        if (err) {
          finish(job.index, notCreated(job.index, err), "");
          return;
        }
        finish(job.index, {}, common::Format("File created: %s", job.target.path));
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      fail(batch[current].index, std::current_exception());
    }
  }

  // One file made and written: whether it was started, and its error.
  common::Result<bool> write(Job& job) {
    auto [fd, createErr] = transaction_.CreateFile(job.target, job.mode);
    if (createErr) return {true, std::move(createErr)};
    if (fd) {
      {
        std::lock_guard lock(mutex_);
        outcomes_[job.index].created.push_back(job.target.place.relative);
      }
      return {true, transaction_.Fill(*job.reader, std::move(fd), job.target.path, job.mode)};
    }
    // Something stands there already: it is replaced as extracting alone
    // would replace it, once every entry before this one is done, so that
    // nothing that was there is touched after an earlier entry has failed.
    // One such file is replaced at a time: each waits for the one before.
    if (!everyEntryDoneBefore(job.index)) return {false, {}};
    return {true, transaction_.WriteFileAt(job.target, job.mode, *job.reader, rollback::Transaction::NewFile::InPlace)};
  }

  // Waits until every entry before index is done; false when one of them
  // failed.
  bool everyEntryDoneBefore(std::size_t index) {
    std::unique_lock lock(mutex_);
    ++waitingForEarlier_;
    done_.wait(lock, [&] {
      while (donePrefix_ < index && outcomes_[donePrefix_].done) ++donePrefix_;
      return donePrefix_ >= index || failedBefore(index);
    });
    --waitingForEarlier_;
    return !failedBefore(index);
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
      const std::size_t size = batch.size();
      batch.clear();  // the descriptors of files not written are closed here
      lock.lock();
      inFlight_ -= size;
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
      while (nextMessage_ < outcomes_.size() && outcomes_[nextMessage_].done && !outcomes_[nextMessage_].err &&
             !outcomes_[nextMessage_].exception) {
        messages.push_back(std::move(outcomes_[nextMessage_].message));
        ++nextMessage_;
      }
    }
    for (const std::string& message : messages) notify(callback_, message);
  }

  // Removes what the entries after the failed one made while it was being
  // written, newest first, by descriptors from the base.
  void undoAfter(std::size_t failed) {
    for (std::size_t index = outcomes_.size(); index-- > failed + 1;) {
      std::vector<std::string>& created = outcomes_[index].created;
      for (auto path = created.rbegin(); path != created.rend(); ++path) {
        // Not failures of the extraction: its error is the earlier entry's.
        auto [parent, walkErrno] = fsutils::OpenParentAt(tree_.BaseFd(), *path);
        if (!parent) continue;
        const std::string name = fsutils::LastElement(*path);
        const bool directory = S_ISDIR(fsutils::KindAt(parent.Get(), name));
        (void)::unlinkat(parent.Get(), name.c_str(), directory ? AT_REMOVEDIR : 0);
      }
    }
  }

  const ZipArchive& archive_;
  ImageBytes& bytes_;
  TargetTree& tree_;
  const Callback& callback_;
  rollback::Transaction& transaction_;
  const ExtractionHooks& hooks_;

  // This thread's alone.
  Batch pending_;
  std::uint64_t pendingBytes_ = 0;
  std::unordered_map<std::string, std::size_t> written_;
  std::optional<std::string> pathWithoutClaims_;  // folded, as written_'s keys

  std::mutex mutex_;
  std::condition_variable work_;  // a batch is queued, or the workers are to end
  std::condition_variable done_;  // a batch is done, or an entry that a worker waits for
  std::deque<Batch> queue_;
  std::vector<Outcome> outcomes_;
  std::size_t inFlight_ = 0;  // files queued or being written
  std::size_t nextMessage_ = 0;
  std::size_t donePrefix_ = 0;         // every entry before it is done
  std::size_t waitingForEarlier_ = 0;  // workers waiting for the entries before theirs
  std::atomic<std::size_t> firstFailure_ = std::numeric_limits<std::size_t>::max();
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

// Whatever stands at the launcher's place is the earlier target, a dangling
// link too: it is set aside, never followed; where nothing stands, the place
// is this run's own.
common::Error setAsideOrClaim(const rollback::Place& place, const std::string& path, const Callback& callback,
                              rollback::Transaction& transaction) {
  auto [parent, walkErrno] = fsutils::OpenParentAt(transaction.InstallationFd(), place.relative);
  int kindErrno = 0;
  const bool taken = parent ? fsutils::KindAt(parent.Get(), fsutils::LastElement(place.relative), &kindErrno) != 0 ||
                                  kindErrno != 0
                            : walkErrno != ENOENT;
  if (!taken) return transaction.WillCreate({place});
  notify(callback, common::Format("Removing directory %s", path));
  if (auto err = transaction.SetAside(place, path)) {
    return common::Errorf("Error while removing directory %s (%s)", path, err);
  }
  return {};
}

// Extracting into a directory that holds other things already, the paths the
// entries create anew are journaled before anything is written: for each
// entry, the first path on its way down at which nothing stands, by its real
// place. A new directory stands for everything beneath it; a link that stood
// before the run is followed as the extraction follows it (inside the
// target), so that what is made through it is journaled where it is made;
// below a file, or a link the extraction will not follow, nothing new is
// made. The names are read from the archive, so a failure half-way still
// finds every path the extraction may have created.
common::Error journalNewPaths(const ZipArchive& archive, TargetTree& tree, const rollback::Place& place,
                              rollback::Transaction& transaction) {
  if (tree.Open("", TargetTree::Links::FollowInside, nullptr, false).err) {
    return place.relative.empty() ? common::Error() : transaction.WillCreate({place});
  }
  std::vector<rollback::Place> created;
  std::vector<std::string> newPaths;
  std::vector<std::string> directories = {""};
  const auto known = [](const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
  for (const ZipEntry& entry : archive.Entries()) {
    if (EntryTargetPath(tree.Root(), entry.name).err) continue;  // never written
    const std::string relative = common::CleanPath(entry.name);
    std::string reached;
    bool more = true;
    common::ForEachElement(relative, [&](std::string_view element) {
      if (!more) return;
      const std::string parent = reached;
      reached = reached.empty() ? std::string(element) : reached + "/" + std::string(element);
      if (known(directories, reached)) return;
      // The parent as the extraction reaches it: through the links on its way.
      const TargetTree::Opened opened = tree.Open(parent, TargetTree::Links::FollowInside, nullptr, false);
      if (opened.err) {
        more = false;
        return;
      }
      const std::string real =
          opened.directory.real.empty() ? std::string(element) : opened.directory.real + "/" + std::string(element);
      if (known(newPaths, real)) {
        more = false;
        return;
      }
      const mode_t kind = fsutils::KindAt(opened.directory.fd, std::string(element));
      if (kind == 0) {
        newPaths.push_back(real);
        created.push_back({rollback::Root::Installation, tree.BelowBase(real)});
      }
      if (S_ISDIR(kind) || S_ISLNK(kind)) {
        directories.push_back(reached);
      } else {
        more = false;
      }
    });
  }
  return transaction.WillCreate(created);
}

// The place of path in the transaction: in or below its installation
// directory, and not that directory itself when it is to be set aside.
common::Result<rollback::Place> placeOf(const std::string& path, bool allowRemove,
                                        rollback::Transaction& transaction) {
  auto [place, placeErr] = transaction.PlaceOf(path);
  if (!placeErr && (place.root != rollback::Root::Installation || (allowRemove && place.relative.empty()))) {
    placeErr = common::Errorf("the path %s is not one the installation may write", path);
  }
  return {std::move(place), std::move(placeErr)};
}

// Everything after the archive's directory is read and whatever stood at
// path is dealt with: the paths to be created are journaled, then the
// entries extracted. The first failure ends the extraction; what was written
// before it stays.
common::Error extract(const ZipArchive& archive, ImageBytes& bytes, const rollback::Place& place,
                      const std::string& path, bool allowRemove, const Callback& callback,
                      rollback::Transaction& transaction, const ExtractionHooks& hooks) {
  TargetTree tree(transaction.InstallationFd(), place.relative, path, transaction.Pending());
  if (!allowRemove) {
    if (auto err = journalNewPaths(archive, tree, place, transaction)) return err;
  }
  return Extraction(archive, bytes, tree, callback, transaction, hooks).Run();
}

common::Result<std::string> install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    bool allowRemove, const Callback& callback, rollback::Transaction& transaction,
                                    const ExtractionHooks& hooks) {
  auto [place, placeErr] = placeOf(path, allowRemove, transaction);
  if (placeErr) return {"", std::move(placeErr)};
  if (allowRemove) {
    if (auto err = setAsideOrClaim(place, path, callback, transaction)) return {"", std::move(err)};
  }
  auto [archive, openErr] = ZipArchive::Open(fileContent);
  // The image has no name of its own, so the error names the target directory.
  if (openErr) return {"", common::Errorf("Error while reading zip file %s (%s)", path, openErr)};
  ImageBytes bytes(fileContent);
  if (auto err = extract(archive, bytes, place, path, allowRemove, callback, transaction, hooks)) {
    return {"", std::move(err)};
  }
  // path itself is never created here: it comes into being as the parent of
  // the first entry written, so an archive without entries creates nothing.
  return {path, {}};
}

// The image decoded whole first, then extracted from memory: for a source
// whose directory is not known before its image is decoded.
common::Result<std::string> installWhole(ArchiveSource& source, const std::string& path, bool allowRemove,
                                         const Callback& callback, rollback::Transaction& transaction,
                                         const ExtractionHooks& hooks) {
  auto [decoded, err] = DecodeWhole(source);
  if (err) return {"", std::move(err)};
  return install(decoded.view(), path, allowRemove, callback, transaction, hooks);
}

// Extraction while the image is decoded, its directory read from the tail
// the source recorded. The decoding's error comes first: an image that does
// not decode whole is a damaged payload, whatever else failed on its way.
common::Result<std::string> installArriving(ArchiveSource& source, const std::string& path, bool allowRemove,
                                            const Callback& callback, rollback::Transaction& transaction,
                                            const ExtractionHooks& hooks) {
  std::unique_ptr<ArrivingArchive> arriving = ArrivingArchive::Start(source, hooks.windowSize, hooks.windows);
  if (!arriving) return installWhole(source, path, allowRemove, callback, transaction, hooks);
  auto [place, err] = placeOf(path, allowRemove, transaction);
  if (!err && allowRemove) err = setAsideOrClaim(place, path, callback, transaction);
  if (!err) {
    err = extract(arriving->Archive(), arriving->Bytes(), place, path, allowRemove, callback, transaction, hooks);
  }
  if (common::Error decodeErr = arriving->Finish()) return {"", std::move(decodeErr)};
  if (err) return {"", std::move(err)};
  return {path, {}};
}

// Every exception, whatever throws it, ends the extraction as its error.
template <typename Step>
common::Result<std::string> guarded(const Step& step) {
  try {
    return step();
  } catch (...) {
    return {"", common::ExceptionError(std::current_exception())};
  }
}

}  // namespace

common::Result<std::string> installWithHooks(std::span<const std::uint8_t> fileContent, const std::string& path,
                                             bool allowRemove, const Callback& callback,
                                             rollback::Transaction& transaction, const ExtractionHooks& hooks) {
  return guarded([&] { return install(fileContent, path, allowRemove, callback, transaction, hooks); });
}

common::Result<std::string> installWithHooks(ArchiveSource& source, const std::string& path, bool allowRemove,
                                             const Callback& callback, rollback::Transaction& transaction,
                                             const ExtractionHooks& hooks) {
  return guarded([&] { return installArriving(source, path, allowRemove, callback, transaction, hooks); });
}

common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback,
                                    rollback::Transaction& transaction) {
  return installWithHooks(fileContent, path, existing == ExistingTarget::Remove, callback, transaction, {});
}

common::Result<std::string> Install(ArchiveSource& source, const std::string& path, ExistingTarget existing,
                                    const Callback& callback, rollback::Transaction& transaction) {
  return installWithHooks(source, path, existing == ExistingTarget::Remove, callback, transaction, {});
}

common::Result<std::uint64_t> RecordedTailStart(std::span<const std::uint8_t> image) {
  auto [archive, err] = ZipArchive::Open(image);
  if (err) return {0, std::move(err)};
  return {archive.TailStart(), {}};
}

}  // namespace installer
