// Shared pieces of the viewer's GUI tests: the application object, a private
// settings directory, and a launched viewer.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/TempDir.h"
#include "Classes/AppSettings.h"
#include "Classes/ZelAppDelegate.h"
#include "Classes/ZelViewController.h"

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

inline void closeAllAlerts() {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        for (QMessageBox *box : w->findChildren<QMessageBox *>()) box->close();
        if (auto *box = qobject_cast<QMessageBox *>(w)) box->close();
    }
    QApplication::processEvents();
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
