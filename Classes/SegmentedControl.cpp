/*
 * Keeps the buttons, their layout order and `selected_` in step. Pressing a segment selects it and
 * emits touchDown(); the click that follows on release selects it again and emits valueChanged().
 * Both go through setSelectedSegmentIndex(), which sets each button's checked state by hand, as no
 * button group enforces a single choice.
 */
#include "Classes/SegmentedControl.h"

#include <QHBoxLayout>
#include <algorithm>

#include "Classes/Accessibility.h"

SegmentedControl::SegmentedControl(QWidget *parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {
    // Its segments' press and toggle must click, as the viewer's button
    // interface does.
    corvane::viewer::installAccessibility();
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

void SegmentedControl::insertSegment(const QString &title, int index) {
    auto *b = new QPushButton(title, this);
    b->setCheckable(true);
    b->setAccessibleName(title);
    b->setFocusPolicy(Qt::TabFocus);
    // Out-of-range positions land at the nearest end: with 3 segments, 9 becomes 3 and appends.
    index = std::clamp(index, 0, numberOfSegments());
    buttons_.insert(index, b);
    layout_->insertWidget(index, b);
    // A child created after its parent was shown stays hidden until told.
    b->show();
    // The same segment stays selected: with 1 selected, inserting at 0 makes it 2; with -1 nothing
    // moves.
    if (selected_ >= index) ++selected_;
    connect(b, &QPushButton::pressed, this, [this, b] {
        // Looked up at press time, since later insertions shift the positions.
        setSelectedSegmentIndex(static_cast<int>(buttons_.indexOf(b)));
        emit touchDown();
    });
    connect(b, &QPushButton::clicked, this, [this, b] {
        const int i = static_cast<int>(buttons_.indexOf(b));
        // A click never unselects: the pressed segment stays selected.
        setSelectedSegmentIndex(i);
        emit valueChanged(i);
    });
}

void SegmentedControl::removeAllSegments() {
    qDeleteAll(buttons_);
    buttons_.clear();
    selected_ = -1;
}

QString SegmentedControl::titleForSegment(int index) const {
    return index >= 0 && index < numberOfSegments() ? buttons_[index]->text() : QString();
}

void SegmentedControl::setTitleForSegment(const QString &title, int index) {
    if (index < 0 || index >= numberOfSegments()) return;
    buttons_[index]->setText(title);
    buttons_[index]->setAccessibleName(title);
}

QPushButton *SegmentedControl::segment(int index) const {
    return index >= 0 && index < numberOfSegments() ? buttons_[index] : nullptr;
}

void SegmentedControl::setSelectedSegmentIndex(int index) {
    // An index with no segment selects none, rather than keeping the old selection.
    if (index < -1 || index >= numberOfSegments()) index = -1;
    selected_ = index;
    for (int i = 0; i < numberOfSegments(); ++i) buttons_[i]->setChecked(i == index);
}
