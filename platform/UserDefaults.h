#pragma once
// The per-user preferences store: one JSON object in a file shared by every
// instance in the process (and by other processes of the same user).
//
//   ${XDG_CONFIG_HOME:-$HOME/.config}/zorvane/preferences.json
//   (ZORVA_PREFERENCES_FILE overrides the path)
//
// A missing key reads as the caller's default, and so does a key holding the
// wrong type. Writes replace the file atomically (temp file + rename) after
// merging what another process may have written meanwhile. A file that is not
// a JSON object reads as all defaults and is moved aside, never overwritten.
// Changes made by another process are picked up by a watch on the file's
// folder that runs on the main loop while anyone observes.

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
    static std::filesystem::path defaultPath();

    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    std::optional<json::Json> value(const std::string& key) const;
    bool boolValue(const std::string& key, bool fallback) const;
    double doubleValue(const std::string& key, double fallback) const;
    std::string stringValue(const std::string& key, const std::string& fallback) const;

    // Stores the value and writes the file; observers of the key run on the
    // calling thread after the value took effect. False when the file could
    // not be written (the value is kept in memory for this process).
    bool set(const std::string& key, json::Json value);
    bool remove(const std::string& key);

    // Called with the key after any change to it, from this process (on the
    // writing thread) or another one (on the main loop).
    [[nodiscard]] Subscription observe(std::function<void(const std::string& key)> callback);

    // Re-reads the file if it changed on disk; notifies the keys whose value
    // changed. Returns true when something changed.
    bool reloadIfChanged();

    // Where an unreadable file was moved, if that happened.
    std::optional<std::filesystem::path> lastKeptAside() const;

private:
    struct FileStamp {
        bool exists = false;
        std::int64_t mtimeNs = 0;
        std::int64_t size = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp stampNow() const;
    // Reads the file into a map; moves an unreadable one aside. Caller holds mutex_.
    std::map<std::string, json::Json> readFileLocked();
    // When the file's stamp differs from stamp_: reads it, adds the keys whose
    // value differs to `changed` and replaces values_; true if it did. stamp_
    // is left to the caller: after a merge for a write, the write refreshes
    // it, and a write that gives up early leaves it old. Caller holds mutex_.
    bool mergeFileIfChangedLocked(std::set<std::string>& changed);
    bool writeFileLocked();
    void startWatching();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;  // guards values_, stamp_, writable_, keptAside_
    std::map<std::string, json::Json> values_;
    FileStamp stamp_;
    bool writable_ = true;
    std::optional<std::filesystem::path> keptAside_;
    Signal<std::string> changed_;

    struct Watch;
    std::shared_ptr<Watch> watch_;  // main loop only
    std::atomic<bool> watchRequested_{false};
};

}  // namespace zorva
