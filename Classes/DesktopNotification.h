// Local notifications of a program in the background: a desktop
// notification over D-Bus (org.freedesktop.Notifications on the session
// bus), sent without waiting for the answer. Without a session bus or a
// notification service the text is only logged (the failure once). The text
// shows as it is: escaped for a service that reads markup in the body (the
// first post asks the service, without waiting, and is sent on its answer).
//
// Threads: main thread only. Locks: none.
#pragma once

#include <QString>

namespace DesktopNotification {

// Sends `text` as a notification of the application (main thread).
void post(const QString &text);
// Notifications sent so far (answered or not).
int postedCount();

}  // namespace DesktopNotification
