/*
 * Keeps a dictionary of settings in memory and carries each change through to disk. Getters copy
 * values out of cache_ and never touch the file, while load() refills cache_ from it. setObject()
 * and removeObject() are small callbacks handed to update(), which locks, reads the file afresh,
 * applies the callback, writes if something changed and only then replaces cache_. Reading and
 * writing work on local dictionaries, so a step that fails part way leaves cache_ as it was.
 */
#include "platform/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/PropertyList.h"

namespace corvane::platform {
namespace {

// Far above any real settings file (a handful of servers with their logos);
// a bigger file is not ours, and reading it whole would only waste memory.
constexpr off_t kMaxFileBytes = 64 * 1024 * 1024;

// writeFile() appends six characters to this prefix and removeStaleTemporaries() matches exactly
// that shape, so the two must change together. The lock file's name does not begin with it and so
// survives the clean-up.
constexpr const char *kTempPrefix = ".defaults.plist.";
// The lock has a file of its own because each write renames a new file over the settings file; a
// lock held on that one would stay with the replaced file.
constexpr const char *kLockName = ".defaults.lock";

std::string sysError(const std::string &what, const std::filesystem::path &path, int err) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

// Closes a descriptor on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Gives up ownership, so the destructor will not close the descriptor a second time.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// write() may accept only part of the data, so this loops until nothing is left. On false, errno
// still holds the cause for the caller.
bool writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Missing parents get the default permissions; only the last component is created with 0700, and a
// directory that already exists keeps its mode.
Status ensureDirectory(const std::filesystem::path &dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec)
        return {Errc::io, "cannot create the directory " + dir.parent_path().string() + ": " + ec.message()};
    // The program's own directory is private to the user.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return {Errc::io, sysError("cannot create the directory", dir, errno)};
    }
    struct stat st {};
    // mkdir() reports EEXIST for a plain file too, so the kind is checked here. stat() follows
    // links, which lets a link to a directory pass.
    if (::stat(dir.c_str(), &st) != 0) return {Errc::io, sysError("cannot use the directory", dir, errno)};
    if (!S_ISDIR(st.st_mode)) return {Errc::io, "cannot use " + dir.string() + ": it is not a directory"};
    return {};
}

}  // namespace

Status UserDefaults::defaultDirectory(std::filesystem::path &out) {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // Testing the first character also covers an empty value, whose first character is the
    // terminating NUL.
    if (xdg != nullptr && xdg[0] == '/') {
        out = std::filesystem::path(xdg) / "corvane";
        return {};
    }
    std::string home;
    if (const char *env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
        home = env;
    } else {
        std::vector<char> buf(16384);
        struct passwd pw {};
        struct passwd *found = nullptr;
        // A user without an entry gives a return of 0 with `found` null, hence both tests. pw_dir
        // points into buf, so it is copied into `home` before buf goes away.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
    }
    if (home.empty())
        return {Errc::io, "no settings directory: neither XDG_CONFIG_HOME nor HOME is an absolute path"};
    out = std::filesystem::path(home) / ".config" / "corvane";
    return {};
}

UserDefaults::UserDefaults(std::filesystem::path directory) : directory_(std::move(directory)) {}

// `out` is assigned only on success; every error return leaves it untouched.
Status UserDefaults::readFile(PropertyDictionary &out) const {
    const std::filesystem::path path = filePath();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // ENOTDIR means that a component of the path is not a directory, so the file cannot exist
        // there either.
        if (errno == ENOENT || errno == ENOTDIR) {
            out.clear();
            return {};
        }
        return {Errc::io, sysError("cannot read the settings file", path, errno)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return {Errc::io, sysError("cannot read the settings file", path, errno)};
    if (!S_ISREG(st.st_mode))
        return {Errc::invalidFile, "the settings file " + path.string() + " is not a regular file"};
    // Checked before the reserve() below, which would otherwise allocate whatever size the file
    // claims. A file of exactly 67108864 bytes is still accepted.
    if (st.st_size > kMaxFileBytes) {
        return {Errc::invalidFile, "the settings file " + path.string() +
                                       " is not valid: it is larger than " + std::to_string(kMaxFileBytes) +
                                       " bytes; it was left unchanged"};
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {Errc::io, sysError("cannot read the settings file", path, errno)};
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // The file may grow after fstat(), so the limit is applied again to what was really read.
        if (data.size() > static_cast<size_t>(kMaxFileBytes)) {
            return {Errc::invalidFile, "the settings file " + path.string() +
                                           " is not valid: it is too large; it was left unchanged"};
        }
    }
    PropertyDictionary values;
    Status parsed = plist::parse(data, values);
    if (!parsed.ok()) {
        return {parsed.code, "the settings file " + path.string() + " is not valid (" + parsed.message +
                                 "); it was left unchanged"};
    }
    out = std::move(values);
    return {};
}

Status UserDefaults::writeFile(const PropertyDictionary &values) const {
    std::string document;
    // Serialised before any file is created, so a value that cannot be stored leaves nothing to
    // clean up.
    if (Status st = plist::serialize(values, document); !st.ok()) return st;

    const std::filesystem::path path = filePath();
    // The temporary sits in the same directory because rename() cannot cross file systems.
    // mkostemp() overwrites the six X in place, so `temp` then holds the real name.
    std::string temp = (directory_ / kTempPrefix).string() + "XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return {Errc::io, sysError("cannot create a temporary file in", directory_, errno)};

    // The caller's errno arrives as a value, since unlink() may overwrite it before the message is
    // built.
    auto fail = [&](const std::string &what, int err) {
        ::unlink(temp.c_str());
        return Status{Errc::io, sysError(what, temp, err)};
    };
    if (!writeAll(fd.get(), document.data(), document.size())) return fail("cannot write", errno);
    // The data must be on disk before the rename makes it the settings file,
    // or a crash could leave an empty file under the real name.
    if (::fsync(fd.get()) != 0) return fail("cannot flush", errno);
    // Closed by hand because close() can report a late write error, which the destructor would
    // ignore.
    if (::close(fd.release()) != 0) return fail("cannot close", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename into place", errno);

    // Make the rename itself durable.
    Fd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // No unlink on this path: the temporary has already become the settings file.
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return {Errc::io, sysError("cannot flush the directory", directory_, errno)};
    }
    return {};
}

void UserDefaults::removeStaleTemporaries() const {
    // Called with the lock file held: no live writer owns a temporary now, so
    // any left over comes from a writer that died between create and rename.
    DIR *dir = ::opendir(directory_.c_str());
    // Clean-up is best effort; failing to list the directory does not stop the update.
    if (dir == nullptr) return;
    const size_t prefixLen = std::strlen(kTempPrefix);
    while (const struct dirent *entry = ::readdir(dir)) {
        // The prefix has 16 characters, so only names of 22 match. "defaults.plist" lacks the
        // leading dot and is never touched.
        if (std::strncmp(entry->d_name, kTempPrefix, prefixLen) == 0 &&
            std::strlen(entry->d_name) == prefixLen + 6) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

Status UserDefaults::load() {
    // Taken so that an older read cannot replace what a write just cached.
    std::lock_guard<std::mutex> writer(writeMutex_);
    // Read without cacheMutex_, so getters are not held up by the disk. The lock file is not
    // needed either, as rename() shows a reader the whole old or the whole new file.
    PropertyDictionary values;
    Status st = readFile(values);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_ = std::move(values);
    return {};
}

// Returns a copy, since a reference into cache_ could be invalidated once the mutex is released.
std::optional<PropertyValue> UserDefaults::object(const std::string &key) const {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> UserDefaults::string(const std::string &key) const {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    auto it = cache_.find(key);
    if (it == cache_.end() || it->second.text() == nullptr) return std::nullopt;
    return *it->second.text();
}

std::optional<PropertyDictionary> UserDefaults::dictionary(const std::string &key) const {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    auto it = cache_.find(key);
    if (it == cache_.end() || it->second.dictionary() == nullptr) return std::nullopt;
    return *it->second.dictionary();
}

PropertyDictionary UserDefaults::snapshot() const {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    return cache_;
}

Status UserDefaults::setObject(const std::string &key, PropertyValue value) {
    return update([&](PropertyDictionary &values) {
        // Moving out of `value` is fine because update() runs the callback at most once, before
        // setObject() returns.
        values[key] = std::move(value);
        return Status{};
    });
}

Status UserDefaults::removeObject(const std::string &key) {
    return update([&](PropertyDictionary &values) {
        // Erasing an absent key leaves the values equal to the old ones, so update() writes
        // nothing.
        values.erase(key);
        return Status{};
    });
}

Status UserDefaults::update(const std::function<Status(PropertyDictionary &values)> &change) {
    std::lock_guard<std::mutex> writer(writeMutex_);
    // Must come first, as the lock file lives in this directory.
    if (Status st = ensureDirectory(directory_); !st.ok()) return st;

    const std::filesystem::path lockPath = directory_ / kLockName;
    // flock() belongs to the open file, and each update opens its own, so two UserDefaults objects
    // in one process exclude each other as well.
    Fd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lockFd.get() < 0) return {Errc::io, sysError("cannot open the lock file", lockPath, errno)};
    // Released when lockFd closes, and by the kernel if this process dies.
    while (::flock(lockFd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return {Errc::io, sysError("cannot lock", lockPath, errno)};
    }
    removeStaleTemporaries();

    PropertyDictionary values;
    // Starts from the file rather than cache_, which may lack what another process wrote.
    if (Status st = readFile(values); !st.ok()) return st;
    const PropertyDictionary before = values;
    if (Status st = change(values); !st.ok()) return st;
    // Checked after the callback, which may insert keys of its own.
    if (values.count(std::string()) != 0) return {Errc::invalidValue, "a settings key must not be empty"};
    if (!(values == before)) {
        if (Status st = writeFile(values); !st.ok()) return st;
    }
    // Done even when nothing was written, so the cache also picks up other processes' changes. The
    // lock file is still held here.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_ = std::move(values);
    return {};
}

}  // namespace corvane::platform
