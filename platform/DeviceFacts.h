// What the application asks about the machine it runs on: the layout idiom,
// the background-refresh permission, names and model.
//
// The idiom and the permission are settings (top-level keys of the user
// defaults) that a command-line option can override for one run; the
// permission exists so that the launch's refusal paths can be exercised, as
// a desktop always allows running in the background.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

class UserDefaults;

enum class Idiom { phone, tablet };
enum class BackgroundRefreshStatus { available, denied, restricted };

namespace device_key {
inline constexpr const char *kIdiom = "deviceIdiom";                    // "phone" or "tablet"
inline constexpr const char *kBackgroundRefresh = "backgroundRefresh";  // "available", "denied", "restricted"
}  // namespace device_key

std::optional<Idiom> parseIdiom(std::string_view text);
std::optional<BackgroundRefreshStatus> parseBackgroundRefresh(std::string_view text);

struct DeviceFacts {
    Idiom idiom = Idiom::phone;
    BackgroundRefreshStatus backgroundRefresh = BackgroundRefreshStatus::available;

    // The settings' values; a missing or unknown value keeps the default
    // (phone, available).
    static DeviceFacts fromDefaults(const UserDefaults &defaults);
};

// The host name (the name users know the machine by).
std::string deviceName();
// The machine's hardware name from uname ("x86_64"), or "unknown".
std::string hardwareModel();
// The kernel release from uname, standing for the system version.
std::string systemVersion();

}  // namespace corvane::platform
