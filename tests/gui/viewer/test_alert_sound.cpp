// The alert sounds reach the audio device whole: SDL's disk driver writes
// everything the device plays to a file, which must hold each bundled
// clip's samples unchanged.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Classes/AlertSound.h"
#include "ViewerTestSupport.h"
#include "platform/AudioSession.h"

using namespace viewer_test;

// The viewer's resources live in a static library: registered by hand.
static void initViewerResources() {
    Q_INIT_RESOURCE(viewer);
}

namespace {

// The samples of a bundled clip: the data chunk of its WAVE file.
QByteArray clipSamples(const QString &resource) {
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = file.readAll();
    const qsizetype data = all.indexOf("data");
    if (data < 0 || data + 8 > all.size()) return {};
    uint32_t size = 0;
    std::memcpy(&size, all.constData() + data + 4, 4);  // little-endian, as this machine
    return all.mid(data + 8, size);
}

QByteArray fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST(AlertSound, EachSoundReachesTheDeviceWhole) {
    TempDir dir;
    const std::string output = (dir.path() / "output.raw").string();
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
    ensureApplication();
    initViewerResources();
    ASSERT_TRUE(corvane::platform::AudioSession::initialize().ok());

    struct Case {
        AlertSound::Sound sound;
        const char *resource;
    };
    const Case cases[] = {{AlertSound::kAlarm, ":/sounds/alarm.wav"},
                          {AlertSound::kConnectionFailed, ":/sounds/failure.wav"},
                          {AlertSound::kConnectionRestored, ":/sounds/restored.wav"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resource);
        const QByteArray clip = clipSamples(QString::fromLatin1(c.resource));
        ASSERT_GT(clip.size(), 1000);
        // What the device wrote before this sound (a device started anew
        // may start the file anew).
        const qsizetype mark = fileBytes(output).size();
        auto since = [&] {
            const QByteArray all = fileBytes(output);
            return all.size() >= mark ? all.mid(mark) : all;
        };
        const int before = AlertSound::shared().playCount(c.sound);
        AlertSound::shared().play(c.sound);
        EXPECT_EQ(AlertSound::shared().playCount(c.sound), before + 1);
        // The device writes in real time.
        ASSERT_TRUE(waitFor([&] { return since().indexOf(clip) >= 0; }, 15000))
            << "the clip's samples did not reach the device (" << since().size() << " bytes written)";
        // Nothing but silence around it.
        const QByteArray written = since();
        const qsizetype at = written.indexOf(clip);
        for (qsizetype i = 0; i < written.size(); ++i) {
            if (i == at) i += clip.size();
            if (i < written.size()) {
                ASSERT_EQ(written[i], 0) << "byte " << i << " outside the clip";
            }
        }
        // The device stops once the sound has played: let it.
        QTest::qWait(1500);
    }
}

}  // namespace
