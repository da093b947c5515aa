#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"

namespace zorva {

namespace fs = std::filesystem;

struct UserDefaults::Watch {
    int fd = -1;
    int watchId = 0;
    ~Watch() {
        if (fd >= 0) close(fd);
    }
};

namespace {

// A preferences file is a few hundred bytes; anything beyond this is not one.
constexpr std::size_t maxFileBytes = std::size_t(16) << 20;

// The file a path names once every symbolic link on it is followed; it need
// not exist (a dotfile manager's link may point at a file not made yet).
fs::path resolveLinks(const fs::path& file) {
    fs::path path = file;
    // As many links as the kernel follows; a longer chain (a loop) stays a
    // link, which then fails to open and reads as unreadable.
    for (int links = 0; links < 40; ++links) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return path;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Beside the file, never the file itself: every write replaces the file, and
// a lock on a replaced file excludes nobody.
fs::path lockPathFor(const fs::path& target) {
    return target.parent_path() / (target.filename().string() + ".lock");
}

std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// An advisory lock that writers in every process take around read, merge and
// replace. flock, not fcntl: two stores on the same file within one process
// exclude each other too, and closing some other descriptor of the file does
// not drop it.
class WriteLock {
public:
    static std::optional<WriteLock> acquire(const fs::path& lockFile, double waitSeconds) {
        // Opened for reading only: closing it then raises no change event in
        // the folder that the preferences watch listens to.
        const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
        if (fd < 0) return std::nullopt;
        // Polled rather than blocking: a process stopped while holding the
        // lock must not stall the main loop for ever.
        using Clock = std::chrono::steady_clock;
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitSeconds));
        Clock::duration pause = std::chrono::microseconds(500);
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return WriteLock(fd);
            if (errno == EINTR) continue;
            // A file system without locks (ENOLCK, EINVAL): write unlocked, as
            // nothing better is possible there.
            if (errno != EWOULDBLOCK) return WriteLock(fd);
            const auto now = Clock::now();
            if (now >= deadline) {
                ::close(fd);
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::min(pause, deadline - now));
            pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(20));
        }
    }
    WriteLock(WriteLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    WriteLock& operator=(WriteLock&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~WriteLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }

private:
    explicit WriteLock(int fd) : fd_(fd) {}
    int fd_;
};

enum class FileState {
    missing,     // no file: all defaults, and a write creates it
    ok,          // a JSON object
    corrupt,     // read, but not a JSON object: moved aside
    unreadable,  // cannot be read at all: left alone, never written over
};

struct FileContents {
    FileState state = FileState::missing;
    std::map<std::string, json::Json> values;
    unsigned mode = 0;  // permission bits, when read
};

}  // namespace

namespace {
// Made on first use and never destroyed by a static destructor (at process
// exit those run before the library's unload code); releaseShared frees it.
std::mutex sharedMutex;  // guards making and freeing it
std::atomic<UserDefaults*> sharedDefaults{nullptr};
}  // namespace

UserDefaults& UserDefaults::shared() {
    if (UserDefaults* defaults = sharedDefaults.load(std::memory_order_acquire)) return *defaults;
    std::lock_guard lock(sharedMutex);
    if (!sharedDefaults.load()) sharedDefaults.store(new UserDefaults(defaultPath()), std::memory_order_release);
    return *sharedDefaults.load();
}

void UserDefaults::releaseShared() {
    UserDefaults* defaults;
    {
        std::lock_guard lock(sharedMutex);
        defaults = sharedDefaults.exchange(nullptr);
    }
    // Closes the folder watch's descriptor with it.
    delete defaults;
}

fs::path UserDefaults::defaultPath() {
    if (const char* override = std::getenv("ZORVA_PREFERENCES_FILE"); override && *override)
        return fs::path(override);
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        config = fs::path(home) / ".config";
    }
    return config / "zorvane" / "preferences.json";
}

namespace {

UserDefaults::FileStamp stampFromStat(const struct stat& st) {
    return {true,
            nanoseconds(st.st_mtim),
            nanoseconds(st.st_ctim),
            std::int64_t(st.st_size),
            std::uint64_t(st.st_dev),
            std::uint64_t(st.st_ino)};
}

}  // namespace

UserDefaults::FileStamp UserDefaults::stampOf(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return {};
    return stampFromStat(st);
}

namespace {

// Reads the file without ever blocking on it: a FIFO or device put in its
// place is refused (unreadable) rather than waited on.
FileContents readPreferences(const fs::path& target, UserDefaults::FileStamp& stamp) {
    FileContents contents;
    stamp = {};
    const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        contents.state = errno == ENOENT ? FileState::missing : FileState::unreadable;
        if (contents.state == FileState::unreadable) {
            // Permission bits do not hide the stamp: a later chmod shows.
            struct stat st {};
            if (::stat(target.c_str(), &st) == 0) stamp = stampFromStat(st);
        }
        return contents;
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    if (statted) stamp = stampFromStat(st);
    if (!statted || !S_ISREG(st.st_mode)) {
        ::close(fd);
        contents.state = FileState::unreadable;
        return contents;
    }
    contents.mode = unsigned(st.st_mode) & 07777;

    std::string text;
    char buffer[65536];
    bool tooLarge = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            contents.state = FileState::unreadable;  // an I/O error says nothing of the contents
            return contents;
        }
        if (text.size() + std::size_t(n) > maxFileBytes) {
            tooLarge = true;
            break;
        }
        text.append(buffer, std::size_t(n));
    }
    ::close(fd);

    std::optional<json::Json> parsed;
    if (!tooLarge) parsed = json::parse(text, {.maxBytes = maxFileBytes, .maxDepth = 64});
    if (!parsed || !parsed->is_object()) {
        contents.state = FileState::corrupt;
        return contents;
    }
    contents.state = FileState::ok;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) contents.values[it.key()] = it.value();
    return contents;
}

// Moves the corrupt file aside under a name of its own, provided it is still
// the file that was read. Called with the write lock held, so no writer of
// ours can have replaced it meanwhile.
std::optional<fs::path> moveAside(const fs::path& target, const UserDefaults::FileStamp& read) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || std::uint64_t(st.st_dev) != read.device ||
        std::uint64_t(st.st_ino) != read.inode)
        return std::nullopt;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = target.string() + ".corrupt-" + stamp + "-" + std::to_string(getpid());
    for (int n = 0; n < 100; ++n) {
        const fs::path aside = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        std::error_code ec;
        if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;
        if (::rename(target.c_str(), aside.c_str()) != 0) return std::nullopt;
        return aside;
    }
    return std::nullopt;
}

std::set<std::string> changedKeys(const std::map<std::string, json::Json>& before,
                                  const std::map<std::string, json::Json>& after) {
    std::set<std::string> keys;
    for (const auto& [key, value] : before) {
        auto it = after.find(key);
        if (it == after.end() || it->second != value) keys.insert(key);
    }
    for (const auto& [key, value] : after)
        if (!before.count(key)) keys.insert(key);
    return keys;
}

}  // namespace

UserDefaults::UserDefaults(fs::path file, double lockWaitSeconds)
    : file_(std::move(file)), lockWaitSeconds_(lockWaitSeconds) {
    std::lock_guard lock(mutex_);
    std::set<std::string> changed;
    loadLocked(resolveLinks(file_), false, changed);
}

UserDefaults::~UserDefaults() {
    if (!watchRequested_.load()) return;
    // The watch callback runs on the main loop; removing it there guarantees
    // that no callback is running on this object afterwards.
    auto remove = [this] {
        if (watch_) Dispatch::main().removeWatch(watch_->watchId);
        watch_.reset();
    };
    if (Dispatch::isMainThread()) remove();
    else Dispatch::main().sync(remove);
}

void UserDefaults::replaceValuesLocked(Values fresh, std::set<std::string>& changed) {
    // This process's unwritten changes stay in force over whatever is on disk.
    for (const auto& [key, value] : pending_) {
        if (value) fresh[key] = *value;
        else fresh.erase(key);
    }
    changed.merge(changedKeys(values_, fresh));
    values_ = std::move(fresh);
}

void UserDefaults::loadLocked(const fs::path& target, bool haveWriteLock, std::set<std::string>& changed) {
    FileStamp stamp;
    FileContents contents = readPreferences(target, stamp);
    if (contents.state == FileState::corrupt) {
        // Only a writer may move the file: take the lock and look again, as
        // a writer may have just replaced it with a good one.
        std::optional<WriteLock> lock;
        if (!haveWriteLock) {
            lock = WriteLock::acquire(lockPathFor(target), lockWaitSeconds_);
            if (lock) contents = readPreferences(target, stamp);
        }
        if (contents.state == FileState::corrupt) {
            std::optional<fs::path> aside;
            if (haveWriteLock || lock) aside = moveAside(target, stamp);
            if (aside) {
                keptAside_ = aside;
                contents.state = FileState::missing;
                stamp = {};
            } else {
                // It could not be moved: never write over it.
                contents.state = FileState::unreadable;
            }
        }
    }
    stamp_ = stamp;
    fileUsable_ = contents.state != FileState::unreadable;
    fileMode_ = contents.state == FileState::ok ? std::optional<unsigned>(contents.mode) : std::nullopt;
    // A file that cannot be read tells nothing: all defaults.
    replaceValuesLocked(std::move(contents.values), changed);
}

bool UserDefaults::replaceFile(const fs::path& target) const {
    json::Json object = json::Json::object();
    for (const auto& [key, value] : values_) object[key] = value;
    auto text = json::dumpCompact(object);
    if (!text) return false;
    static std::atomic<unsigned> counter{0};
    // Beside the target, so that the rename stays within its file system.
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                                  std::to_string(getpid()) + "-" + std::to_string(counter++));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return false;
    // A file the user made private stays private.
    bool ok = !fileMode_ || ::fchmod(fd, *fileMode_) == 0;
    const std::string& bytes = *text;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += std::size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

bool UserDefaults::writeChangeLocked(const std::string& key, std::optional<json::Json> value,
                                     std::set<std::string>& changed) {
    pending_[key] = std::move(value);
    // Readers in this process see the change at once, whatever the disk says.
    replaceValuesLocked(values_, changed);

    const fs::path target = resolveLinks(file_);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    auto lock = WriteLock::acquire(lockPathFor(target), lockWaitSeconds_);
    if (!lock) return false;
    // Under the lock no other writer replaces the file until this write is
    // in place: read what is there now, so that its keys survive.
    loadLocked(target, true, changed);
    if (!fileUsable_ || !replaceFile(target)) return false;
    pending_.clear();
    stamp_ = stampOf(target);
    return true;
}

std::optional<json::Json> UserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool UserDefaults::boolValue(const std::string& key, bool fallback) const {
    auto v = value(key);
    auto b = v ? json::toBool(*v) : std::nullopt;
    return b.value_or(fallback);
}

double UserDefaults::doubleValue(const std::string& key, double fallback) const {
    auto v = value(key);
    auto d = v ? json::toDouble(*v) : std::nullopt;
    return d.value_or(fallback);
}

std::string UserDefaults::stringValue(const std::string& key, const std::string& fallback) const {
    auto v = value(key);
    auto s = v ? json::toString(*v) : std::nullopt;
    return s.value_or(fallback);
}

bool UserDefaults::set(const std::string& key, json::Json value) {
    std::set<std::string> changed;
    bool written;
    {
        std::lock_guard lock(mutex_);
        written = writeChangeLocked(key, std::move(value), changed);
    }
    for (const auto& k : changed) changed_.emit(k);
    return written;
}

bool UserDefaults::remove(const std::string& key) {
    std::set<std::string> changed;
    bool written;
    {
        std::lock_guard lock(mutex_);
        written = writeChangeLocked(key, std::nullopt, changed);
    }
    for (const auto& k : changed) changed_.emit(k);
    return written;
}

bool UserDefaults::reloadIfChanged() {
    std::set<std::string> changed;
    {
        std::lock_guard lock(mutex_);
        const fs::path target = resolveLinks(file_);
        if (stampOf(target) == stamp_) return false;
        loadLocked(target, false, changed);
    }
    for (const auto& k : changed) changed_.emit(k);
    return !changed.empty();
}

std::optional<fs::path> UserDefaults::lastKeptAside() const {
    std::lock_guard lock(mutex_);
    return keptAside_;
}

Subscription UserDefaults::observe(std::function<void(const std::string& key)> callback) {
    auto subscription = changed_.subscribe(std::move(callback));
    watchRequested_.store(true);
    auto start = [this] { startWatching(); };
    if (Dispatch::isMainThread()) start();
    else Dispatch::main().async(start);  // the store outlives its observers' loop work
    return subscription;
}

void UserDefaults::startWatching() {
    // Main loop only.
    if (watch_) return;
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    auto watch = std::make_shared<Watch>();
    watch->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->fd < 0) return;
    // The file's own folder, and its link target's when it is a link: a
    // change written through the link (or straight to the target) lands
    // there. A link pointed elsewhere later adds that folder.
    const int fd = watch->fd;
    const fs::path file = file_;
    auto watchFolders = [fd, file] {
        constexpr std::uint32_t events =
            IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;
        const bool own = inotify_add_watch(fd, file.parent_path().c_str(), events) >= 0;
        const fs::path targetFolder = resolveLinks(file).parent_path();
        if (targetFolder != file.parent_path()) inotify_add_watch(fd, targetFolder.c_str(), events);
        return own;
    };
    if (!watchFolders()) return;
    watch->watchId = Dispatch::main().addReadWatch(fd, [this, fd, watchFolders] {
        alignas(inotify_event) char events[4096];
        while (::read(fd, events, sizeof events) > 0) {
        }
        watchFolders();
        reloadIfChanged();
    });
    watch_ = std::move(watch);
}

}  // namespace zorva
