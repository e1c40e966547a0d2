#include "Classes/ModalAlert.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

#include "Classes/Accessibility.h"

namespace {

// Keeps the loop it stops and the pressed button's index.
struct ModalAlertDelegate {
    QEventLoop currentLoop;
    quint64 index = 0;
};

// The label wraps only between words: a run longer than a line gets a
// zero-width break opportunity every so many characters, so that the box
// stays as wide as the window (the details keep the text as it came).
QString breakLongRuns(const QString &text) {
    constexpr int kRun = 60;
    QString out;
    out.reserve(text.size() + text.size() / kRun);
    int run = 0;
    for (QChar ch : text) {
        run = ch.isSpace() ? 0 : run + 1;
        if (run > kRun) {
            out += QChar(0x200B);
            run = 1;
        }
        out += ch;
    }
    return out;
}

quint64 query(const QString &message, const QString &title, const QString &button1, const QString *button2,
              quint64 dismissedIndex, QWidget *parent) {
    if (parent == nullptr) parent = QApplication::activeWindow();
    auto *box = new QMessageBox(QMessageBox::Question, title, QString(), QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("modalAlert"));
    corvane::viewer::showPlain(box);  // a login banner is the server's text
    // A box as tall as the text would put its buttons off the screen.
    qsizetype cut = std::min(message.size(), ModalAlert::kShownCharacters);
    for (qsizetype at = 0, lines = 0; at < cut; ++at) {
        if (message[at] == QLatin1Char('\n') && ++lines == ModalAlert::kShownLines) cut = at;
    }
    if (cut < message.size()) {
        box->setText(breakLongRuns(message.left(cut)) + QChar(0x2026));
        box->setDetailedText(message);
    } else {
        box->setText(breakLongRuns(message));
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *cancel = box->addButton(button1, QMessageBox::RejectRole);
    cancel->setAccessibleName(button1);
    QPushButton *other = nullptr;
    if (button2 != nullptr) {
        other = box->addButton(*button2, QMessageBox::AcceptRole);
        other->setAccessibleName(*button2);
    }
    if (other == nullptr) dismissedIndex = 0;
    box->setEscapeButton(dismissedIndex == 1 ? other : cancel);
    ModalAlertDelegate delegate;
    delegate.index = dismissedIndex;
    QObject::connect(box, &QMessageBox::buttonClicked, box, [&delegate, other](QAbstractButton *pressed) {
        delegate.index = (other != nullptr && pressed == other) ? 1 : 0;
        delegate.currentLoop.quit();
    });
    // Closing the window counts as the escape button.
    QObject::connect(box, &QObject::destroyed, &delegate.currentLoop, &QEventLoop::quit);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    delegate.currentLoop.exec();
    return delegate.index;
}

}  // namespace

quint64 ModalAlert::queryWith(const QString &message, const QString &title, const QString &button1,
                              QWidget *parent) {
    return query(message, title, button1, nullptr, 0, parent);
}

quint64 ModalAlert::queryWith(const QString &message, const QString &title, const QString &button1,
                              const QString &button2, QWidget *parent) {
    return query(message, title, button1, &button2, 0, parent);
}

quint64 ModalAlert::queryWith(const QString &message, const QString &title, const QString &button1,
                              const QString &button2, quint64 dismissedIndex, QWidget *parent) {
    return query(message, title, button1, &button2, dismissedIndex, parent);
}
