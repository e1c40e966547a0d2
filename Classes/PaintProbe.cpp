/*
 * Measures start-up: an event filter prints the wall-clock time of a widget's first paint, then
 * after a rest prints the process's resident memory and quits the application. The rest comes from
 * CORVANE_REST_MS, or is 2000 ms when that is unset.
 */
#include "Classes/PaintProbe.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef CORVANE_PAINT_PROBE_STANDALONE
#include "Classes/ServersListViewController.h"
#include "Classes/ZelViewController.h"
#endif

namespace {

long residentKb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // strtol skips the padding after the label and stops at the unit; -1 stays when no such
        // line is found.
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kb;
}

class FirstPaint : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override {
        // The filter runs before the widget handles the event, so the time marks the start of
        // painting; seen_ keeps later paints from reporting again.
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            timespec ts{};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            std::printf("painted_unix_ns=%lld\n",
                        static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
            std::fflush(stdout);
            const char *rest = std::getenv("CORVANE_REST_MS");
            const int restMs = rest != nullptr ? std::atoi(rest) : 2000;
            QTimer::singleShot(restMs, qApp, [] {
                std::printf("rss_kb=%ld\n", residentKb());
                std::fflush(stdout);
                QApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    bool seen_ = false;
};

}  // namespace

void reportFirstPaint(QWidget *target) {
    QWidget *painted = target;
    // A scroll area's contents are painted on its viewport, which receives its own paint events.
    if (auto *view = qobject_cast<QAbstractScrollArea *>(target)) painted = view->viewport();
    // Parented to the watched widget, the filter is deleted with it.
    painted->installEventFilter(new FirstPaint(painted));
}

#ifndef CORVANE_PAINT_PROBE_STANDALONE
void watchFirstServerListPaint(ZelViewController *controller) {
    if (controller->serversListViewController() != nullptr)
        reportFirstPaint(controller->serversListViewController()->table());
}
#endif
