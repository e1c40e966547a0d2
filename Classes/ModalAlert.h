// A blocking question: shows an alert and runs a nested event loop until the
// user presses a button. Timers and queued events keep being delivered while
// it waits; only the caller is held.
#pragma once

#include <QString>

class QWidget;

class ModalAlert {
  public:
    // button1 is the cancel button (index 0), button2 the other (index 1).
    // Escape or closing the box counts as the cancel button, or as the
    // button `dismissedIndex` names. The message is plain text; a long one
    // shows its beginning, and the whole of it under "Show Details...".
    static quint64 queryWith(const QString &message, const QString &title, const QString &button1,
                             QWidget *parent = nullptr);
    static quint64 queryWith(const QString &message, const QString &title, const QString &button1,
                             const QString &button2, QWidget *parent = nullptr);
    static quint64 queryWith(const QString &message, const QString &title, const QString &button1,
                             const QString &button2, quint64 dismissedIndex, QWidget *parent);
    // Characters and lines of the message shown in the box itself.
    static constexpr qsizetype kShownCharacters = 2000;
    static constexpr qsizetype kShownLines = 30;
};
