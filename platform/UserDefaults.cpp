#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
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

UserDefaults& UserDefaults::shared() {
    // Never destroyed: instances may still read it while the process exits.
    static UserDefaults* defaults = new UserDefaults(defaultPath());
    return *defaults;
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

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
    std::lock_guard lock(mutex_);
    values_ = readFileLocked();
    stamp_ = stampNow();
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

UserDefaults::FileStamp UserDefaults::stampNow() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return {};
    return {true, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, std::int64_t(st.st_size),
            std::uint64_t(st.st_ino)};
}

std::map<std::string, json::Json> UserDefaults::readFileLocked() {
    std::error_code ec;
    if (!fs::exists(file_, ec)) return {};
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    std::optional<json::Json> parsed;
    if (in) parsed = json::parse(text.str(), {.maxBytes = std::size_t(16) << 20, .maxDepth = 64});
    if (parsed && parsed->is_object()) {
        std::map<std::string, json::Json> values;
        for (auto it = parsed->begin(); it != parsed->end(); ++it) values[it.key()] = it.value();
        return values;
    }
    // Unreadable: keep it aside under a new name and start from defaults.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    fs::path aside = file_;
    aside += std::string(".corrupt-") + stamp + "-" + std::to_string(getpid());
    fs::rename(file_, aside, ec);
    if (ec) {
        // It could not be moved: never write over it.
        writable_ = false;
    } else {
        keptAside_ = aside;
    }
    return {};
}

bool UserDefaults::writeFileLocked() {
    if (!writable_) return false;
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    json::Json object = json::Json::object();
    for (const auto& [key, value] : values_) object[key] = value;
    auto text = json::dumpCompact(object);
    if (!text) return false;
    static std::atomic<unsigned> counter{0};
    fs::path temp = file_.parent_path() /
                    ("." + file_.filename().string() + ".tmp-" + std::to_string(getpid()) + "-" +
                     std::to_string(counter++));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string& bytes = *text;
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += std::size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        fs::rename(temp, file_, ec);
        ok = !ec;
    }
    if (!ok) fs::remove(temp, ec);
    stamp_ = stampNow();
    return ok;
}

namespace {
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

bool UserDefaults::mergeFileIfChangedLocked(std::set<std::string>& changed) {
    if (stampNow() == stamp_) return false;
    auto fresh = readFileLocked();
    changed.merge(changedKeys(values_, fresh));
    values_ = std::move(fresh);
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
        // Merge what another process wrote since we last looked, so that its
        // keys survive our write.
        mergeFileIfChangedLocked(changed);
        auto it = values_.find(key);
        if (it == values_.end() || it->second != value) changed.insert(key);
        values_[key] = std::move(value);
        written = writeFileLocked();
    }
    for (const auto& k : changed) changed_.emit(k);
    return written;
}

bool UserDefaults::remove(const std::string& key) {
    std::set<std::string> changed;
    bool written;
    {
        std::lock_guard lock(mutex_);
        mergeFileIfChangedLocked(changed);
        if (values_.erase(key)) changed.insert(key);
        written = writeFileLocked();
    }
    for (const auto& k : changed) changed_.emit(k);
    return written;
}

bool UserDefaults::reloadIfChanged() {
    std::set<std::string> changed;
    {
        std::lock_guard lock(mutex_);
        if (!mergeFileIfChangedLocked(changed)) return false;
        stamp_ = stampNow();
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
    if (inotify_add_watch(watch->fd, file_.parent_path().c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) < 0)
        return;
    const int fd = watch->fd;
    watch->watchId = Dispatch::main().addReadWatch(fd, [this, fd] {
        alignas(inotify_event) char events[4096];
        while (::read(fd, events, sizeof events) > 0) {
        }
        reloadIfChanged();
    });
    watch_ = std::move(watch);
}

}  // namespace zorva
