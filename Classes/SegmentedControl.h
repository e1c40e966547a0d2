// A row of checkable buttons standing for the phone toolkit's segmented
// control: at most one segment is selected, and "none" (-1) is a valid
// selection. Screen readers press a segment as a click does (the viewer's
// button interface, Accessibility.h): it is selected and valueChanged comes.
#pragma once

#include <QList>
#include <QPushButton>
#include <QWidget>

class QHBoxLayout;

class SegmentedControl : public QWidget {
    Q_OBJECT
  public:
    explicit SegmentedControl(QWidget *parent = nullptr);

    void insertSegment(const QString &title, int index);
    void removeAllSegments();
    int numberOfSegments() const { return static_cast<int>(buttons_.size()); }
    QString titleForSegment(int index) const;
    void setTitleForSegment(const QString &title, int index);
    QPushButton *segment(int index) const;

    // -1 selects none. Does not emit valueChanged (as a program change).
    void setSelectedSegmentIndex(int index);
    int selectedSegmentIndex() const { return selected_; }

  signals:
    // The user picked a segment.
    void valueChanged(int index);
    // A segment was pressed (before release); the selection already moved.
    void touchDown();

  private:
    QHBoxLayout *layout_;
    QList<QPushButton *> buttons_;
    int selected_ = -1;
};
