// A main-thread object that outlives every widget: worker threads queue
// their calls to the main thread on it, so that the widget a call is for
// may go away while the call waits (the call checks that it still exists).
// Never deleted.
#pragma once

#include <QCoreApplication>
#include <QObject>

inline QObject *mainThreadDispatcher() {
    static QObject *dispatcher = [] {
        auto *o = new QObject;
        o->moveToThread(QCoreApplication::instance()->thread());
        return o;
    }();
    return dispatcher;
}
