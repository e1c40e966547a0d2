// Shared pieces of the viewer's GUI tests: the application object, a private
// settings directory, and a launched viewer.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/TempDir.h"
#include "Classes/AppSettings.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/ZelViewController.h"
#include "platform/ServerSettings.h"

namespace viewer_test {

// The one QApplication of a test program (Qt's offscreen platform unless the
// environment says otherwise).
inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "viewer-test";
    static char *argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) {
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        new QApplication(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Corvane Viewer"));
        QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    }
}

// A private settings directory for one test.
class TempDir : public corvane::test::TempDir {
  public:
    TempDir() : corvane::test::TempDir("corvane-gui") {}
};

// Waits (bounded) for a condition while the event loop runs.
template <class F>
bool waitFor(F &&condition, int timeoutMs = 10000) {
    return QTest::qWaitFor(std::forward<F>(condition), timeoutMs);
}

// Open alerts of the window whose title is `title`.
// WCAG contrast ratio of two colours (1 to 21); text reads at 4.5 and above.
inline double contrast(const QColor &a, const QColor &b) {
    auto lum = [](const QColor &c) {
        auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double la = lum(a), lb = lum(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline QList<QMessageBox *> alertsTitled(const QString &title) {
    QList<QMessageBox *> found;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w);
            box && box->isVisible() && box->windowTitle() == title)
            found << box;
    }
    for (QWidget *w : QApplication::topLevelWidgets()) {
        for (QMessageBox *box : w->findChildren<QMessageBox *>()) {
            if (box->isVisible() && box->windowTitle() == title && !found.contains(box)) found << box;
        }
    }
    return found;
}

// Answers the blocking questions of the viewer (the message boxes named
// "modalAlert"). Such a question runs its own event loop, so a test waiting
// with waitFor() is held inside that loop and cannot look at the question
// itself; a repeating timer can, because timers keep firing in the nested
// loop. Each visible question is answered once by clicking the button named
// `button`; `inspect`, when given, sees the question first (while the step
// that asked is still waiting). Stops answering when it goes away.
class QuestionAnswerer {
  public:
    explicit QuestionAnswerer(QString button, std::function<void(QMessageBox *)> inspect = {})
        : button_(std::move(button)), inspect_(std::move(inspect)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(20);
    }
    QuestionAnswerer(const QuestionAnswerer &) = delete;
    QuestionAnswerer &operator=(const QuestionAnswerer &) = delete;

    // How many questions were answered, and the last one's title and text.
    int answered() const { return answered_; }
    const QString &lastTitle() const { return lastTitle_; }
    const QString &lastText() const { return lastText_; }
    // A question that lacked the button (it stays open; the test fails).
    const QString &problem() const { return problem_; }

  private:
    void poll() {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            QList<QMessageBox *> boxes = top->findChildren<QMessageBox *>(QStringLiteral("modalAlert"));
            if (auto *own = qobject_cast<QMessageBox *>(top); own && own->objectName() == "modalAlert")
                boxes << own;
            for (QMessageBox *box : boxes) {
                if (!box->isVisible() || box->property("answeredByTest").toBool()) continue;
                QAbstractButton *wanted = nullptr;
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == button_) wanted = b;
                if (wanted == nullptr) {
                    problem_ = QStringLiteral("no button \"%1\" in \"%2\"").arg(button_, box->text());
                    continue;
                }
                box->setProperty("answeredByTest", true);
                lastTitle_ = box->windowTitle();
                lastText_ = box->text();
                if (inspect_) inspect_(box);
                ++answered_;
                QTest::mouseClick(wanted, Qt::LeftButton);
                return;  // the box goes away: look again at the next tick
            }
        }
    }

    QString button_;
    std::function<void(QMessageBox *)> inspect_;
    QTimer timer_;
    int answered_ = 0;
    QString lastTitle_, lastText_, problem_;
};

inline void closeAllAlerts() {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        for (QMessageBox *box : w->findChildren<QMessageBox *>()) box->close();
        if (auto *box = qobject_cast<QMessageBox *>(w)) box->close();
    }
    QApplication::processEvents();
}

// A plain-HTTP record of the simulated server's administrator (admin/admin)
// at `address`: the simulator's own, or a name that leads to it.
inline corvane::platform::ServerEdit adminServer(const std::string &address, unsigned httpPort) {
    corvane::platform::ServerEdit edit;
    edit.address = address;
    edit.user = "admin";
    edit.password = "admin";
    edit.port = std::to_string(httpPort);
    edit.ssl = false;
    return edit;
}

// A viewer launched on a private settings directory, with passwords in
// memory unless a store is given.
struct LaunchedViewer {
    explicit LaunchedViewer(const std::filesystem::path &configDir, LaunchOptions options = {},
                            std::unique_ptr<corvane::platform::CredentialStore> store = nullptr) {
        ensureApplication();
        if (!store) store = corvane::platform::makeMemoryCredentialStore("GUI test");
        settings = std::make_unique<AppSettings>(configDir, std::move(store));
        delegate = std::make_unique<ZelAppDelegate>(*settings);
        delegate->didFinishLaunching(options);
        main = delegate->viewController();
    }
    ~LaunchedViewer() {
        closeAllAlerts();
        delegate.reset();
        QApplication::processEvents();
    }
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<ZelAppDelegate> delegate;
    ZelViewController *main = nullptr;
};

}  // namespace viewer_test
