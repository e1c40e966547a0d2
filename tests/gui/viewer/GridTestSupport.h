// Shared pieces of the camera-screen tests: a session on corvane-sim, a
// viewer showing a grid of a given catalogue, the simulated server's request
// log, and standard error captured while a step runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "Classes/SingleCameraView.h"
#include "ViewerTestSupport.h"
#include "client/MediaClient.h"
#include "sim_process.h"

namespace viewer_test {

// Occurrences of `needle` in `text`.
inline int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The number after the first `"key":` found after `from` in a JSON text
// written without blanks (as corvane-sim writes it).
inline std::optional<double> jsonNumber(const std::string &json, const std::string &key,
                                        const std::string &from = "") {
    size_t at = from.empty() ? 0 : json.find(from);
    if (at == std::string::npos) return std::nullopt;
    at = json.find("\"" + key + "\":", at);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// Standard error of the whole process goes to a file while this lives.
// Logs the session facade in to `sim` as its administrator; the refusal's
// text, empty on success.
inline std::string loginAsAdministrator(const corvane::test::SimProcess &sim) {
    corvane::media::ResultStatus status;
    corvane::media::MediaClient::instance()->login(&status, sim.address(), sim.httpPort(), "admin", "admin",
                                                   false, 20);
    return status.code == 0 ? std::string() : status.message + " (" + std::to_string(status.code) + ")";
}

class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // What was written so far; ends the capture.
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    std::string path_ = (dir_.path() / "stderr.txt").string();
    int saved_ = -1;
};

class GridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApplication();
        ASSERT_EQ(loginAsAdministrator(sim), "");
    }
    void TearDown() override {
        // No picture thread of this test may outlive it.
        EXPECT_TRUE(waitFor([] { return SingleCameraView::livePictureThreads() == 0; }, 15000));
    }

    static corvane::media::MediaObject object(const std::string &id,
                                              std::map<std::string, std::string> attributes) {
        return corvane::media::makeMediaObject(id, attributes);
    }
    // A camera cell whose pictures are those of the server's camera `objid`.
    static corvane::media::MediaObject camera(const std::string &id, const std::string &objid) {
        return object(id, {{"DEVICETYPE", "CAMERA"},
                           {"otype", "D"},
                           {"subtype", "C"},
                           {"OBJID", objid},
                           {"NAME", "Camera " + id}});
    }

    // The main screen with one set of `ids` over `objects`, grid drawn.
    void showGrid(LaunchedViewer &v, const std::set<std::string> &ids,
                  const std::map<std::string, corvane::media::MediaObject> &objects) {
        v.main->setCatalogue({}, {{"31", corvane::media::makeMediaObjectsSet("31", "Test set", ids)}},
                             objects, "", "31");
        v.main->cancelServerList();
        v.main->showMainContent();
        v.main->drawCameras();
    }

    // Snapshot requests for the server's camera `objid` since the last reset.
    int snapshotRequests(const std::string &objid) {
        const std::string log = sim.control("GET", "/_control/requests");
        return countOf(log, "/api/snapshot?objid=" + objid + "&");
    }

    static int touchOverlays(QWidget *cell) {
        int n = 0;
        for (QWidget *w : cell->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            n += w->property("tag").toInt() == SingleCameraView::kTouchOverlayTag ? 1 : 0;
        return n;
    }

    corvane::test::SimProcess sim;
    TempDir dir;
};

}  // namespace viewer_test
