/*
 * Builds a one-column list of the position-marking choices with a check mark on the current one.
 * Picking a row only emits its index as chosen; the mark stays put and nothing is stored here.
 */
#include "Classes/FrequencyEditViewController.h"

#include <QListWidget>
#include <QVBoxLayout>

#include "platform/ServerRecord.h"

FrequencyEditViewController::FrequencyEditViewController(int current, QWidget *parent)
    : ViewController(parent), list_(new QListWidget(this)) {
    setObjectName(QStringLiteral("frequencyEditViewController"));
    setTitle(tr("Frequency"));
    list_->setObjectName(QStringLiteral("frequencyList"));
    list_->setAccessibleName(tr("Frequency"));
    const auto &choices = corvane::platform::positionMarkingChoices();
    for (size_t i = 0; i < choices.size(); ++i) {
        auto *item = new QListWidgetItem(QString::fromUtf8(choices[i]), list_);
        // A current outside the list's range leaves every row unchecked.
        item->setCheckState(static_cast<int>(i) == current ? Qt::Checked : Qt::Unchecked);
        // Leaving out Qt::ItemIsUserCheckable keeps a click from toggling the mark.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(list_);
    connect(list_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { emit chosen(list_->row(item)); });
    // Activation covers the keyboard, where Enter picks the row.
    connect(list_, &QListWidget::itemActivated, this,
            [this](QListWidgetItem *item) { emit chosen(list_->row(item)); });
}
