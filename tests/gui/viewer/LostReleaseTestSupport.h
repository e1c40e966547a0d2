// The ways in which the release of a held mouse button can go missing, for
// the tests of widgets that hold something while pressed (the PTZ pad, an
// event row): a blocking question or an alert opens and takes the mouse
// grab, the window loses focus, or the pointer leaves the widget after the
// grab is gone. Each cause is made to happen for real (a modal box, another
// window activated) except the last, which sends the Leave event Qt
// delivers then.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

#include "Classes/ModalAlert.h"
#include "ViewerTestSupport.h"

namespace viewer_test {

// Closes the notices a launch may open (e.g. passwords kept in memory only)
// and waits until the viewer's window is the active one: until then the
// window is blocked, and its activation, arriving later, would take the
// focus from under a press.
inline void readyForInput(LaunchedViewer &v) {
    closeAllAlerts();
    QWidget *window = v.main->window();
    window->activateWindow();
    EXPECT_TRUE(waitFor(
        [&] { return window->isActiveWindow() && QApplication::activeModalWidget() == nullptr; }, 5000));
}

struct LostRelease {
    const char *cause;
    // Makes the cause happen to `target`, a widget of the viewer whose main
    // controller is `main`; runs `during` while it holds (the question or
    // alert still open, the other window still active), then undoes it.
    std::function<void(ZelViewController &main, QWidget &target, const std::function<void()> &during)> happen;
};

inline std::vector<LostRelease> lostReleases() {
    return {
        {"a blocking question opens",
         [](ZelViewController &, QWidget &, const std::function<void()> &during) {
             QuestionAnswerer answerer(QStringLiteral("No"), [&](QMessageBox *) { during(); });
             bool answered = false;
             QTimer::singleShot(0, [&] {
                 ModalAlert::queryWith(QStringLiteral("Go on?"), QStringLiteral("Question"),
                                       QStringLiteral("No"), QStringLiteral("Yes"));
                 answered = true;
             });
             EXPECT_TRUE(waitFor([&] { return answered; }, 20000));
             EXPECT_EQ(answerer.answered(), 1);
         }},
        {"an alert opens",
         [](ZelViewController &main, QWidget &, const std::function<void()> &during) {
             QMessageBox *box = main.showAlert(QStringLiteral("Error"), QStringLiteral("Something failed"));
             QApplication::processEvents();
             during();
             box->close();
         }},
        {"the window loses focus",
         [](ZelViewController &, QWidget &target, const std::function<void()> &during) {
             QWidget *window = target.window();
             window->activateWindow();
             EXPECT_TRUE(waitFor([&] { return window->isActiveWindow(); }, 5000));
             QWidget other;
             other.resize(100, 100);
             other.show();
             other.activateWindow();
             EXPECT_TRUE(waitFor([&] { return !window->isActiveWindow(); }, 5000));
             during();
             other.close();
             window->activateWindow();
             EXPECT_TRUE(waitFor([&] { return window->isActiveWindow(); }, 5000));
         }},
        {"the pointer leaves",
         [](ZelViewController &, QWidget &target, const std::function<void()> &during) {
             QEvent leave(QEvent::Leave);
             QApplication::sendEvent(&target, &leave);
             during();
         }},
    };
}

}  // namespace viewer_test
