/*
 * Builds the general settings form and writes its two fields back on request. The constructor
 * reads the stored settings once and copies them into line edits, so a later change in the store
 * does not reach an open form. Nothing is saved while the user types: storeSettings() has to be
 * called to send both texts to the store.
 */
#include "Classes/SettingsEditViewController.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Classes/AppSettings.h"
#include "platform/DeviceFacts.h"

SettingsEditViewController::SettingsEditViewController(AppSettings &settings, QWidget *parent)
    : ViewController(parent), settings_(settings) {
    setObjectName(QStringLiteral("settingsEditViewController"));
    setTitle(tr("General Settings"));
    const corvane::platform::GeneralSettings stored = settings_.servers().generalSettings();
    auto *column = new QVBoxLayout(this);
    auto *phone = new QGroupBox(tr("Phone Settings"), this);
    auto *form = new QFormLayout(phone);
    // An absent name becomes an empty field, which lets the placeholder below show through. The
    // placeholder is not part of text(), so storeSettings() does not save it as if it had been
    // typed.
    phonename = new QLineEdit(QString::fromStdString(stored.phoneName.value_or("")), phone);
    phonename->setObjectName(QStringLiteral("phonename"));
    phonename->setPlaceholderText(QString::fromStdString(corvane::platform::deviceName()));
    phonename->setAccessibleName(tr("Name"));
    phonenumber = new QLineEdit(QString::fromStdString(stored.phoneNumber.value_or("")), phone);
    phonenumber->setObjectName(QStringLiteral("phonenumber"));
    phonenumber->setAccessibleName(tr("Your number"));
    for (QLineEdit *e : {phonename, phonenumber})
        e->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    form->addRow(tr("Name"), phonename);
    form->addRow(tr("Your number"), phonenumber);
    column->addWidget(phone);
    auto *about = new QGroupBox(tr("About"), this);
    auto *aboutColumn = new QVBoxLayout(about);
    auto *text =
        new QLabel(tr("%1 v%2\nVideo surveillance client for the desktop.\nServers and passwords are "
                      "shared with the corvane command.")
                       .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion()),
                   about);
    text->setObjectName(QStringLiteral("aboutText"));
    text->setWordWrap(true);
    QFont small = text->font();
    small.setPointSize(9);
    text->setFont(small);
    aboutColumn->addWidget(text);
    column->addWidget(about);
    column->addStretch(1);
}

// Passes both fields untrimmed; a cleared field goes out as an empty string, not as an absent
// value. A failure is only logged, and the caller gets no result.
void SettingsEditViewController::storeSettings() {
    corvane::platform::Status st = settings_.servers().storeGeneralSettings(
        phonename->text().toStdString(), phonenumber->text().toStdString());
    if (!st.ok())
        qWarning().noquote() << "general settings not stored:" << QString::fromStdString(st.message);
}
