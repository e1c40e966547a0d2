// Start-up measurement: reports on standard output when `target` is first
// painted ("painted_unix_ns=N", wall clock) and, after $CORVANE_REST_MS
// milliseconds at rest (default 2000), the resident memory ("rss_kb=N"),
// then quits the application. The benchmark runs the viewer and a minimal
// reference program with the same probe.
#pragma once

class QWidget;
class ZelViewController;

void reportFirstPaint(QWidget *target);
// The viewer's target: the server list's table, once it exists.
void watchFirstServerListPaint(ZelViewController *controller);
