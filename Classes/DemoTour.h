// A walk through the first screens for the demo and the README: the server
// list, the edit screen of the current server and the general settings, each
// then the login to the current server: the banner question, the login
// progress, the main screen, the camera grid with its pictures and the PTZ
// panel moving the PTZ camera, the PTZ camera's live video and an hour-old
// recording with the archive navigation, and the event list with an
// acknowledged and an unacknowledged alarm, each saved as a PNG into a directory (paths
// printed on standard output), then the program quits. It drives the real widgets the way a user's clicks do.
#pragma once

class QString;
class ZelAppDelegate;

void startDemoTour(ZelAppDelegate &delegate, const QString &directory);
