/*
 * Collects facts about the machine: idiom and background-refresh status from settings text, and
 * name, model and version from system calls. Each lookup falls back to a fixed value, so callers
 * receive no error.
 */
#include "platform/DeviceFacts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "platform/UserDefaults.h"

namespace corvane::platform {

// The match is exact and case-sensitive: "Phone" gives nullopt, which fromDefaults() turns into
// the default.
std::optional<Idiom> parseIdiom(std::string_view text) {
    if (text == "phone") return Idiom::phone;
    if (text == "tablet") return Idiom::tablet;
    return std::nullopt;
}

std::optional<BackgroundRefreshStatus> parseBackgroundRefresh(std::string_view text) {
    if (text == "available") return BackgroundRefreshStatus::available;
    if (text == "denied") return BackgroundRefreshStatus::denied;
    if (text == "restricted") return BackgroundRefreshStatus::restricted;
    return std::nullopt;
}

DeviceFacts DeviceFacts::fromDefaults(const UserDefaults &defaults) {
    DeviceFacts facts;
    if (auto text = defaults.string(device_key::kIdiom))
        facts.idiom = parseIdiom(*text).value_or(Idiom::phone);
    if (auto text = defaults.string(device_key::kBackgroundRefresh))
        facts.backgroundRefresh = parseBackgroundRefresh(*text).value_or(BackgroundRefreshStatus::available);
    return facts;
}

std::string deviceName() {
    char name[256] = {};
    // The zeroed array and the byte held back keep the name null-terminated even when it fills the
    // buffer.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string hardwareModel() {
    utsname u{};
    if (::uname(&u) != 0 || u.machine[0] == '\0') return "unknown";
    return u.machine;
}

std::string systemVersion() {
    utsname u{};
    if (::uname(&u) != 0) return "0";
    return u.release;
}

}  // namespace corvane::platform
