/*
 * Shows one page of cameras as a grid of playing tiles under a bar of layout and page buttons.
 * Changes of camera set, layout or page lead to rebuildTiles(), which throws the old tiles away
 * and makes new ones for the cameras from page_ * tileCount_ on. What must outlive a rebuild is
 * therefore kept in the wall: the selection as a camera objid, and active_, which decides whether
 * new tiles start. Tiles report clicks by signal, and opening a video turns the streams off until
 * that window is destroyed.
 */
#include "Classes/LiveWallView.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "Classes/LiveTile.h"
#include "Classes/ZelViewController.h"

namespace media = corvane::media;

LiveWallView::LiveWallView(ZelViewController *main, QWidget *parent) : QWidget(parent), main_(main) {
    setObjectName(QStringLiteral("liveWallView"));
    setAccessibleName(tr("Wall"));
    // A plain QWidget subclass doesn't paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#liveWallView { background: black; }"));
    setFocusPolicy(Qt::StrongFocus);
    bar_ = new QWidget(this);
    auto *row = new QHBoxLayout(bar_);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(4);
    for (int n : kLayouts) {
        auto *button = new QPushButton(QString::number(n), bar_);
        button->setAccessibleName(tr("%n tiles", nullptr, n));
        button->setCheckable(true);
        // Clicking a button leaves the keyboard focus where it was, so the wall's keys go on
        // working after a click.
        button->setFocusPolicy(Qt::NoFocus);
        // A checkable button flips itself on a click, even the one of the present layout.
        // setTileCount() rebuilds for an unchanged count too, and that sets the check marks right
        // again.
        connect(button, &QPushButton::clicked, this, [this, n] { setTileCount(n); });
        layoutButtons_.push_back(button);
        row->addWidget(button);
    }
    row->addStretch(1);
    previousButton_ = new QPushButton(QStringLiteral("◀"), bar_);
    previousButton_->setAccessibleName(tr("Previous page"));
    previousButton_->setFocusPolicy(Qt::NoFocus);
    pageLabel_ = new QLabel(bar_);
    pageLabel_->setStyleSheet(QStringLiteral("color: white;"));
    nextButton_ = new QPushButton(QStringLiteral("▶"), bar_);
    nextButton_->setAccessibleName(tr("Next page"));
    nextButton_->setFocusPolicy(Qt::NoFocus);
    connect(previousButton_, &QPushButton::clicked, this, [this] { previousPage(); });
    connect(nextButton_, &QPushButton::clicked, this, [this] { nextPage(); });
    row->addWidget(previousButton_);
    row->addWidget(pageLabel_);
    row->addWidget(nextButton_);
}

// The tiles are child widgets as well, but ~QWidget would delete them only after the wall's own
// members are gone, so they go first.
LiveWallView::~LiveWallView() {
    for (LiveTile *tile : tiles_) delete tile;
    tiles_.clear();
}

QPushButton *LiveWallView::layoutButton(int tiles) const {
    // The buttons were added in the order of kLayouts, so one index serves both.
    for (size_t i = 0; i < layoutButtons_.size(); ++i) {
        if (kLayouts[i] == tiles) return layoutButtons_[i];
    }
    return nullptr;
}

// The selected objid is kept: if that camera is on a page of the new set, its tile comes up
// selected.
void LiveWallView::setCameras(std::vector<media::MediaObject> cameras) {
    cameras_ = std::move(cameras);
    page_ = 0;
    rebuildTiles();
}

int LiveWallView::pageCount() const {
    // Rounds up: 10 cameras on 9 tiles give (10 + 8) / 9 = 2 pages, 9 give 17 / 9 = 1. An empty
    // set gives 0, raised to 1 so that the clamp in setPage() has a valid range.
    return std::max<int>(1, int((cameras_.size() + size_t(tileCount_) - 1) / size_t(tileCount_)));
}

void LiveWallView::setTileCount(int tiles) {
    if (std::find(std::begin(kLayouts), std::end(kLayouts), tiles) == std::end(kLayouts)) return;
    // Index of the first camera shown. Page 1 of 9 tiles starts at 9; with 4 tiles that is page 9
    // / 4 = 2, which shows 8 to 11 and so still holds camera 9.
    const int first = page_ * tileCount_;
    tileCount_ = tiles;
    page_ = first / tileCount_;
    rebuildTiles();
}

void LiveWallView::setPage(int page) {
    page = std::clamp(page, 0, pageCount() - 1);
    // Asking for the page already shown leaves its streams undisturbed, as when nextPage() wraps
    // round on a single page.
    if (page == page_ && !tiles_.empty()) return;
    page_ = page;
    rebuildTiles();
}

void LiveWallView::setActive(bool active) {
    active_ = active;
    for (LiveTile *tile : tiles_) {
        if (active) {
            tile->start();
        } else {
            tile->stop();
        }
    }
}

void LiveWallView::selectTile(LiveTile *tile) {
    // A null tile clears the selection: the objid becomes empty and the loop deselects every tile.
    selectedObjid_ = tile != nullptr ? tile->camera().objid : std::string();
    for (LiveTile *t : tiles_) t->setSelected(t == tile);
}

// Deletes the tiles at once, not through the event loop, so it must not be called from a slot that
// handles a tile's own signal.
void LiveWallView::rebuildTiles() {
    // The old players end before new ones start: no more streams than
    // tiles at any time.
    for (LiveTile *tile : tiles_) delete tile;
    tiles_.clear();
    for (size_t i = 0; i < layoutButtons_.size(); ++i)
        layoutButtons_[i]->setChecked(kLayouts[i] == tileCount_);
    pageLabel_->setText(tr("%1 / %2").arg(page_ + 1).arg(pageCount()));
    previousButton_->setEnabled(pageCount() > 1);
    nextButton_->setEnabled(pageCount() > 1);
    const size_t first = size_t(page_) * size_t(tileCount_);
    // The last page may be short: 10 cameras on 9 tiles leave one tile on page 1.
    for (size_t i = first; i < cameras_.size() && i < first + size_t(tileCount_); ++i) {
        auto *tile = new LiveTile(cameras_[i], this);
        // Set before start(), because changing the selection of a running tile restarts its
        // stream.
        tile->setSelected(cameras_[i].objid == selectedObjid_);
        connect(tile, &LiveTile::clicked, this, [this](LiveTile *t) { selectTile(t); });
        connect(tile, &LiveTile::doubleClicked, this, [this](LiveTile *t) { openVideo(t); });
        tiles_.push_back(tile);
    }
    placeTiles();
    for (LiveTile *tile : tiles_) {
        // Children added to a parent that is already visible stay hidden until shown.
        tile->show();
        // Placed first: the tile asks for a picture size that fits it.
        if (active_) tile->start();
    }
    emit tilesChanged();
}

void LiveWallView::placeTiles() {
    bar_->setGeometry(0, 0, width(), kBarHeight);
    // The layouts are square numbers, so the root is both the column and the row count: 9 gives 3.
    const int columns = int(std::lround(std::sqrt(double(tileCount_))));
    const int gap = 2;
    // With 3 columns and a width of 1000, w is (1000 - 4) / 3 = 332 and the columns start at 0,
    // 334 and 668. Tile 5 falls in column 2, row 1. The lower bound of 1 keeps sizes positive when
    // the wall is smaller than its bar and gaps.
    const int w = std::max(1, (width() - gap * (columns - 1)) / columns);
    const int h = std::max(1, (height() - kBarHeight - gap * (columns - 1)) / columns);
    for (size_t i = 0; i < tiles_.size(); ++i) {
        const int column = int(i) % columns;
        const int row = int(i) / columns;
        tiles_[i]->setGeometry(column * (w + gap), kBarHeight + row * (h + gap), w, h);
    }
}

void LiveWallView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The streams keep the size they asked for; only the drawing follows.
    placeTiles();
}

void LiveWallView::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
        case Qt::Key_PageDown:
            nextPage();
            break;
        case Qt::Key_PageUp:
            previousPage();
            break;
        case Qt::Key_1:
            setTileCount(1);
            break;
        case Qt::Key_4:
            setTileCount(4);
            break;
        case Qt::Key_9:
            setTileCount(9);
            break;
        case Qt::Key_W:
            // The main window's shortcut, when the window is not the active
            // one. Later: closing deletes this view.
            if (main_ != nullptr) {
                // main_ is the timer's context, so the call is dropped if it is destroyed first,
                // and the lambda holds no pointer to the wall.
                QTimer::singleShot(0, main_, [main = main_] { main->showWall(false); });
            }
            break;
        default:
            QWidget::keyPressEvent(event);
    }
}

void LiveWallView::openVideo(LiveTile *tile) {
    if (main_ == nullptr || tile == nullptr) return;
    const std::string objid = tile->camera().objid;
    main_->playVideo(objid, 0, 0);
    QWidget *video = main_->secondWindow();
    // With no video window there would be no destroyed signal to turn the streams on again, so
    // they are left running.
    if (video == nullptr) return;
    // The video screen covers the wall: its streams pause until it closes.
    setActive(false);
    QPointer<LiveWallView> self(this);
    // Hiding the video window isn't enough to resume; it has to be destroyed.
    connect(video, &QObject::destroyed, this, [self] {
        if (self) self->setActive(true);
    });
}
