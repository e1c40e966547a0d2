#include "Classes/ModalAlert.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>

#include "Classes/Accessibility.h"

namespace {

// Keeps the loop it stops and the pressed button's index.
struct ModalAlertDelegate {
    QEventLoop currentLoop;
    quint64 index = 0;
};

quint64 query(const QString &message, const QString &title, const QString &button1, const QString *button2,
              QWidget *parent) {
    if (parent == nullptr) parent = QApplication::activeWindow();
    auto *box = new QMessageBox(QMessageBox::Question, title, message, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("modalAlert"));
    corvane::viewer::showPlain(box);  // a login banner is the server's text
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *cancel = box->addButton(button1, QMessageBox::RejectRole);
    cancel->setAccessibleName(button1);
    QPushButton *other = nullptr;
    if (button2 != nullptr) {
        other = box->addButton(*button2, QMessageBox::AcceptRole);
        other->setAccessibleName(*button2);
    }
    box->setEscapeButton(cancel);
    ModalAlertDelegate delegate;
    QObject::connect(box, &QMessageBox::buttonClicked, box, [&delegate, other](QAbstractButton *pressed) {
        delegate.index = (other != nullptr && pressed == other) ? 1 : 0;
        delegate.currentLoop.quit();
    });
    // Closing the window counts as the cancel button.
    QObject::connect(box, &QObject::destroyed, &delegate.currentLoop, &QEventLoop::quit);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    delegate.currentLoop.exec();
    return delegate.index;
}

}  // namespace

quint64 ModalAlert::queryWith(const QString &message, const QString &title, const QString &button1,
                              QWidget *parent) {
    return query(message, title, button1, nullptr, parent);
}

quint64 ModalAlert::queryWith(const QString &message, const QString &title, const QString &button1,
                              const QString &button2, QWidget *parent) {
    return query(message, title, button1, &button2, parent);
}
