// The login state machine: banner question, session login, device
// registration, catalogue, then the main screen. One step per call of
// step(), each started by a timer of the main controller so that progress
// and status text are redrawn between steps.
//
// Threads: everything here runs on the main thread except the blocking
// work. The session facade's calls (login, registration, catalogue) run on
// a worker of the global thread pool and hand their result back to the main
// thread as a queued call on this object; the banner and the logo are
// fetched by a QNetworkAccessManager, whose transfers never block the main
// thread. While a step's work is out, further step() calls are ignored, so
// the steps keep their order. A result of an earlier login (a new
// performLogin() started meanwhile) is dropped.
//
// A login that fails after it started the session login ends that session
// (the facade's logout), so no half-open session is left behind the "Error"
// alert; a reload of the main screen (step 3 or 4 after a refresh or a role
// change) that fails keeps the session the main screen is using, and the
// catalogue it shows: roles, sets and cameras are replaced only once the
// new ones have all arrived.
//
// relogin() is the same session login without the login view, for a
// session the server lost: the banner is fetched again and asked about only
// when it differs from the one accepted at the last login, then the session
// login, the resource tree of the default role and, when the main screen
// worked under another role, that role's. The main controller gets the
// outcome; the step machine takes no step meanwhile.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Classes/LoginFlow.h"
#include "client/MediaRecords.h"
#include "media/ResultStatus.h"
#include "platform/DeviceFacts.h"

class AppSettings;
namespace corvane::platform {
class ServerRecord;
struct ServerEndpoint;
}  // namespace corvane::platform
class PresenceMarker;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;

class LoginController : public QObject, public LoginFlow {
    Q_OBJECT
  public:
    LoginController(AppSettings &settings, corvane::platform::Idiom idiom, QObject *parent = nullptr);
    ~LoginController() override;

    void performLogin(ZelViewController &controller) override;
    void step(ZelViewController &controller) override;
    void relogin(ZelViewController &controller) override;

    // ---- the rules of the steps, pure

    struct Banner {
        QString title;
        QString message;
    };
    // Decodes the body as UTF-8 (invalid bytes become replacement
    // characters) and splits it at the first of "\r\n\r\n", "\n\r\n\r",
    // "\n\n" that occurs; no separator: empty title, the whole text.
    static Banner splitBanner(const QByteArray &body);
    static constexpr qsizetype kMaxBannerBytes = 64 * 1024;

    // Removes the first "Role", or when there is none the first "role".
    static std::string trimRoleName(std::string name);
    // Removes the "All Audio" sets and returns the key of the current set:
    // the last "All Cameras" set, else the first key (an "amera" set only
    // counts when no first key exists, which cannot happen with sets left).
    static std::string chooseObjectsSet(std::map<std::string, corvane::media::MediaObjectsSet> &sets);
    // The registration name as 7-bit text: characters outside ASCII become
    // "\uXXXX" (surrogate pairs for the rest), then the first "\u2019"
    // becomes "`".
    static std::string escapePhoneName(const QString &name);
    // "mjpg" for the first phone generation's models, "h264" otherwise.
    static std::string mediaFormatFor(const std::string &hardwareModel);
    // The per-vendor device identifier: a UUID derived from the machine id
    // and the application's name, so the raw id never leaves the machine.
    // Empty when the machine id cannot be read.
    static std::string deviceIdentifier(const std::string &machineIdPath = "/etc/machine-id");

    // ---- knobs for tests and the demo

    // Whether this machine offers a camera (registration and "Stream").
    // Default: a /dev/video* device exists.
    void setHasCamera(bool has) { hasCamera_ = has; }
    bool hasCamera() const { return hasCamera_; }
    // Replaces the position-marking interval the record asks for.
    void setPositionMarkingInterval(std::optional<std::chrono::milliseconds> interval);
    PresenceMarker &presenceMarker() { return *presence_; }
    // True while a step's work is out.
    bool busy() const { return inFlight_; }

  private:
    // Runs `work` on a worker; `done` receives its result on the main
    // thread unless a newer login started meanwhile.
    template <class R>
    void runOffMain(std::function<R()> work, std::function<void(R)> done);
    void endStep(ZelViewController &c, const corvane::media::ResultStatus &status);
    void setProgress(ZelViewController &c, double value, const QString &text = QString());
    void step0(ZelViewController &c);
    // Reads the current server's endpoint and credentials and hands its
    // certificate authority to the client interface; the failure's text, or
    // an empty one.
    std::string prepareSessionLogin(corvane::platform::ServerRecord &record,
                                    corvane::platform::ServerEndpoint &endpoint, std::string &user,
                                    std::optional<std::string> &password);
    void step0Login(ZelViewController &c);
    // Fetches the login banner at `url` and asks the user to accept it
    // (with `onlyIfChanged`, a fresh copy, asked about only when it differs
    // from the one accepted last); `then` learns whether it was declined. A
    // banner that cannot be fetched is not asked about.
    void askAboutBannerAt(ZelViewController &c, const std::string &url, bool onlyIfChanged,
                          std::function<void(ZelViewController &, bool declined)> then);
    void step1(ZelViewController &c);
    void step3(ZelViewController &c);
    void step4(ZelViewController &c);
    void finished(ZelViewController &c);
    void updateRoleButton(ZelViewController &c);
    void reloginSession(ZelViewController &c);
    void startLogoDownload(ZelViewController &c, const std::string &key);
    void showLogo(ZelViewController &c, const QByteArray &bytes);

    AppSettings &settings_;
    corvane::platform::Idiom idiom_;
    bool hasCamera_ = false;
    bool inFlight_ = false;  // a step's work is out (main thread only)
    // This login has started the session login and not yet shown the main
    // screen: a failure now logs the half-open session out (main thread only).
    bool sessionPending_ = false;
    quint64 generation_ = 0;  // bumped by every performLogin (main thread only)
    QNetworkAccessManager *network_ = nullptr;
    std::unique_ptr<PresenceMarker> presence_;
    std::optional<std::chrono::milliseconds> intervalOverride_;
    // The banner the user accepted at this server's last login (cut to
    // kMaxBannerBytes); none when no banner was asked about (main thread).
    std::optional<QByteArray> acceptedBanner_;
    // A refresh or role change: the sets of step 3, kept until step 4 has
    // brought the rest (main thread).
    struct PendingReload {
        std::string role;
        std::string previousRole;
    };
    std::optional<PendingReload> pendingReload_;
};
