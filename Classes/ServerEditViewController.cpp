/*
 * Builds the form for one server record and turns what was typed into a stored record. The
 * constructor fills the fields from the settings, and the frequency is picked on a pushed view
 * that hands back an index. Storing has two halves: pendingStore() copies the form into a
 * PendingStore, and the static store() writes that without touching the widgets, so a caller can
 * ask about replacing a record in between. storeSettings() runs both at once and never confirms a
 * replacement.
 */
#include "Classes/ServerEditViewController.h"

#include <QCheckBox>
#include <QDebug>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Classes/Accessibility.h"
#include "Classes/AppSettings.h"
#include "Classes/FrequencyEditViewController.h"
#include "platform/SecureWipe.h"

namespace platform = corvane::platform;
namespace field = corvane::platform::server_field;

namespace {

QLineEdit *plainField(QWidget *parent, const QString &name) {
    auto *e = new QLineEdit(parent);
    e->setObjectName(name);
    // No capitalisation or correction: addresses and user names are typed as they are.
    e->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    return e;
}

}  // namespace

ServerEditViewController::ServerEditViewController(AppSettings &settings, std::optional<std::string> server,
                                                   QWidget *parent)
    : ViewController(parent), settings_(settings), server_(std::move(server)) {
    setObjectName(QStringLiteral("serverEditViewController"));
    setTitle(server_ ? QString::fromStdString(*server_) : tr("New Server"));
    platform::ServerRecord record;
    // A new server, or a record that cannot be read, leaves the map empty, so the fields show
    // their fallbacks.
    if (server_ && settings_.servers().record(*server_, record).ok()) serverParameters_ = record.fields();
    // The fallback stands in for a field that is missing or holds no text; a stored empty text is
    // shown as empty.
    auto text = [&](const char *name, const char *fallback) {
        auto it = serverParameters_.find(name);
        return QString::fromStdString(it != serverParameters_.end() && it->second.text() ? *it->second.text()
                                                                                         : fallback);
    };

    auto *column = new QVBoxLayout(this);
    auto *box = new QGroupBox(tr("Settings"), this);
    auto *form = new QFormLayout(box);
    address = plainField(box, QStringLiteral("address"));
    address->setText(text(field::kAddress, ""));
    address->setAccessibleName(tr("Address"));
    port = plainField(box, QStringLiteral("port"));
    port->setText(text(field::kPort, platform::server_default::kPort));
    port->setAccessibleName(tr("Port"));
    ssl = new QCheckBox(tr("Use TLS"), box);
    ssl->setObjectName(QStringLiteral("ssl"));
    // A new server starts with TLS on; a listed one has it on only when its field is exactly
    // "YES", so a missing field means off.
    ssl->setChecked(!server_ || text(field::kSsl, "") == QLatin1String("YES"));
    user = plainField(box, QStringLiteral("user"));
    user->setText(text(field::kUser, ""));
    user->setAccessibleName(tr("User name"));
    password = plainField(box, QStringLiteral("password"));
    password->setEchoMode(QLineEdit::Password);
    password->setAccessibleName(tr("Password"));
    if (server_) {
        std::optional<std::string> stored;
        if (settings_.servers().password(*server_, stored).ok() && stored) {
            password->setText(QString::fromStdString(*stored));
            // The field has its own text by now, so the copy read from the store is wiped.
            platform::secureWipe(*stored);
        }
    }
    form->addRow(tr("Address"), address);
    form->addRow(tr("Port"), port);
    form->addRow(QString(), ssl);
    form->addRow(tr("User name"), user);
    form->addRow(tr("Password"), password);
    column->addWidget(box);

    auto *marking = new QGroupBox(tr("Mark my position"), this);
    auto *markingForm = new QFormLayout(marking);
    bool ok = false;
    const int stored = text(field::kFrequency, "0").toInt(&ok);
    // Stored text may be no number or fit no choice: "abc", "-1" or an index equal to the number
    // of choices becomes 0.
    iFreq_ = ok && stored >= 0 && stored < static_cast<int>(platform::positionMarkingChoices().size())
                 ? stored
                 : 0;
    frequencyButton = new QPushButton(marking);
    frequencyButton->setObjectName(QStringLiteral("frequencyButton"));
    // Sets the caption too, so the button has to exist by now.
    setIFreq(iFreq_);
    markingForm->addRow(tr("Frequency"), frequencyButton);
    connect(frequencyButton, &QPushButton::clicked, this, &ServerEditViewController::editFrequency);
    column->addWidget(marking);

    // Version facts of the server, read-only, when a login stored them.
    if (serverParameters_.count(field::kVersion) != 0) {
        auto *about = new QGroupBox(tr("About"), this);
        auto *aboutForm = new QFormLayout(about);
        // The server's own words: plain text.
        auto plainLabel = [about](const QString &shown) {
            auto *value = new QLabel(shown, about);
            corvane::viewer::showPlain(value);
            return value;
        };
        aboutForm->addRow(tr("Version"), plainLabel(text(field::kVersion, "")));
        aboutForm->addRow(tr("Revision"), plainLabel(text(field::kRevision, "")));
        column->addWidget(about);
    }
    column->addStretch(1);
}

// An index outside the choices changes nothing, so `iFreq_` and the caption keep agreeing.
void ServerEditViewController::setIFreq(int index) {
    const auto &choices = platform::positionMarkingChoices();
    if (index < 0 || index >= static_cast<int>(choices.size())) return;
    iFreq_ = index;
    frequencyButton->setText(QString::fromUtf8(choices[static_cast<size_t>(index)]));
    frequencyButton->setAccessibleName(tr("Frequency: %1").arg(frequencyButton->text()));
}

void ServerEditViewController::editFrequency() {
    auto *choice = new FrequencyEditViewController(iFreq_);
    // Runs inside the chooser's own signal, which is why the popped view is deleted later and not
    // at once.
    connect(choice, &FrequencyEditViewController::chosen, this, [this](int index) {
        setIFreq(index);
        if (navigationController() != nullptr) {
            if (ViewController *popped = navigationController()->popViewController()) popped->deleteLater();
        }
    });
    if (navigationController() != nullptr) navigationController()->pushViewController(choice);
}

ServerEditViewController::PendingStore::~PendingStore() {
    // Runs when the last holder of the shared pointer lets go, whether the edit was stored,
    // refused or dropped.
    platform::secureWipe(edit.password);
}

// Returns null when the address is blank or the user name empty. The address loses its outer
// spaces but the user name does not: " host " becomes "host", while a user name of one space
// counts as filled in.
std::shared_ptr<ServerEditViewController::PendingStore> ServerEditViewController::pendingStore() const {
    const QString addressText = address->text().trimmed();
    const QString userText = user->text();
    if (addressText.isEmpty() || userText.isEmpty()) return nullptr;
    auto pending = std::make_shared<PendingStore>();
    pending->editedKey = server_;
    platform::ServerEdit &edit = pending->edit;
    edit.address = addressText.toStdString();
    edit.user = userText.toStdString();
    edit.password = password->text().toStdString();
    // A blank port takes the default; other text goes on without its outer spaces.
    edit.port = port->text().trimmed().isEmpty() ? std::string(platform::server_default::kPort)
                                                 : port->text().trimmed().toStdString();
    edit.ssl = ssl->isChecked();
    edit.frequency = iFreq_;
    return pending;
}

// Names the listed record that storing would replace, other than the one being edited. Editing "a"
// and typing the address "b" gives "b" if "b" is listed; leaving "a" as it is gives nothing.
std::optional<std::string> ServerEditViewController::replacedServer(AppSettings &settings,
                                                                    const PendingStore &pending) {
    const std::string &key = pending.edit.address;
    if (pending.editedKey && *pending.editedKey == key) return std::nullopt;  // the same server
    platform::ServerRecord existing;
    if (!settings.servers().record(key, existing).ok()) return std::nullopt;
    return key;
}

ServerEditViewController::StoreOutcome ServerEditViewController::store(AppSettings &settings,
                                                                       PendingStore &pending,
                                                                       bool replaceConfirmed,
                                                                       QString *message) {
    std::optional<std::string> editedKey = pending.editedKey;
    if (replacedServer(settings, pending)) {
        // Nothing is written and `message` stays untouched; the caller may ask the user and call
        // again with the same `pending` and true.
        if (!replaceConfirmed) return StoreOutcome::replaceUnconfirmed;
        // A new server typed with a listed address edits that record.
        if (!editedKey) editedKey = pending.edit.address;
    }
    platform::Status st = settings.servers().storeServer(editedKey, pending.edit);
    if (!st.ok()) {
        qWarning().noquote() << "server not stored:" << QString::fromStdString(st.message);
        if (message != nullptr) *message = QString::fromStdString(st.message);
        return StoreOutcome::refused;
    }
    return StoreOutcome::stored;
}

ServerEditViewController::StoreOutcome ServerEditViewController::storeSettings(QString *message) {
    const std::shared_ptr<PendingStore> pending = pendingStore();
    if (!pending) return StoreOutcome::nothingToStore;
    // After replaceUnconfirmed the copy made here is gone, so a confirmed store needs a fresh
    // pendingStore().
    return store(settings_, *pending, false, message);
}
