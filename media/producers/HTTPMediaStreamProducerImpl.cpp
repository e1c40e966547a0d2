#include "producers/HTTPMediaStreamProducerImpl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decode/FrameHeader.h"
#include "decode/VideoFrameConsumer.h"

namespace corvane::media {

namespace {

// Bytes read in one go before the end marker is searched: no picture is
// smaller, and the marker cannot be mistaken inside the JPEG headers.
constexpr size_t kMinScanBytes = 623;
constexpr size_t kPartLineBytes = 2048;

void errorText(const char *text) {
    std::fputs(text, stderr);
}

bool isEmptyLine(const char *line) {
    return std::strcmp(line, "\r\n") == 0 || std::strcmp(line, "\n") == 0;
}

}  // namespace

int readMjpegPicture(ByteSource &in, uint8_t *buf, size_t size) {
    if (buf == nullptr || size < 2 + kJpegHeaderRoom) return -1;
    char line[kPartLineBytes];
    // The rest of the previous part and the boundary (the first time: the
    // first two response header lines).
    in.readLine(line, sizeof line);
    in.readLine(line, sizeof line);

    long announced = 0;
    int lengths = 0;
    while (in.readLine(line, sizeof line) > 0 && !isEmptyLine(line)) {
        int v = 0;
        if (std::sscanf(line, "Content-Length: %d", &v) == 1 ||
            std::sscanf(line, "Content-length: %d", &v) == 1) {
            announced = v;
            if (++lengths == 2) break;
        }
    }

    // The picture starts at the next FF; the end of the stream counts as one.
    int c;
    do {
        c = in.getc();
    } while (c >= 0 && c != 0xFF);
    int second = in.getc();
    if (second < 0) {
        errorText("Error to read from socket");
        return -1;
    }
    buf[0] = 0xFF;
    buf[1] = static_cast<uint8_t>(second);

    const size_t limit = size - kJpegHeaderRoom;
    if (announced >= 2 && static_cast<size_t>(announced) <= limit) {
        size_t want = static_cast<size_t>(announced) - 2;
        if (in.read(buf + 2, want) != want) {
            errorText("CRT-5001 Error to read from socket");
            return -1;
        }
        return static_cast<int>(announced);
    }

    // No usable length: scan for the end marker.
    if (2 + kMinScanBytes > limit || in.read(buf + 2, kMinScanBytes) != kMinScanBytes) {
        errorText("CRT-5001 Error to read from socket");
        return -1;
    }
    size_t pos = 2 + kMinScanBytes;
    while (pos < limit) {
        int b = in.getc();
        if (b < 0) {
            errorText("Error to read from socket. Seems server closed connection");
            return -1;
        }
        buf[pos++] = static_cast<uint8_t>(b);
        if (b == 0xD9 && buf[pos - 2] == 0xFF) return static_cast<int>(pos);
    }
    errorText("Frame has been truncated. Please increase SINK_BUFFER_SIZE");
    return -1;
}

MjpegRequest buildMjpegRequest(const std::string &url) {
    MjpegRequest r;
    UrlParts p = url_split(url);
    r.host = p.host;
    r.port = p.port >= 1 ? p.port : 80;
    if (!isSafeHeaderText(url)) return r;
    std::string path = p.path.empty() ? "/" : p.path;
    r.request = "GET " + path + " HTTP/1.0\r\nHost: " + p.host + "\r\n";
    if (!p.userInfo.empty()) r.request += "Authorization: Basic " + base64Encode(p.userInfo) + "\r\n";
    r.request += "\r\n";
    return r;
}

HTTPMediaStreamProducerImpl::HTTPMediaStreamProducerImpl(MediaStreamHandler *handler, const std::string &url,
                                                         unsigned cacheSize, unsigned streamTag)
    : MediaStreamProducerImpl(handler, url, cacheSize, true, streamTag, 0),
      wallClock_(std::make_shared<SystemClock>()) {
    scheduler_ = rtsp::TaskScheduler::createNew();
    env_ = AdaptiveUsageEnvironment::createNew(*scheduler_, handler);
    // No cache and no jitter buffer: pictures are played as they arrive.
    controller_ = new AudioVideoPlaybackController(*env_, this, handler, 0, 0);
}

HTTPMediaStreamProducerImpl::~HTTPMediaStreamProducerImpl() {
    rtsp::Medium::close(controller_);
    controller_ = nullptr;
    env_.reset();
    scheduler_.reset();
}

void HTTPMediaStreamProducerImpl::open() {
    changeState(OPENING, 0);
    changeState(OPENED, 0);
}

void HTTPMediaStreamProducerImpl::changeState(STREAM_STATE state, int code) {
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        if (state == PLAY_FROM_SERVER && lastState_ == PLAY_FROM_SERVER) return;
        lastState_ = state;
        lastCode_ = code;
    }
    if (code == 0) code = env_->getErrno();
    if (handler_ != nullptr) handler_->stateChanged(state, ResultStatus(code, env_->getResultMsg()));
}

void HTTPMediaStreamProducerImpl::fail(const std::string &message) {
    env_->setResultMsg(message.c_str());
    changeState(STOPPED, kResultSessionFailed);
}

void HTTPMediaStreamProducerImpl::play() {
    MjpegRequest req = buildMjpegRequest(url_);
    if (req.request.empty()) {
        fail("Request failed. Server response: ");
        return;
    }
    ResultStatus status;
    int s = connect_socket(&status, req.host, req.port);
    if (s < 0) {
        fail(status.message);
        return;
    }
    StreamReader in(s);  // closes the connection when done
    errno = 0;
    if (!sendAllBytes(s, nullptr, req.request)) {
        env_->setResultErrMsg("Failed write into socket: ");
        changeState(STOPPED, kResultSessionFailed);
        return;
    }

    // At most 2046 bytes of status line, as the line readers store.
    char statusLine[kStatusLineBytes];
    size_t got = in.readLine(statusLine, kStatusLineBytes - 1);
    if (got == 0 || (std::strncmp(statusLine, "HTTP/1.0 200", 12) != 0 &&
                     std::strncmp(statusLine, "HTTP/1.1 200", 12) != 0)) {
        fail(std::string("Request failed. Server response: ") + statusLine);
        return;
    }
    receive(in);
}

void HTTPMediaStreamProducerImpl::receive(StreamReader &in) {
    auto *info = new StreamInfo;
    info->mediaType = 1;
    info->streamTag = streamTag_;
    info->codecName = "JPEG";
    VideoFrameConsumer *consumer = VideoFrameConsumer::createNew(*env_, controller_, kSinkBufferBytes,
                                                                 decoderMode_, pixelFormat_, info, false);
    // Initialised like every other stream so that pictures are decoded
    // and the owner hears of the stream.
    if (!consumer->init()) {
        changeState(STOPPED, kResultSessionFailed);
        rtsp::Medium::close(consumer);
        return;
    }
    controller_->addSink(consumer, AudioVideoPlaybackController::VIDEO_SINK);

    std::vector<uint8_t> buf(kReceiveBufferBytes);
    int n = 0;
    while (!teardown_.load()) {
        n = readMjpegPicture(in, buf.data(), buf.size());
        if (n <= 0) break;
        timeval now = wallClock_->nowTimeval();
        // The header comment takes the place of the end marker; a picture
        // cut short by its announced length gets one written over its last
        // two bytes.
        buf[n - 2] = 0xFF;
        buf[n - 1] = 0xD9;
        size_t len = appendJpegFrameHeader(buf.data(), static_cast<size_t>(n), buf.size(), now);
        if (len == 0) continue;
        consumer->addData(buf.data(), static_cast<unsigned>(len), now);
    }
    if (n < 0 && !teardown_.load()) {
        env_->setResultMsg("Error for retrieving stream. Server closed connection unexpected");
        changeState(STOPPED, kResultSessionFailed);
    }
    controller_->removeSink(consumer);
    rtsp::Medium::close(consumer);
}

}  // namespace corvane::media
