// Outcome of the settings and credential operations of the platform layer.
#pragma once

#include <string>
#include <utility>

namespace corvane::platform {

// Error codes of the platform layer. They live in their own range so that a
// caller may carry them in a ResultStatus next to the engine's and the
// transfer library's codes without a clash.
enum class Errc : int {
    ok = 0,
    // The settings directory or file could not be read, created or written
    // (the message carries the path and the system's error text).
    io = 11001,
    // The settings file exists but is not a valid settings file. The file is
    // left as it is and every write is refused until it reads again.
    invalidFile = 11002,
    // A value cannot be stored: text that is not UTF-8 or that holds control
    // characters the file cannot carry, an empty key, a password with a NUL.
    invalidValue = 11003,
    // "currentServer" is not set.
    noCurrentServer = 11004,
    // A server key names no record in "allServers".
    unknownServer = 11005,
    // A field the operation needs is missing or empty.
    missingField = 11006,
    // A field or key holds a value of the wrong kind or out of range.
    invalidField = 11007,
    // The credential store reported a failure.
    credentialStore = 11008,
};

struct Status {
    Errc code = Errc::ok;
    std::string message;

    Status() = default;
    Status(Errc c, std::string m) : code(c), message(std::move(m)) {}

    bool ok() const { return code == Errc::ok; }
    int value() const { return static_cast<int>(code); }
};

}  // namespace corvane::platform
