/*
 * Moves an unreadable settings file to a timestamped name and reloads the store. The writers' lock
 * is held from the check through the rename, so writers that honour it cannot put a new file in
 * between.
 */
#include "platform/DamagedSettings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/UserDefaults.h"

namespace corvane::platform {
namespace {

// The writers' lock file of UserDefaults (see UserDefaults.cpp).
constexpr const char *kLockName = ".defaults.lock";

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

Status setDamagedSettingsAside(UserDefaults &defaults, std::filesystem::path &keptAs) {
    keptAs.clear();
    const std::filesystem::path lockPath = defaults.directory() / kLockName;
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return {Errc::io, "cannot open the lock file " + lockPath.string() + ": " + std::strerror(errno)};
    // A signal can interrupt the wait for the lock, so only EINTR leads to another try.
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    Status result;
    // Read again under the lock: another process may have repaired the file.
    Status now = defaults.load();
    if (now.code == Errc::invalidFile) {
        const std::filesystem::path file = defaults.filePath();
        const std::string base = file.string() + ".damaged-" + utcStamp();
        std::filesystem::path target = base;
        // The stamp has one-second resolution, and rename() would silently replace an existing
        // file, so a taken name gets "-2", then "-3".
        for (int n = 2; std::filesystem::exists(target) && n < 1000; ++n)
            target = base + "-" + std::to_string(n);
        if (::rename(file.c_str(), target.c_str()) != 0) {
            result = {Errc::io, "cannot move the damaged settings file " + file.string() +
                                    " aside: " + std::strerror(errno)};
        } else {
            keptAs = target;
        }
    } else if (!now.ok()) {
        // Any other load error is passed on and the file stays where it is.
        result = now;
    }
    ::close(lockFd);  // releases the lock
    // Only a completed move needs a second load; a valid file was already loaded by the check
    // above.
    if (result.ok() && !keptAs.empty()) result = defaults.load();
    return result;
}

}  // namespace corvane::platform
