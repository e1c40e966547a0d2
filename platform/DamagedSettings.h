// Recovery from a settings file that cannot be read.
//
// UserDefaults never replaces a file it cannot parse and refuses every write
// while it stays. An interactive program that must go on (the viewer) moves
// the file aside under a new name, tells the user where it is, and starts
// from empty settings; nothing is deleted.
#pragma once

#include <filesystem>

#include "platform/Status.h"

namespace corvane::platform {

class UserDefaults;

// Renames the settings file of `defaults` to
// "defaults.plist.damaged-YYYYMMDDTHHMMSSZ" (with "-2", "-3", ... when that
// name is taken) in the same directory, then loads the now empty store.
// Checks under the writers' lock that the file still fails to read, so a
// valid file another process wrote meanwhile is kept and loaded instead
// (`keptAs` is then empty). Fails with Errc::io when the rename fails.
Status setDamagedSettingsAside(UserDefaults &defaults, std::filesystem::path &keptAs);

}  // namespace corvane::platform
