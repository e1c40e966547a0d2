// The live wall: the cameras of the current set playing live side by side,
// 1, 4, 9 or 16 tiles at a time, one page of the set after another. A bar
// above the tiles picks the layout and the page; a click selects a tile
// (its sound plays), a double click opens the camera's video screen, during
// which the wall's streams pause.
//
// Everything here runs on the main thread. The wall owns its tiles; a
// layout or page change ends the old tiles' players before new ones start.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "client/MediaRecords.h"

class LiveTile;
class QLabel;
class QPushButton;
class ZelViewController;

class LiveWallView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kLayouts[4] = {1, 4, 9, 16};
    static constexpr int kBarHeight = 32;

    // `main` opens the video screen on a double click (may be null).
    LiveWallView(ZelViewController *main, QWidget *parent);
    ~LiveWallView() override;

    // The cameras the wall pages through, in order; back to the first page.
    void setCameras(std::vector<corvane::media::MediaObject> cameras);
    // 1, 4, 9 or 16 tiles (other values are ignored); keeps the first
    // camera on screen in view.
    void setTileCount(int tiles);
    int tileCount() const { return tileCount_; }
    void setPage(int page);
    int page() const { return page_; }
    int pageCount() const;
    void nextPage() { setPage(page_ + 1 < pageCount() ? page_ + 1 : 0); }
    void previousPage() { setPage(page_ > 0 ? page_ - 1 : pageCount() - 1); }
    // Streams off (the video screen covers the wall) or on again.
    void setActive(bool active);
    bool active() const { return active_; }

    // The tiles of the page shown, in reading order.
    const std::vector<LiveTile *> &tiles() const { return tiles_; }
    void selectTile(LiveTile *tile);
    QPushButton *layoutButton(int tiles) const;
    QPushButton *nextPageButton() const { return nextButton_; }
    QPushButton *previousPageButton() const { return previousButton_; }
    QLabel *pageLabel() const { return pageLabel_; }

  signals:
    // The layout or page changed and new tiles are starting.
    void tilesChanged();

  protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

  private:
    void rebuildTiles();
    void placeTiles();
    void openVideo(LiveTile *tile);

    ZelViewController *main_;
    std::vector<corvane::media::MediaObject> cameras_;
    std::vector<LiveTile *> tiles_;
    int tileCount_ = 9;
    int page_ = 0;
    bool active_ = true;
    std::string selectedObjid_;
    QWidget *bar_ = nullptr;
    std::vector<QPushButton *> layoutButtons_;
    QPushButton *previousButton_ = nullptr;
    QPushButton *nextButton_ = nullptr;
    QLabel *pageLabel_ = nullptr;
};
