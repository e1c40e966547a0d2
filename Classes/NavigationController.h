// A stack of screens under a bar with a back button, the top screen's title
// and its bar buttons, standing for the phone toolkit's navigation
// controller. Going back is the only way a pushed screen is left.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QHBoxLayout;
class QPushButton;
class QStackedWidget;
class NavigationController;

// One screen of a navigation stack.
class ViewController : public QWidget {
    Q_OBJECT
  public:
    explicit ViewController(QWidget *parent = nullptr) : QWidget(parent) {}

    QString title() const { return title_; }
    void setTitle(const QString &title) { title_ = title; }
    // Buttons shown in the bar while this screen is on top; the bar owns
    // them while shown, the screen otherwise.
    QList<QWidget *> leftBarItems;
    QList<QWidget *> rightBarItems;

    NavigationController *navigationController() const { return navigation_; }

  private:
    friend class NavigationController;
    QString title_;
    NavigationController *navigation_ = nullptr;
};

class NavigationController : public QWidget {
    Q_OBJECT
  public:
    NavigationController(ViewController *root, QWidget *parent = nullptr);

    void pushViewController(ViewController *vc);
    // Pops the top screen (never the root) and returns it; the caller owns it.
    ViewController *popViewController();
    ViewController *topViewController() const;
    QList<ViewController *> viewControllers() const { return stack_; }
    QPushButton *backButton() const { return back_; }

    // Called before a screen becomes the top one (after a push or a pop).
    std::function<void(ViewController *shown)> willShowViewController;

  private:
    void showTop();

    QList<ViewController *> stack_;
    QStackedWidget *pages_;
    QPushButton *back_;
    QLabel *title_;
    QHBoxLayout *left_;
    QHBoxLayout *right_;
};
