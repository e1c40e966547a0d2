// The program's persistent settings: property-list values under text keys,
// kept in one file, $XDG_CONFIG_HOME/corvane/defaults.plist (format in
// PropertyList.h).
//
// Every change is written at once, atomically: the new file is written beside
// the old one, flushed to disk and renamed over it, and the directory is
// flushed, so a crash at any point leaves either the old or the new file.
// Writers in different processes (the viewer and the corvane command) and
// threads of one process serialise on a lock file; each change is applied to
// the file's current content read under that lock, so one writer never
// undoes what another wrote to other keys.
//
// A file that cannot be read is never replaced: load() reports it, and every
// write fails with the same error until the file reads again.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PropertyValue.h"
#include "platform/Status.h"

namespace corvane::platform {

class UserDefaults {
  public:
    static constexpr const char *kFileName = "defaults.plist";

    // $XDG_CONFIG_HOME/corvane, or $HOME/.config/corvane when XDG_CONFIG_HOME
    // is unset, empty or relative (as the XDG base directory rules say).
    static Status defaultDirectory(std::filesystem::path &out);

    // No I/O happens here; call load() next.
    explicit UserDefaults(std::filesystem::path directory);

    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    // Reads the file into memory. A missing file or directory is an empty
    // store (first start), not an error. On failure the values seen so far
    // are kept and the status says why.
    Status load();

    // Reads the file again, picking up what other processes wrote.
    Status synchronize() { return load(); }

    std::optional<PropertyValue> object(const std::string &key) const;
    // nullopt when the key is missing or holds another kind of value.
    std::optional<std::string> string(const std::string &key) const;
    std::optional<PropertyDictionary> dictionary(const std::string &key) const;
    // Everything, as last read or written.
    PropertyDictionary snapshot() const;

    Status setObject(const std::string &key, PropertyValue value);
    Status removeObject(const std::string &key);

    // Applies `change` to the values as they are on disk, under the lock, and
    // writes the result when `change` returns success (nothing is written
    // otherwise, and its status is returned). Use it for read-modify-write of
    // a key that another process may change meanwhile. `change` runs with the
    // locks held: it must not load or write through any UserDefaults of the
    // same directory.
    Status update(const std::function<Status(PropertyDictionary &values)> &change);

    const std::filesystem::path &directory() const { return directory_; }
    std::filesystem::path filePath() const { return directory_ / kFileName; }

  private:
    Status readFile(PropertyDictionary &out) const;
    Status writeFile(const PropertyDictionary &values) const;
    void removeStaleTemporaries() const;

    const std::filesystem::path directory_;
    // Lock order: writeMutex_, then the lock file, then cacheMutex_.
    // writeMutex_ serialises this object's loads and writes; the lock file
    // serialises writers across objects and processes.
    std::mutex writeMutex_;
    mutable std::mutex cacheMutex_;
    PropertyDictionary cache_;
};

}  // namespace corvane::platform
