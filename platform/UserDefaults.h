#pragma once
// The per-user preferences store: one JSON object in a file shared by every
// instance in the process (and by other processes of the same user).
//
//   ${XDG_CONFIG_HOME:-$HOME/.config}/zorvane/preferences.json
//   (ZORVA_PREFERENCES_FILE overrides the path)
//
// A missing key reads as the caller's default, and so does a key holding the
// wrong type.
//
// Writes: each write takes an advisory lock (flock on "preferences.json.lock"
// beside the file, never on the file itself, which every write replaces),
// reads the file afresh, applies this process's changes on top and replaces
// the file atomically (temp file + rename), so that writers in several
// processes take turns and keep each other's keys. A file reached through a
// symbolic link (a dotfile manager's) is written through to the link's
// target: the temp file is made beside the target and renamed over it, and
// the link stays.
//
// Files that do not read:
// - not a JSON object (corrupt): reads as all defaults and is moved aside
//   under a new name, never overwritten;
// - cannot be read at all (no permission, not a regular file, an I/O
//   error): left in place untouched; reads give defaults and writes fail.
// A write that fails keeps its value in memory for this process and says so
// by returning false.
//
// Changes made by another process are picked up by a watch on the file's
// folder (and its link target's folder) that runs on the main loop while
// anyone observes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/Export.h"
#include "platform/Json.h"
#include "platform/Published.h"

namespace zorva {

class ZORVA_API UserDefaults {
public:
    // The process-wide store, at the path above.
    static UserDefaults& shared();
    // When the library unloads, once no thread of ours runs and every view
    // is gone: frees the process-wide store and closes its folder watch. A
    // later shared() makes a new one.
    static void releaseShared();
    static std::filesystem::path defaultPath();

    // How long a write waits for another process to finish its own before
    // it gives up (and fails) rather than stall its caller.
    static constexpr double defaultLockWaitSeconds = 2.0;

    explicit UserDefaults(std::filesystem::path file, double lockWaitSeconds = defaultLockWaitSeconds);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    std::optional<json::Json> value(const std::string& key) const;
    bool boolValue(const std::string& key, bool fallback) const;
    double doubleValue(const std::string& key, double fallback) const;
    std::string stringValue(const std::string& key, const std::string& fallback) const;

    // Stores the value and writes the file; observers of the key run on the
    // calling thread after the value took effect. False when the file could
    // not be written: it cannot be read, or moved aside, or the folder is not
    // writable, or another process held the lock too long. The value is then
    // kept in memory for this process, and the next write that succeeds
    // stores it too.
    bool set(const std::string& key, json::Json value);
    bool remove(const std::string& key);

    // Called with the key after any change to it, from this process (on the
    // writing thread) or another one (on the main loop).
    [[nodiscard]] Subscription observe(std::function<void(const std::string& key)> callback);

    // Re-reads the file if it changed on disk; notifies the keys whose value
    // changed. Returns true when something changed.
    bool reloadIfChanged();

    // Where a corrupt file was moved, if that happened.
    std::optional<std::filesystem::path> lastKeptAside() const;

    // What a file looked like on disk, to tell a changed file from the same one.
    struct FileStamp {
        bool exists = false;
        std::int64_t mtimeNs = 0;
        std::int64_t ctimeNs = 0;  // moves on chmod, so a file made readable is read again
        std::int64_t size = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stampOf(const std::filesystem::path& target);

private:
    using Values = std::map<std::string, json::Json>;
    // A change of this process not yet on disk: a value, or none for a removal.
    using PendingChanges = std::map<std::string, std::optional<json::Json>>;

    // Reads the target (the file with its links followed) and sets values_ to
    // what it holds with pending_ on top; moves a corrupt file aside (taking
    // the write lock for that unless the caller holds it). Sets stamp_,
    // fileUsable_ and fileMode_. Keys whose value changed are added to
    // `changed`. Caller holds mutex_.
    void loadLocked(const std::filesystem::path& target, bool haveWriteLock, std::set<std::string>& changed);
    // Records the change, then under the write lock reloads and replaces the
    // file with values_; clears pending_ on success. Caller holds mutex_.
    bool writeChangeLocked(const std::string& key, std::optional<json::Json> value, std::set<std::string>& changed);
    // Writes values_ to a temp file beside the target and renames it over.
    bool replaceFile(const std::filesystem::path& target) const;
    void replaceValuesLocked(Values fresh, std::set<std::string>& changed);
    void startWatching();

    const std::filesystem::path file_;
    const double lockWaitSeconds_;
    mutable std::mutex mutex_;  // guards values_, pending_, stamp_, fileUsable_, fileMode_, keptAside_
    Values values_;             // the file's values with pending_ applied
    PendingChanges pending_;
    FileStamp stamp_;           // of the file as last read or written
    bool fileUsable_ = true;    // false while the file cannot be read (or moved aside)
    std::optional<unsigned> fileMode_;  // permission bits of the file read, kept when it is replaced
    std::optional<std::filesystem::path> keptAside_;
    Signal<std::string> changed_;

    struct Watch;
    std::shared_ptr<Watch> watch_;  // main loop only
    std::atomic<bool> watchRequested_{false};
};

}  // namespace zorva
