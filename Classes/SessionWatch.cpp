/*
 * Turns refusals reported on request threads into one sessionLost() per arming; the handler and
 * its queued call hold `Shared`, not the watch itself.
 */
#include "Classes/SessionWatch.h"

#include <QDebug>

#include "Classes/MainThreadDispatcher.h"
#include "Classes/ThreadHandover.h"
#include "client/MediaClient.h"

SessionWatch::SessionWatch(QObject *parent) : QObject(parent) {
    shared_->watch = this;
    // The dispatcher is made here, on the main thread, before any request
    // thread can ask for it.
    QObject *dispatcher = mainThreadDispatcher();
    std::shared_ptr<Shared> shared = shared_;
    corvane::media::MediaClient::instance()->setSessionLostHandler([shared, dispatcher] {
        // If two refusals arrive together, exchange() gives true to one, which queues the call,
        // and false to the other, which returns.
        if (!shared->armed.exchange(false)) return;
        corvane::viewer::queueCall(dispatcher, [shared] {
            SessionWatch *watch = shared->watch.data();
            // The watch may have been destroyed while the call was queued; the QPointer then reads
            // null.
            if (watch == nullptr) return;
            ++watch->losses_;
            qInfo("the server refused the session's token: the session is lost");
            emit watch->sessionLost();
        });
    });
}

SessionWatch::~SessionWatch() {
    shared_->armed.store(false);
    corvane::media::MediaClient::instance()->setSessionLostHandler(nullptr);
}

void SessionWatch::arm() {
    shared_->armed.store(true);
}

void SessionWatch::disarm() {
    shared_->armed.store(false);
}

bool SessionWatch::armed() const {
    return shared_->armed.load();
}
