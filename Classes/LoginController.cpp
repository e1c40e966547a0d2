/*
 * Logs the viewer in to the current server as a chain of steps and renews a lost session.
 * performLogin clears the previous state and fetches the logo, then step picks the work by
 * loginPhase: banner and session login, device registration, sets and catalogue, and last the main
 * screen. Blocking client calls run on a worker through runOffMain; their answers return to the
 * main thread, set the next phase and go to endStep, which queues the next login() or reports the
 * failure. generation_ drops answers that belong to an overtaken login, and inFlight_ keeps steps
 * from overlapping. relogin shares the banner and credential code but reports through
 * reconnectFinished instead of moving through the phases.
 */
#include "Classes/LoginController.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <cstdio>

#include "Classes/Accessibility.h"
#include "Classes/AppSettings.h"
#include "Classes/EventsView.h"
#include "Classes/MainThreadDispatcher.h"
#include "Classes/ModalAlert.h"
#include "Classes/PresenceMarker.h"
#include "Classes/SegmentedControl.h"
#include "Classes/SessionWatch.h"
#include "Classes/ZelViewController.h"
#include "Classes/ThreadHandover.h"
#include "client/MediaClient.h"
#include "client/qn_client.h"
#include "media/NetIO.h"

namespace media = corvane::media;
namespace platform = corvane::platform;

namespace {

// Marks failures found here rather than reported by the client. Its value matters only in being
// nonzero, which sends endStep down its failure path.
constexpr int kLoginFailure = 10100;
// Used twice for each download: as the request's transfer timeout and as the limit boundTransfer
// puts on the whole reply.
constexpr int kDownloadTimeoutMs = 20000;
// Shared by step0Login and reloginSession, so a first login and a reconnect are given the same
// time.
constexpr unsigned kLoginTimeoutS = 60;
constexpr int kAfterLogoMs = 500;

bool machineHasCamera() {
    // QDir::System is needed because device nodes are neither regular files nor directories, and
    // entryList would leave them out without it.
    return !QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System).isEmpty();
}

// TLS settings that trust the record's certificate authority too.
void trustCaFile(QNetworkRequest &request, const std::string &caFile) {
    // Without a file the request keeps the default TLS configuration untouched.
    if (caFile.empty()) return;
    // Starting from the default configuration keeps the system's authorities: the file's
    // certificates are added to them, not put in their place. A file that yields no certificate
    // adds nothing.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile)));
    request.setSslConfiguration(ssl);
}

// The transfer timeout only ends a transfer that stalls: a server that
// trickles bytes is cut off at the same bound for the whole transfer.
void boundTransfer(QNetworkReply *reply) {
    // The reply is the timer's context object, so the call is dropped when the reply is deleted
    // first and the lambda cannot touch a dead pointer.
    QTimer::singleShot(kDownloadTimeoutMs, reply, [reply] {
        // abort() makes the reply finish with OperationCanceledError, which both finished handlers
        // take as "not fetched". A reply that has already ended is left alone.
        if (reply->isRunning()) reply->abort();
    });
}

// The banner's body, cut to the bytes the question can show.
QByteArray readBanner(QNetworkReply *reply) {
    // One byte more than the limit is requested, so that a body of exactly the limit can be told
    // from a longer one: limit + 1 bytes read means there was too much.
    QByteArray body = reply->read(LoginController::kMaxBannerBytes + 1);
    if (body.size() > LoginController::kMaxBannerBytes) {
        qWarning("login banner of more than %lld bytes cut to %lld",
                 static_cast<long long>(LoginController::kMaxBannerBytes),
                 static_cast<long long>(LoginController::kMaxBannerBytes));
        // The cut counts bytes and may split a multi-byte character; splitBanner then decodes the
        // broken tail as U+FFFD.
        body.truncate(LoginController::kMaxBannerBytes);
    }
    return body;
}

// Asks the banner question; true for "Accept". Escape or closing the
// question declines: only an explicit answer accepts the server's terms.
bool askAboutBanner(const QByteArray &body, QWidget *parent) {
    const LoginController::Banner banner = LoginController::splitBanner(body);
    // Whatever differs from this value counts as acceptance, so a dismissed question has to come
    // back from queryWith as kDecline for the rule above to hold.
    constexpr quint64 kDecline = 1;
    return ModalAlert::queryWith(banner.message, banner.title, LoginController::tr("Accept"),
                                 LoginController::tr("Decline"), kDecline, parent) != kDecline;
}

}  // namespace

// The camera check runs once here, and its result later decides whether the registration step runs
// and whether the Stream segment is offered. The network manager is a child of this object, so it
// goes when the controller goes.
LoginController::LoginController(AppSettings &settings, platform::Idiom idiom, QObject *parent)
    : QObject(parent),
      settings_(settings),
      idiom_(idiom),
      hasCamera_(machineHasCamera()),
      network_(new QNetworkAccessManager(this)),
      presence_(std::make_unique<PresenceMarker>()) {}

// Defined here, where PresenceMarker is a complete type, because deleting it through the unique
// pointer needs that.
LoginController::~LoginController() = default;

// Takes effect at the next successful session login, not on marking that already runs. It only
// replaces an interval the server record has: a record without one still starts no marking. An
// empty value goes back to the record's own interval.
void LoginController::setPositionMarkingInterval(std::optional<std::chrono::milliseconds> interval) {
    intervalOverride_ = interval;
}

// ---- pure rules ---------------------------------------------------------------

LoginController::Banner LoginController::splitBanner(const QByteArray &body) {
    const QString text = QString::fromUtf8(body);  // invalid sequences: U+FFFD
    // The separators are tried in this order over the whole text, so the kind listed first wins
    // even when another kind stands earlier: "A\n\nB\r\n\r\nC" splits into "A\n\nB" and "C". Only
    // the first match of that kind splits, and later blank lines stay in the second part.
    for (const char *separator : {"\r\n\r\n", "\n\r\n\r", "\n\n"}) {
        const QString sep = QString::fromLatin1(separator);
        const qsizetype at = text.indexOf(sep);
        if (at >= 0) return {text.left(at), text.mid(at + sep.size())};
    }
    // Without a blank line there is no title, and the whole text becomes the message.
    return {QString(), text};
}

// Removes a single occurrence, looking for "Role" first and for "role" only when that is absent.
// The text around it stays, blanks included: "Admin Role" becomes "Admin ", and "Role role"
// becomes " role".
std::string LoginController::trimRoleName(std::string name) {
    auto at = name.find("Role");
    if (at == std::string::npos) at = name.find("role");
    if (at != std::string::npos) name.erase(at, 4);
    return name;
}

// Changes the caller's map as well as choosing from it: sets whose name contains "All Audio" are
// erased. The first id is the starting choice and a set named "All Cameras" replaces it, the last
// one in id order if there are several. With 1 "Lobby", 2 "All Cameras" and 3 "All Audio", entry 3
// is erased and "2" is returned. An empty map gives an empty id.
std::string LoginController::chooseObjectsSet(std::map<std::string, media::MediaObjectsSet> &sets) {
    std::string current = sets.empty() ? std::string() : sets.begin()->first;
    for (auto it = sets.begin(); it != sets.end();) {
        const std::string &name = it->second.name;
        if (name.find("All Audio") != std::string::npos) {
            // erase returns the iterator to the next entry, which is why the loop header has no
            // increment and this branch skips the one at the bottom.
            it = sets.erase(it);
            continue;
        }
        qInfo("%s", name.c_str());
        if (name.find("All Cameras") != std::string::npos) {
            current = it->first;
        } else if (current.empty() && name.find("amera") != std::string::npos) {
            current = it->first;
        }
        ++it;
    }
    // Looked up with find rather than operator[], which would insert an empty set into the map
    // just for the log line.
    auto chosen = sets.find(current);
    fprintf(stderr, "+currentObjectsSet: %s (%s)\n", current.c_str(),
            chosen != sets.end() ? chosen->second.name.c_str() : "");
    return current;
}

std::string LoginController::escapePhoneName(const QString &name) {
    std::string out;
    for (QChar ch : name) {
        const char16_t u = ch.unicode();
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else {
            // An escape takes six characters and the terminating zero, so eight bytes are enough
            // for any 16-bit unit.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
            out += buf;
        }
    }
    if (auto at = out.find("\\u2019"); at != std::string::npos)
        out = out.substr(0, at) + '`' + out.substr(at + 6);
    return out;
}

// The model is compared exactly, so an empty or unknown one gets "h264".
std::string LoginController::mediaFormatFor(const std::string &hardwareModel) {
    return hardwareModel == "iPhone1,1" || hardwareModel == "iPhone1,2" ? "mjpg" : "h264";
}

// Returns an empty string when the file cannot be opened or holds nothing but white space; step1
// then registers with an empty hardware id.
std::string LoginController::deviceIdentifier(const std::string &machineIdPath) {
    QFile file(QString::fromStdString(machineIdPath));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Trimmed because a trailing newline would otherwise enter the hash and change the identifier.
    const QByteArray id = file.readAll().trimmed();
    if (id.isEmpty()) return {};
    // A name-based (SHA-1) UUID of the application's name and the machine
    // id: stable for this machine and program, and the machine id cannot be
    // read back from it.
    static const QUuid kNamespace(QStringLiteral("6c1f5a0e-3b0d-4e4c-9a51-2f7c0d8e9b14"));
    // The newline keeps the two parts apart, so that "ab" with "c" and "a" with "bc" do not hash
    // alike. Changing the namespace, the application name or this separator gives the same machine
    // a new identity.
    return QUuid::createUuidV5(kNamespace, QApplication::applicationName().toUtf8() + '\n' + id)
        .toString(QUuid::WithoutBraces)
        .toStdString();
}

// ---- machinery ------------------------------------------------------------------

template <class R>
void LoginController::runOffMain(std::function<R()> work, std::function<void(R)> done) {
    // Called on the main thread. The work runs on a pool thread, so it must carry copies and touch
    // neither this controller nor the view; done runs back on the main thread and may use both.
    // The flag is set before the task starts, so a step() call in between returns at once.
    inFlight_ = true;
    // performLogin raises the counter, so comparing this copy with it later shows whether the
    // answer still belongs to the current login.
    const quint64 generation = generation_;
    QPointer<LoginController> self(this);
    // The answer is queued on the never-deleted dispatcher: this controller
    // may go while the worker waits, and only the main thread may look at
    // the pointer to it.
    QObject *dispatcher = mainThreadDispatcher();
    corvane::viewer::startPoolTask(
        [self, generation, dispatcher, work = std::move(work), done = std::move(done)] {
            R result = work();
            corvane::viewer::queueCall(dispatcher,
                                       [self, generation, done, result = std::move(result)]() mutable {
                                           // A stale answer must leave before the flag is cleared,
                                           // because inFlight_ then belongs to the newer login.
                                           if (!self || self->generation_ != generation) return;
                                           // Cleared before done runs, since done may itself start
                                           // further work or queue the next step, which step()
                                           // would refuse while the flag is set.
                                           self->inFlight_ = false;
                                           done(std::move(result));
                                       });
        });
}

void LoginController::setProgress(ZelViewController &c, double value, const QString &text) {
    // Takes a fraction from 0 to 1. Adding 0.5 rounds to the nearest percent: 0.29 * 100 comes out
    // slightly below 29 and a plain cast would make it 28.
    c.loginProgressView->setValue(static_cast<int>(value * 100 + 0.5));
    // A null text moves only the bar and keeps the message shown; an empty but non-null text would
    // clear the message.
    if (!text.isNull()) {
        const QFontMetrics metrics(c.loginState->font());
        // The text is shortened to the label's present width, and the tool tip keeps it whole.
        c.loginState->setText(metrics.elidedText(text, Qt::ElideMiddle, c.loginState->width()));
        // The state can carry the server's text (plain on the label too).
        c.loginState->setToolTip(corvane::viewer::plainToolTip(text));
    }
}

// Common end of the login steps. Code 0 means go on, and the caller must have set loginPhase
// first, because the queued login() acts on it. Another code shows the message and queues nothing,
// so the chain stops there.
void LoginController::endStep(ZelViewController &c, const media::ResultStatus &status) {
    if (status.code != 0) {
        fprintf(stderr, "Error: '%s'\n", status.message.c_str());
        // True only from the start of step0Login's work until finished(). A reload that fails from
        // the main screen therefore shows its error but keeps the session, while a login that
        // fails halfway is logged out.
        if (sessionPending_) {
            sessionPending_ = false;
            // Marking started by this login's step 0 belongs to the session
            // that ends here; before that, an earlier login's marking stays.
            if (c.loginPhase != 0) presence_->stop();
            media::MediaClient::instance()->logout();
        }
        c.showAlert(tr("Error"), QString::fromStdString(status.message));
        c.isCamerasViewEnabled(true);
        return;
    }
    QPointer<ZelViewController> target(&c);
    // The next step starts from the event loop, so the current handler returns first and steps do
    // not nest. The pointer is checked again because the view may be gone by then.
    QTimer::singleShot(0, &c, [target] {
        if (target) target->login();
    });
}

// ---- preparing ------------------------------------------------------------------

void LoginController::performLogin(ZelViewController &c) {
    // Raising the counter first disowns any answer still on its way, which is what allows
    // inFlight_ to be cleared although an earlier worker may still be running.
    ++generation_;
    inFlight_ = false;
    sessionPending_ = false;
    pendingReload_.reset();
    // Forgotten here, so a later relogin compares only with a banner accepted during this login.
    acceptedBanner_.reset();
    // Emptied at the start because step4 relies on it: when a login fails there, it leaves the
    // catalogue as it finds it.
    c.roles.clear();
    c.sets.clear();
    c.cameras.clear();
    const auto key = settings_.servers().currentServerKey();
    if (!key) {
        qInfo("No current server");
        QPointer<ZelViewController> target(&c);
        QTimer::singleShot(500, &c, [target] {
            if (target) target->showServerList();
        });
        return;
    }
    // A server named by a host name is judged once the name is resolved
    // (off the main thread): the login starts again then.
    QPointer<ZelViewController> judging(&c);
    // False ends this run. The callback starts over unless a newer login has begun, and since
    // performLogin raises the counter again, a second call of the same callback does nothing.
    if (!c.startNetworkWatch(QString::fromStdString(*key), [this, judging, generation = generation_] {
            if (judging && generation == generation_) performLogin(*judging);
        }))
        return;
    if (c.NetworkNotReachable) {
        c.showServerUnreachableAlert();
        return;
    }
    c.loginLogo->clear();
    c.loginView->setGeometry(0, 0, c.width(), c.height());
    c.mainContentView->setHidden(true);
    QFont font = c.roleButton->font();
    font.setPointSize(13);
    c.roleButton->setFont(font);
    // Must be set before the logo download starts, because the login() that follows the logo
    // enters the step this number names.
    c.loginPhase = 0;
    c.loginView->setHidden(false);
    setProgress(c, 0.2, tr("Welcome to %1...").arg(QString::fromStdString(*key)));
    auto *activity = new QProgressBar(c.loginView);
    // startLogoDownload finds the indicator by this name to remove it, so the two strings must
    // stay equal.
    activity->setObjectName(QStringLiteral("loginActivity"));
    activity->setAccessibleName(tr("Busy"));
    // A range from 0 to 0 puts the progress bar into Qt's busy mode, without a percentage.
    activity->setRange(0, 0);
    activity->setTextVisible(false);
    // A 32 by 32 square, centred across and 10 pixels above the middle: a view of 400 by 500 puts
    // it at 184, 224.
    activity->setGeometry(c.loginView->width() / 2 - 16, (c.loginView->height() - 20) / 2 - 16, 32, 32);
    activity->show();
    startLogoDownload(c, *key);
}

// The logo is decoration: a missing address, a failed transfer and damaged bytes all end in
// finish, which shows some logo and goes on with the login.
void LoginController::startLogoDownload(ZelViewController &c, const std::string &key) {
    platform::ServerRecord record;
    std::string url;
    platform::ServerEndpoint endpoint;
    const bool haveRecord = settings_.servers().record(key, record).ok();
    const bool haveEndpoint = haveRecord && record.endpoint(endpoint).ok();
    // An unreadable record and a record without a logo are treated alike: the empty address leads
    // to the built-in logo below.
    if (!haveRecord || !record.logoUrl(url).ok()) url.clear();
    QUrl logoUrl(QString::fromStdString(url));
    // A record with its own TLS port serves the logo there too.
    if (haveEndpoint && endpoint.tls && endpoint.port != 0) logoUrl.setPort(endpoint.port);
    const quint64 generation = generation_;
    QPointer<ZelViewController> target(&c);
    auto finish = [this, target, generation, key, url](const QByteArray &bytes, bool transferred,
                                                       const QString &error) {
        // A download that outlived its view or its login changes nothing, neither the picture nor
        // the stored logo.
        if (!target || generation != generation_) return;
        // Removes all indicators of that name, including one left by a login that was overtaken
        // before its own download got here.
        for (QProgressBar *a :
             target->loginView->findChildren<QProgressBar *>(QStringLiteral("loginActivity")))
            a->deleteLater();
        if (!transferred) {
            qInfo().noquote()
                << QStringLiteral("Fail to download '%1': %2").arg(QString::fromStdString(url), error);
            qInfo("Let's show Corvane logo by default...");
            showLogo(*target, {});
        } else {
            // Only a picture replaces the stored logo: an error page or
            // damaged bytes keep what the record had.
            if (!QImage::fromData(bytes).isNull()) {
                platform::Status st =
                    settings_.servers().setLogo(key, platform::Bytes(bytes.begin(), bytes.end()));
                if (!st.ok())
                    qWarning().noquote() << "logo not stored:" << QString::fromStdString(st.message);
            } else {
                qInfo() << "the logo is not a picture: the built-in logo stays";
            }
            showLogo(*target, bytes);
        }
        // The pause leaves the logo on screen briefly before login() enters step 0.
        QTimer::singleShot(kAfterLogoMs, target.data(), [target] {
            if (target) target->login();
        });
    };
    if (url.empty()) {
        // Queued rather than called directly, so performLogin has returned before finish runs,
        // just as with a real download.
        QTimer::singleShot(0, this, [finish] { finish({}, false, QStringLiteral("no logo address")); });
        return;
    }
    QNetworkRequest request(logoUrl);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(kDownloadTimeoutMs);
    if (haveEndpoint) trustCaFile(request, endpoint.caFile);
    QNetworkReply *reply = network_->get(request);
    boundTransfer(reply);
    connect(reply, &QNetworkReply::finished, this, [reply, finish] {
        // Deleted later, not at once, because this code runs inside the reply's own signal.
        reply->deleteLater();
        const QByteArray bytes = reply->readAll();
        // Any HTTP answer counts as transferred, even an error status: a 404 page arrives as
        // bytes, fails the picture test in finish and ends as the built-in logo. Without a status,
        // or after a cancelled transfer, finish takes the failure branch.
        const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
                              reply->error() != QNetworkReply::OperationCanceledError;
        finish(bytes, answered, reply->errorString());
    });
}

void LoginController::showLogo(ZelViewController &c, const QByteArray &bytes) {
    QPixmap logo;
    // Empty bytes and bytes that do not decode both fall back to the built-in picture, chosen by
    // the device idiom.
    if (bytes.isEmpty() || !logo.loadFromData(bytes)) {
        logo = QPixmap(idiom_ == platform::Idiom::tablet ? QStringLiteral(":/images/logo_hires.png")
                                                         : QStringLiteral(":/images/logo.png"));
    }
    c.loginLogo->setPixmap(logo.scaled(c.loginLogo->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // Records which logo is on show: damaged bytes give false although they are not empty, since
    // the built-in picture was used for them.
    c.loginLogo->setProperty("logoFromServer", !bytes.isEmpty() && !QImage::fromData(bytes).isNull());
}

// ---- the steps ---------------------------------------------------------------------

void LoginController::step(ZelViewController &c) {
    if (inFlight_) return;  // the step before is still waiting for its answer
    c.bEvents = true;
    // The phase -1 that step4 sets after a complete catalogue matches no case and so reaches
    // finished() through the default branch.
    const auto phase = static_cast<unsigned>(c.loginPhase);
    switch (phase) {
        case 0:
            step0(c);
            return;
        case 1:
            step1(c);
            return;
        case 2:
            return;  // no path sets it
        case 3:
            step3(c);
            return;
        case 4:
            step4(c);
            return;
        default:
            finished(c);
            return;
    }
}

void LoginController::step0(ZelViewController &c) {
    platform::ServerRecord record;
    // Both a missing and an empty address count as not configured. No session is pending yet, so
    // endStep only shows the message.
    if (!settings_.servers().currentServer(record).ok() || !record.text(platform::server_field::kAddress) ||
        record.text(platform::server_field::kAddress)->empty()) {
        endStep(c, {kLoginFailure, "Application is not configured"});
        return;
    }
    std::string url;
    // A record that yields no banner address goes straight to the session login.
    if (!record.bannerUrl(idiom_ == platform::Idiom::tablet, url).ok()) {
        step0Login(c);
        return;
    }
    qInfo("%s", url.c_str());
    askAboutBannerAt(c, url, false, [this](ZelViewController &target, bool declined) {
        if (!declined) {
            step0Login(target);
            return;
        }
        // Declining is not an error, so it bypasses endStep: no alert appears, no session exists
        // to close, and the server list follows after half a second.
        QPointer<ZelViewController> later(&target);
        QTimer::singleShot(500, &target, [later] {
            if (later) later->showServerList();
        });
    });
}

void LoginController::askAboutBannerAt(ZelViewController &c, const std::string &url, bool onlyIfChanged,
                                       std::function<void(ZelViewController &, bool declined)> then) {
    // Fetches the banner, asks when needed and passes the answer to then. then receives declined =
    // false also when nothing was asked: the fetch failed, the status was not 200, the body was
    // empty, or onlyIfChanged is set and the body equals the accepted one. It is not called at all
    // once the view is gone or a newer login has begun.
    QNetworkRequest request{QUrl(QString::fromStdString(url))};
    // A relogin asks for the banner as the server has it now, not a cached
    // copy: only a banner that changed is asked about again.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         onlyIfChanged ? QNetworkRequest::AlwaysNetwork : QNetworkRequest::PreferCache);
    request.setTransferTimeout(kDownloadTimeoutMs);
    // Set by hand because this request does not go through runOffMain; the paths that call then
    // must clear it first.
    inFlight_ = true;
    const quint64 generation = generation_;
    QPointer<ZelViewController> target(&c);
    QNetworkReply *reply = network_->get(request);
    boundTransfer(reply);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, target, generation, url, onlyIfChanged, then = std::move(then)] {
                reply->deleteLater();
                if (!target || generation != generation_) return;
                // inFlight_ stays set through the question: no step may start
                // before it is answered. A banner that cannot be fetched asks
                // nothing: the session login tells whether the server is there.
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                if (!status.isValid() || reply->error() == QNetworkReply::OperationCanceledError) {
                    qInfo().noquote() << QStringLiteral("Fail to download '%1': %2")
                                             .arg(QString::fromStdString(url), reply->errorString());
                } else if (status.toInt() == 200) {
                    const QByteArray body = readBanner(reply);
                    // Before any banner has been accepted acceptedBanner_ holds no value and
                    // compares unequal, so the question is asked even with onlyIfChanged.
                    if (!body.isEmpty() && !(onlyIfChanged && body == acceptedBanner_)) {
                        const bool accepted = askAboutBanner(body, target->window());
                        // Checked a second time because the view may have gone or a new login may
                        // have begun while the question was open.
                        if (!target || generation != generation_) return;
                        if (!accepted) {
                            inFlight_ = false;
                            fprintf(stderr, "Decline server\n");
                            then(*target, true);
                            return;
                        }
                        // Kept only after acceptance, so a declined banner is asked about again at
                        // the next attempt.
                        acceptedBanner_ = body;
                    }
                }
                inFlight_ = false;
                then(*target, false);
            });
}

std::string LoginController::prepareSessionLogin(platform::ServerRecord &record,
                                                 platform::ServerEndpoint &endpoint, std::string &user,
                                                 std::optional<std::string> &password) {
    // Gathers on the main thread what a session login needs, for step0Login and reloginSession
    // alike. An empty result means success; otherwise it is the message to show, and the output
    // arguments may be only partly filled.
    if (!settings_.servers().currentServer(record).ok() || !record.endpoint(endpoint).ok())
        return "Application is not configured";
    record.user(user);  // a record without a user logs in with an empty name; the server refuses it
    settings_.servers().password(record.key(), password);
    // The client interface's TLS trusts the record's authority too (a
    // process-wide setting, made here before the worker starts).
    if (!endpoint.caFile.empty() && qn_client_set_ca_file(endpoint.caFile.c_str()) != 0)
        return "cannot read the certificate authority file " + endpoint.caFile;
    media::setDefaultHttpCaFile(endpoint.caFile);
    return {};
}

void LoginController::step0Login(ZelViewController &c) {
    platform::ServerRecord record;
    platform::ServerEndpoint endpoint;
    std::string user;
    std::optional<std::string> password;
    if (std::string failure = prepareSessionLogin(record, endpoint, user, password); !failure.empty()) {
        endStep(c, {kLoginFailure, failure});
        return;
    }
    // Set just before the worker starts: a failure of the preparation above needs no logout, while
    // one from here on makes endStep log out.
    sessionPending_ = true;
    struct Outcome {
        media::ResultStatus status;
    };
    runOffMain<Outcome>(
        [endpoint, user, password] {
            Outcome out;
            media::MediaClient::instance()->login(&out.status, endpoint.host, endpoint.port, user,
                                                  password.value_or(std::string()), endpoint.tls,
                                                  kLoginTimeoutS);
            return out;
        },
        [this, target = QPointer<ZelViewController>(&c), record, endpoint](Outcome out) {
            if (!target) return;
            ZelViewController &c = *target;
            if (out.status.code != 0) {
                endStep(c, out.status);
                return;
            }
            // Marking for an earlier session stops only now that the new login has succeeded;
            // after a failed login it goes on, which is why endStep checks the phase.
            presence_->stop();
            std::optional<std::chrono::milliseconds> interval;
            if (auto seconds = record.positionMarkingInterval()) interval = *seconds;
            if (interval && intervalOverride_) interval = intervalOverride_;
            if (interval) presence_->start({endpoint.host, endpoint.tls, endpoint.caFile}, *interval);
            c.aboutMaster->setText(tr("Master: %1").arg(QString::fromStdString(endpoint.host)));
            c.aboutView->move(0, c.height() - 20);
            setProgress(c, 0.4);
            // Registration makes sense only with a camera. With one the chain goes to phase 1 at
            // 40 percent; without one it skips to phase 4 at 70 percent, the same point step1
            // reaches when it is done.
            if (hasCamera_) {
                setProgress(c, 0.4, tr("Configuring Pherix..."));
                c.loginPhase = 1;
            } else {
                setProgress(c, 0.7, tr("Creating resource tree..."));
                c.loginPhase = 4;
            }
            endStep(c, {});
        });
}

void LoginController::step1(ZelViewController &c) {
    platform::ServerRecord record;
    settings_.servers().currentServer(record);
    // A record that does not register devices skips the request. Clearing the flag makes
    // finished() leave out the Stream segment.
    if (!record.registersDevice()) {
        c.TolvoEnabled = false;
        setProgress(c, 0.7, tr("Creating resource tree..."));
        c.loginPhase = 4;
        endStep(c, {});
        return;
    }
    const platform::GeneralSettings general = settings_.servers().generalSettings();
    const std::string name =
        escapePhoneName(QString::fromStdString(general.registrationName(platform::deviceName())));
    const std::string number = general.registrationNumber();
    // A machine whose model cannot be read registers with the common format.
    const std::string format = mediaFormatFor(platform::hardwareModel());
    const std::string hardwareId = deviceIdentifier();
    struct Outcome {
        media::ResultStatus status;
        std::string objid;
    };
    runOffMain<Outcome>(
        [name, number, format, hardwareId, objid = c.TolvoObjId] {
            Outcome out;
            out.objid = objid;
            media::PushMediaClient().registerDevice(&out.status, &out.objid, hardwareId, name, number,
                                                    format);
            return out;
        },
        [this, target = QPointer<ZelViewController>(&c)](Outcome out) {
            if (!target) return;
            ZelViewController &c = *target;
            if (out.status.code != 0) {
                c.TolvoEnabled = false;
                auto *box =
                    new QMessageBox(QMessageBox::Warning, tr("Tolvo configuration failed"),
                                    QString::fromStdString(out.status.message), QMessageBox::Ok, c.window());
                box->setObjectName(QStringLiteral("registrationAlert"));
                corvane::viewer::showPlain(box);
                // open() returns at once and nothing here keeps the pointer, so the box has to
                // delete itself when closed.
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->open();
                // A failed registration ends the whole login, not just this step: endStep logs out
                // and the phase does not advance.
                endStep(c, out.status);
                return;
            }
            c.TolvoEnabled = true;
            c.TolvoObjId = out.objid;
            setProgress(c, 0.7, tr("Creating resource tree..."));
            c.loginPhase = 4;
            endStep(c, {});
        });
}

// Needs c.roles and c.currentRole to be up to date. A role missing from the map leaves the button
// as it was, and the button can be pressed only when there are at least two roles to choose from.
void LoginController::updateRoleButton(ZelViewController &c) {
    auto it = c.roles.find(c.currentRole);
    if (it == c.roles.end()) return;
    c.roleButton->setText(QString::fromStdString(it->second.name));
    c.roleButton->setEnabled(c.roles.size() > 1);
}

void LoginController::step3(ZelViewController &c) {
    struct Outcome {
        media::ResultStatus status;
        std::map<std::string, media::MediaObjectsSet> sets;
        std::string role;
    };
    runOffMain<Outcome>(
        [currentRole = c.currentRole] {
            Outcome out;
            media::MediaClient *client = media::MediaClient::instance();
            client->getMediaObjectSets(&out.status, &out.sets);
            // Takes the result of restoring the role, so that it cannot overwrite the failure
            // reported to the user.
            media::ResultStatus ignored;
            if (out.status.code != 0) {
                printf("Restore current role: %s\n", currentRole.c_str());
                fflush(stdout);
                client->setUserRole(&ignored, currentRole);
            } else if (out.sets.empty()) {
                out.status = {kLoginFailure, "User has no sets defined"};
                client->setUserRole(&ignored, currentRole);
            } else {
                out.role = client->getUserRole();
            }
            return out;
        },
        [this, target = QPointer<ZelViewController>(&c)](Outcome out) {
            if (!target) return;
            ZelViewController &c = *target;
            if (out.status.code != 0) {
                pendingReload_.reset();
                endStep(c, out.status);
                return;
            }
            // The main screen keeps its catalogue until step 4 has brought
            // the whole new one: a failure there leaves it as it was.
            pendingReload_ = PendingReload{out.role, c.currentRole};
            setProgress(c, 0.8, tr("Getting cameras..."));
            c.loginPhase = 4;
            endStep(c, {});
        });
}

void LoginController::step4(ZelViewController &c) {
    struct Outcome {
        media::ResultStatus status;
        std::map<std::string, media::Role> roles;
        std::map<std::string, media::MediaObjectsSet> sets;
        std::map<std::string, media::MediaObject> cameras;
        std::string role;
    };
    // A reload that fails goes back to the role the main screen shows.
    const std::string restoreRole = pendingReload_ ? pendingReload_->previousRole : std::string();
    // The role to restore was copied out beforehand, since the worker must not read
    // pendingReload_. It is empty during a login, and then nothing is restored.
    runOffMain<Outcome>(
        [restoreRole] {
            Outcome out;
            media::MediaClient *client = media::MediaClient::instance();
            client->getMediaObjects(&out.status, &out.roles, &out.sets, &out.cameras);
            if (out.status.code == 0 && out.roles.empty())
                out.status = {kLoginFailure, "User has no roles defined"};
            if (out.status.code != 0) {
                // A failed request may have filled some of the maps; they are emptied so that no
                // partial catalogue travels back.
                out.roles.clear();
                out.sets.clear();
                out.cameras.clear();
                // The tree request forgot the facade's roles: fetch them to
                // select the main screen's role again.
                if (!restoreRole.empty() && client->getUserRole() != restoreRole) {
                    media::ResultStatus ignored;
                    std::map<std::string, media::Role> known;
                    client->getUserRoles(&ignored, &known);
                    client->setUserRole(&ignored, restoreRole);
                }
                return out;
            }
            // Read before the check for sets, so a user without sets still brings the role back,
            // and a failed login can keep it as c.currentRole.
            out.role = client->getUserRole();
            if (out.sets.empty()) {
                out.status = {kLoginFailure, "User has no sets defined"};
                media::ResultStatus ignored;
                client->setUserRole(&ignored, out.role);
            }
            return out;
        },
        [this, target = QPointer<ZelViewController>(&c)](Outcome out) {
            if (!target) return;
            ZelViewController &c = *target;
            // Has to be read before the reset on the next line, which ends the reload whether it
            // succeeded or not.
            const bool reload = pendingReload_.has_value();
            pendingReload_.reset();
            if (out.status.code != 0) {
                // A login's catalogue is empty already; a reload keeps what
                // the main screen shows.
                if (!reload && !out.role.empty()) c.currentRole = out.role;
                endStep(c, out.status);
                return;
            }
            for (auto &[id, role] : out.roles) role.name = trimRoleName(role.name);
            c.roles = std::move(out.roles);
            c.cameras = std::move(out.cameras);
            c.currentRole = out.role;
            c.sets = std::move(out.sets);
            // Runs on the map after it has been moved into the view, because choosing also erases
            // the audio sets from it.
            c.currentObjectsSet = chooseObjectsSet(c.sets);
            updateRoleButton(c);
            fprintf(stderr, "obj count: %d\n", static_cast<int>(c.cameras.size()));
            setProgress(c, 1.0);
            // Matches no step, so the login() queued by endStep leads to finished().
            c.loginPhase = -1;
            endStep(c, {});
        });
}

void LoginController::finished(ZelViewController &c) {
    // From here the session belongs to the main screen, and a later failing reload no longer logs
    // out.
    sessionPending_ = false;
    c.setCatalogue(c.roles, c.sets, c.cameras, c.currentRole, c.currentObjectsSet);
    updateRoleButton(c);
    c.showMainContent();
    // Alarms are followed from the end of every login, whether or not the
    // list is ever opened: a list made here polls hidden, at the slow pace.
    // An existing one starts afresh for this session (no row of an earlier
    // server or role stays, nothing it brings first counts as new).
    if (c.eventsView == nullptr) {
        c.ensureEventsView();
        c.eventsView->setUpdateEvents(false);
    } else {
        c.eventsView->refresh();
    }
    c.didChangeObjectsSet(999);
    c.isCamerasViewEnabled(true);
    SegmentedControl *control = c.actionItemsControl;
    // Holds until the function returns, so the selection made below is silent too. It covers only
    // this control, not evtOrAnnounce.
    const QSignalBlocker quiet(control);  // the segments are rebuilt, not chosen
    control->removeAllSegments();
    control->insertSegment(tr("Devices"), 0);
    control->insertSegment(tr("Events"), 1);
    // The camera is tested as well because a login without one skips step1 and leaves TolvoEnabled
    // as it was. Stream comes last so that Devices and Events keep the indices 0 and 1 in either
    // case.
    if (hasCamera_ && c.TolvoEnabled) control->insertSegment(tr("Stream"), 2);
    // The segment shown names the view in front; every login follows
    // events, not announcements.
    control->setSelectedSegmentIndex(!c.eventsView->isHidden() ? 1 : 0);
    c.evtOrAnnounce->setSelectedSegmentIndex(0);
    c.sessionWatch()->arm();
}

// ---- a new session for a lost one ---------------------------------------------------

void LoginController::relogin(ZelViewController &c) {
    // A step's work is out (a refresh meanwhile): the next attempt comes.
    if (inFlight_) {
        c.reconnectFinished(ReloginOutcome::retry, QString());
        return;
    }
    // Unlike performLogin this leaves generation_ and the catalogue alone: the main screen keeps
    // its content during the attempt, and a full login started meanwhile overtakes it.
    platform::ServerRecord record;
    std::string url;
    if (!settings_.servers().currentServer(record).ok()) {
        c.reconnectFinished(ReloginOutcome::refused, tr("Application is not configured"));
        return;
    }
    if (!record.bannerUrl(idiom_ == platform::Idiom::tablet, url).ok()) {
        reloginSession(c);
        return;
    }
    // With onlyIfChanged set, the user is asked only if the banner differs from the accepted one.
    // A banner that cannot be fetched still leads to the session login, whose result then decides.
    askAboutBannerAt(c, url, true, [this](ZelViewController &target, bool declined) {
        if (declined)
            target.reconnectFinished(ReloginOutcome::declined, QString());
        else
            reloginSession(target);
    });
}

void LoginController::reloginSession(ZelViewController &c) {
    platform::ServerRecord record;
    platform::ServerEndpoint endpoint;
    std::string user;
    std::optional<std::string> password;
    if (std::string failure = prepareSessionLogin(record, endpoint, user, password); !failure.empty()) {
        // Settings that cannot be used are reported as refused rather than as a case for another
        // attempt.
        c.reconnectFinished(ReloginOutcome::refused, QString::fromStdString(failure));
        return;
    }
    struct Outcome {
        media::ResultStatus status;
        // Stays 0 when the login fails without a status from the server, which leaves the failure
        // open to a retry.
        int32_t serverStatus = 0;  // the login's refusal
        // Separates the two kinds of failure: a 401 sets it, so the session is closed and the
        // outcome is refused, while a login that gets no answer leaves it false and the outcome is
        // retry.
        bool final = false;        // a failure that another attempt cannot mend
        std::map<std::string, media::Role> roles;
        std::map<std::string, media::MediaObjectsSet> sets;
        std::map<std::string, media::MediaObject> cameras;
        std::string role;
    };
    runOffMain<Outcome>(
        [endpoint, user, password, previousRole = c.currentRole] {
            Outcome out;
            media::MediaClient *client = media::MediaClient::instance();
            client->login(&out.status, endpoint.host, endpoint.port, user, password.value_or(std::string()),
                          endpoint.tls, kLoginTimeoutS, &out.serverStatus);
            if (out.status.code != 0) {
                // 401 or 403: the user or the password is refused.
                out.final = out.serverStatus == 401 || out.serverStatus == 403;
                return out;
            }
            client->getMediaObjects(&out.status, &out.roles, &out.sets, &out.cameras);
            // Losing the connection between login and catalogue is not final; the next attempt
            // begins with a new login.
            if (out.status.code != 0) return out;
            // The session starts in the default role; the main screen's role
            // is chosen again when the user still has it.
            if (!previousRole.empty() && client->getUserRole() != previousRole &&
                out.roles.count(previousRole) != 0) {
                media::ResultStatus chosen;
                client->setUserRole(&chosen, previousRole);
                // If the old role cannot be chosen, the catalogue already fetched for the default
                // role is used. Otherwise the maps are emptied and fetched again, so that no
                // entries of the two roles mix.
                if (chosen.code == 0) {
                    out.roles.clear();
                    out.sets.clear();
                    out.cameras.clear();
                    client->getMediaObjects(&out.status, &out.roles, &out.sets, &out.cameras);
                    if (out.status.code != 0) return out;
                }
            }
            if (out.roles.empty()) {
                out.status = {kLoginFailure, "User has no roles defined"};
                out.final = true;
            } else if (out.sets.empty()) {
                out.status = {kLoginFailure, "User has no sets defined"};
                out.final = true;
            }
            // Read after the possible change of role, so it names the role the catalogue belongs
            // to.
            out.role = client->getUserRole();
            return out;
        },
        [this, target = QPointer<ZelViewController>(&c)](Outcome out) {
            if (!target) return;
            ZelViewController &c = *target;
            if (out.status.code != 0) {
                fprintf(stderr, "Reconnect: '%s'\n", out.status.message.c_str());
                // Only a final failure stops the marking and logs out. Before a retry both are
                // left alone, and a restored session goes on with the marking already running.
                if (out.final) {
                    presence_->stop();
                    media::MediaClient::instance()->logout();
                }
                c.reconnectFinished(out.final ? ReloginOutcome::refused : ReloginOutcome::retry,
                                    QString::fromStdString(out.status.message));
                return;
            }
            for (auto &[id, role] : out.roles) role.name = trimRoleName(role.name);
            // The same set when the role still has it.
            std::string set = chooseObjectsSet(out.sets);
            // Checked after chooseObjectsSet has erased the audio sets, so one of those cannot be
            // kept. When the former set is gone, the choice made above stands.
            if (out.sets.count(c.currentObjectsSet) != 0) set = c.currentObjectsSet;
            c.setCatalogue(std::move(out.roles), std::move(out.sets), std::move(out.cameras), out.role, set);
            // Must follow setCatalogue, since the button's text and state come from the view's
            // roles and current role.
            updateRoleButton(c);
            c.reconnectFinished(ReloginOutcome::restored, QString());
        });
}
