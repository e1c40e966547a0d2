/*
 * Keeps a list of screens in step with a stacked widget and rebuilds the bar for whichever screen
 * is last in the list. Pushing and popping change the list and the pages first and then call
 * showTop(), which takes back the buttons of covered screens and puts the top screen's buttons,
 * title and page on show. Bar buttons change parent as they move between a screen and the bar, so
 * their owner changes too.
 */
#include "Classes/NavigationController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Classes/Accessibility.h"

NavigationController::NavigationController(ViewController *root, QWidget *parent)
    : QWidget(parent),
      pages_(new QStackedWidget(this)),
      back_(new QPushButton(tr("Back"), this)),
      title_(new QLabel(this)),
      left_(new QHBoxLayout),
      right_(new QHBoxLayout) {
    setObjectName(QStringLiteral("navigationController"));
    setAutoFillBackground(true);
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("navigationBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(6, 4, 6, 4);
    back_->setObjectName(QStringLiteral("backButton"));
    back_->setAccessibleName(tr("Back"));
    title_->setObjectName(QStringLiteral("navigationTitle"));
    corvane::viewer::showPlain(title_);  // a title can be a server's name
    title_->setAlignment(Qt::AlignCenter);
    QFont f = title_->font();
    f.setBold(true);
    title_->setFont(f);
    row->addWidget(back_);
    row->addLayout(left_);
    row->addWidget(title_, 1);
    row->addLayout(right_);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(bar);
    column->addWidget(pages_, 1);
    connect(back_, &QPushButton::clicked, this, [this] {
        // Here the back button is the caller that owns the popped screen, so it has to dispose of
        // it.
        if (ViewController *popped = popViewController()) popped->deleteLater();
    });
    stack_.append(root);
    root->navigation_ = this;
    pages_->addWidget(root);
    // The hook cannot be set yet at this point, so the root's first showing is not announced.
    showTop();
}

void NavigationController::pushViewController(ViewController *vc) {
    vc->navigation_ = this;
    stack_.append(vc);
    pages_->addWidget(vc);
    showTop();
}

ViewController *NavigationController::popViewController() {
    if (stack_.size() < 2) return nullptr;
    ViewController *top = stack_.takeLast();
    // The bar gives the popped screen's buttons back before it leaves.
    for (QWidget *w : top->leftBarItems + top->rightBarItems) {
        w->hide();
        // A new parent also takes the button out of the bar's layout. It must happen here, since
        // showTop() no longer finds this screen in the list.
        w->setParent(top);
    }
    // The stacked widget stays the parent of a removed page until the caller deletes or reparents
    // it.
    pages_->removeWidget(top);
    top->hide();
    showTop();
    return top;
}

ViewController *NavigationController::topViewController() const {
    return stack_.isEmpty() ? nullptr : stack_.last();
}

void NavigationController::showTop() {
    ViewController *top = topViewController();
    // Runs before the title and buttons are read, so changes the hook makes to them show at once.
    if (willShowViewController) willShowViewController(top);
    // Buttons of screens below the top go back to their screens.
    for (ViewController *vc : stack_) {
        if (vc == top) continue;
        for (QWidget *w : vc->leftBarItems + vc->rightBarItems) {
            w->hide();
            w->setParent(vc);
        }
    }
    for (QWidget *w : top->leftBarItems) {
        left_->addWidget(w);
        w->show();
    }
    for (QWidget *w : top->rightBarItems) {
        right_->addWidget(w);
        w->show();
    }
    back_->setVisible(stack_.size() > 1);
    title_->setText(top->title());
    pages_->setCurrentWidget(top);
}
