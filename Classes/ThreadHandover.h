// Calls handed from one thread to another through Qt's event queue or its
// thread pool.
//
// Qt runs a queued call after everything the queuing thread did before
// queuing it: the order comes from locks inside the Qt libraries. The thread
// checker sees only code built with it, not those locks, and would take every
// read of a call's captures on the receiving thread for a race with their
// writing on the sending one. `Handover` states that order where it is made:
// each copy of a call marks a release on its own address once it is built,
// and the call marks an acquire on that address before it runs or is
// destroyed. A waiting call marks the way back too: the receiving thread
// releases when the call is done, and the waiting thread acquires once it
// resumes. Without the thread checker the marks compile to nothing.
//
// Every hand-over in the viewer goes through these three functions.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <functional>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace corvane::viewer {

namespace handover_marks {
#if defined(__SANITIZE_THREAD__)
inline void release(void *at) {
    __tsan_release(at);
}
inline void acquire(void *at) {
    __tsan_acquire(at);
}
#else
inline void release(void *) {}
inline void acquire(void *) {}
#endif
}  // namespace handover_marks

// A call that crosses threads. Copies and moves mark a release on the new
// copy; calling or destroying a copy first marks the acquire. It has a
// constructor of its own, so std::function keeps it on the heap and moves
// only its pointer: the address the marks use does not change underneath.
template <class F>
class Handover {
  public:
    explicit Handover(F f) : f_(std::move(f)) { handover_marks::release(this); }
    Handover(Handover &&other) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(other.f_)) {
        handover_marks::release(this);
    }
    Handover(const Handover &other) : f_(other.f_) { handover_marks::release(this); }
    Handover &operator=(const Handover &) = delete;
    Handover &operator=(Handover &&) = delete;
    ~Handover() { handover_marks::acquire(this); }

    decltype(auto) operator()() {
        handover_marks::acquire(this);
        return f_();
    }

  private:
    F f_;
};

// Queues `call` to the thread of `context`; dropped when `context` is gone
// before it runs.
template <class F>
void queueCall(QObject *context, F call) {
    QMetaObject::invokeMethod(context, Handover<F>(std::move(call)), Qt::QueuedConnection);
}

// Runs `call` on the thread of `context` and waits until it has run. Never
// from that thread itself (Qt refuses it as a deadlock).
template <class F>
void runCallWaiting(QObject *context, F call) {
    char returned = 0;  // the address the way back is marked on
    QMetaObject::invokeMethod(context, Handover([&call, &returned] {
                                  call();
                                  handover_marks::release(&returned);
                              }),
                              Qt::BlockingQueuedConnection);
    handover_marks::acquire(&returned);
}

// The viewer's workers: server calls of the login, the role change and the
// event actions, each bounded by the session facade's wait. Wider than the
// machine's cores (the work waits on the network, it does not compute), so
// that a few calls held by a stalled server do not hold the rest. Never
// deleted: quitting waits for none of its tasks (Qt's global pool would be
// waited for), and a task still out when the program ends only ever reaches
// objects that are never deleted or checks a QPointer on the main thread.
inline QThreadPool *viewerWorkPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(8);
        return p;
    }();
    return pool;
}

// Runs `task` on a thread of the viewer's pool.
template <class F>
void startPoolTask(F task) {
    viewerWorkPool()->start(std::function<void()>(Handover<F>(std::move(task))));
}

}  // namespace corvane::viewer
