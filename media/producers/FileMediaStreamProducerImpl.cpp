#include "producers/FileMediaStreamProducerImpl.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "decode/VideoFrameConsumer.h"

namespace corvane::media {

namespace {

// Producers of this kind are created one at a time.
std::mutex envMutex;

constexpr size_t kClipFramePadding = 128;

std::string avErrorText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

AVCodecID codecIdForName(const std::string &name) {
    if (name == "JPEG") return AV_CODEC_ID_MJPEG;
    if (name == "H264") return AV_CODEC_ID_H264;
    if (name == "MPV") return AV_CODEC_ID_MPEG2VIDEO;
    if (name == "MP4V-ES") return AV_CODEC_ID_MPEG4;
    return AV_CODEC_ID_NONE;
}

int64_t diffMicros(const timeval &later, const timeval &earlier) {
    return toMicros(later) - toMicros(earlier);
}

bool isMetadataStream(const AVStream *st) {
    return st->codecpar->codec_type == AVMEDIA_TYPE_DATA || st->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
}

}  // namespace

std::string detectClipCodec(const uint8_t *d, size_t len) {
    if (d == nullptr) return "";
    if (len >= 2 && d[0] == 0xFF && d[1] == 0xD8) return "JPEG";
    if (len < 4) return "";
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return "H264";
    if (d[0] == 0 && d[1] == 0 && d[2] == 1) {
        if (d[3] == 0xB3) return "MPV";
        if (d[3] == 0xB0 || d[3] == 0xB2 || d[3] == 0xB5 || d[3] == 0xB6) return "MP4V-ES";
    }
    return "";
}

bool clipFrameTime(const uint8_t *data, size_t len, timeval *time) {
    const uint8_t *key = findFrameHeaderForward(data, len, len);
    if (key == nullptr) return false;
    char text[64] = {};
    size_t n = std::min(sizeof text - 1, static_cast<size_t>(data + len - key));
    std::memcpy(text, key, n);
    long sec = 0, usec = 0;
    if (std::sscanf(text, "QNTime: %ld.%ld", &sec, &usec) != 2) return false;
    time->tv_sec = sec;
    time->tv_usec = static_cast<suseconds_t>(usec);
    return true;
}

bool parseAvcConfig(const uint8_t *d, size_t len, AvcConfig *config) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    if (d == nullptr || len < 7 || d[0] != 1) return false;
    AvcConfig c;
    c.lengthSize = (d[4] & 3) + 1;
    if (c.lengthSize == 3) return false;  // not a defined size
    size_t pos = 5;
    for (int list = 0; list < 2; ++list) {  // sequence, then picture parameter sets
        if (pos >= len) return false;
        unsigned count = list == 0 ? (d[pos] & 0x1Fu) : d[pos];
        ++pos;
        for (unsigned i = 0; i < count; ++i) {
            if (len - pos < 2) return false;
            size_t n = (static_cast<size_t>(d[pos]) << 8) | d[pos + 1];
            pos += 2;
            if (n == 0 || n > len - pos) return false;
            c.parameterSets.insert(c.parameterSets.end(), kStart, kStart + 4);
            c.parameterSets.insert(c.parameterSets.end(), d + pos, d + pos + n);
            pos += n;
        }
    }
    *config = std::move(c);
    return true;
}

bool lengthPrefixedToAnnexB(const uint8_t *d, size_t len, const AvcConfig &config,
                            std::vector<uint8_t> *out) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out->clear();
    const size_t lengthSize = static_cast<size_t>(config.lengthSize);
    if (d == nullptr || lengthSize < 1 || lengthSize > 4) return false;
    std::vector<uint8_t> units;
    units.reserve(len + 4 * 8);
    bool haveSps = false, idr = false;
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < lengthSize) return false;
        size_t n = 0;
        for (size_t i = 0; i < lengthSize; ++i) n = (n << 8) | d[pos + i];
        pos += lengthSize;
        if (n > len - pos) return false;
        if (n == 0) continue;
        uint8_t type = d[pos] & 0x1F;
        haveSps = haveSps || type == 7;
        idr = idr || type == 5;
        units.insert(units.end(), kStart, kStart + 4);
        units.insert(units.end(), d + pos, d + pos + n);
        pos += n;
    }
    if (units.empty()) return false;
    if (idr && !haveSps) out->assign(config.parameterSets.begin(), config.parameterSets.end());
    out->insert(out->end(), units.begin(), units.end());
    return true;
}

// ---------------------------------------------------------------- writer

namespace {

// Marks our SEI as user data of this system (an arbitrary, fixed UUID).
constexpr uint8_t kSeiUuid[16] = {0x43, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d,
                                  0x68, 0x65, 0x61, 0x64, 0x65, 0x72, 0x00, 0x01};

std::string headerText(long sec, long usec, size_t size) {
    char text[96];
    std::snprintf(text, sizeof text, "QNTime: %ld.%06ld;Size: %zu;ObjsSize: 0", sec, usec, size);
    return text;
}

// Offset of the first H.264 slice (type 1 or 5) behind a 3- or 4-byte start
// code, pointing at the start code; len when there is none.
size_t firstSlice(const uint8_t *d, size_t len) {
    for (size_t i = 0; i + 3 < len; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        uint8_t type = d[i + 3] & 0x1F;
        if (type == 1 || type == 5) return (i > 0 && d[i - 1] == 0) ? i - 1 : i;
    }
    return len;
}

}  // namespace

std::vector<uint8_t> withFrameHeader(const std::string &codec, const uint8_t *data, size_t len, long sec,
                                     long usec) {
    std::vector<uint8_t> out;
    if (data == nullptr || len == 0) return out;
    if (codec == "JPEG") {
        out.assign(data, data + len);
        out.resize(len + 96);
        timeval t{sec, static_cast<suseconds_t>(usec)};
        size_t n = appendJpegFrameHeader(out.data(), len, out.size(), t);
        out.resize(n);
        return out;
    }
    if (codec == "H264") {
        std::string text = headerText(sec, usec, len);
        // SEI payload: type 5 (user data unregistered), size, UUID, text
        // with its NUL. No byte pair of the text is zero, so no emulation
        // prevention is needed.
        std::vector<uint8_t> payload(kSeiUuid, kSeiUuid + 16);
        payload.insert(payload.end(), text.begin(), text.end());
        payload.push_back(0);
        std::vector<uint8_t> sei = {0, 0, 0, 1, 0x06, 0x05};
        size_t size = payload.size();
        while (size >= 255) {
            sei.push_back(0xFF);
            size -= 255;
        }
        sei.push_back(static_cast<uint8_t>(size));
        sei.insert(sei.end(), payload.begin(), payload.end());
        sei.push_back(0x80);  // trailing bits
        size_t at = firstSlice(data, len);
        out.assign(data, data + at);
        out.insert(out.end(), sei.begin(), sei.end());
        out.insert(out.end(), data + at, data + len);
        // The file producer recognises H.264 by a 4-byte start code in front.
        if (out.size() < 4 || out[0] != 0 || out[1] != 0 || out[2] != 0 || out[3] != 1)
            out.insert(out.begin(), 0);
        return out;
    }
    // MPEG-4 and MPEG-2 frames arrive with the server's header still inside.
    out.assign(data, data + len);
    if (findFrameHeaderForward(out.data(), out.size(), out.size()) == nullptr) out.clear();
    return out;
}

bool isKeyFrame(const std::string &codec, const uint8_t *data, size_t len) {
    return classifyVideoFrame(data, len, codecFromName(codec)) == 0;
}

ClipWriter::~ClipWriter() {
    close();
}

bool ClipWriter::open(const std::string &path, const std::string &codecName, int width, int height,
                      bool withMetadata, const std::vector<uint8_t> &extradata) {
    AVCodecID id = codecIdForName(codecName);
    if (id == AV_CODEC_ID_NONE) {
        error_ = "Unknown codec";
        return false;
    }
    AVFormatContext *made = nullptr;
    int rc = avformat_alloc_output_context2(&made, nullptr, nullptr, path.c_str());
    ctx_.reset(made);
    if (rc < 0 || ctx_ == nullptr) {
        error_ = "Cannot create " + path + ": " + avErrorText(rc);
        return false;
    }
    AVStream *video = avformat_new_stream(ctx_.get(), nullptr);
    if (video == nullptr) {
        error_ = "Cannot add the video stream";
        return false;
    }
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = id;
    video->codecpar->width = width;
    video->codecpar->height = height;
    if (!extradata.empty()) {
        auto *copy = static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (copy == nullptr) {
            error_ = "Out of memory";
            return false;
        }
        std::memcpy(copy, extradata.data(), extradata.size());
        video->codecpar->extradata = copy;  // freed with the stream
        video->codecpar->extradata_size = static_cast<int>(extradata.size());
    }
    video->time_base = AVRational{1, 1000};
    withMetadata_ = withMetadata;
    if (withMetadata) {
        // Said now rather than as a failed header (MP4, for one, keeps no
        // plain text stream).
        if (avformat_query_codec(ctx_->oformat, AV_CODEC_ID_TEXT, FF_COMPLIANCE_NORMAL) != 1) {
            error_ = "Cannot keep the metadata stream in a " + std::string(ctx_->oformat->name) +
                     " file: " + path + " (use .mkv)";
            return false;
        }
        AVStream *meta = avformat_new_stream(ctx_.get(), nullptr);
        if (meta == nullptr) {
            error_ = "Cannot add the metadata stream";
            return false;
        }
        meta->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        meta->codecpar->codec_id = AV_CODEC_ID_TEXT;
        meta->time_base = AVRational{1, 1000};
    }
    if (!(ctx_->oformat->flags & AVFMT_NOFILE)) {
        rc = avio_open(&ctx_->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) {
            error_ = "Cannot open " + path + ": " + avErrorText(rc);
            return false;
        }
    }
    rc = avformat_write_header(ctx_.get(), nullptr);
    if (rc < 0) {
        error_ = "Cannot write the header of " + path + ": " + avErrorText(rc);
        return false;
    }
    headerWritten_ = true;
    // The muxer may have chosen its own time bases.
    timelines_.clear();
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
        const AVRational tb = ctx_->streams[i]->time_base;
        timelines_.emplace_back(tb.num > 0 ? std::max<int64_t>(1, tb.den / tb.num) : 1000);
    }
    return true;
}

bool ClipWriter::writePacket(int stream, const uint8_t *data, size_t len, const timeval &time, bool key) {
    if (!headerWritten_ || ctx_ == nullptr) {
        error_ = "The clip is not open";
        return false;
    }
    int64_t us = toMicros(time);
    if (!haveStart_) {
        haveStart_ = true;
        start_us_ = us;
    }
    AVStream *st = ctx_->streams[stream];
    int64_t pts = av_rescale_q(std::max<int64_t>(0, us - start_us_), AVRational{1, 1000000}, st->time_base);
    // Containers want the timestamps of a stream to grow, and readers that
    // count at the frame rate want them a frame step apart.
    pts = timelines_[static_cast<size_t>(stream)].place(pts);
    AvPacketPtr pkt(av_packet_alloc());
    if (pkt == nullptr || av_new_packet(pkt.get(), static_cast<int>(len)) < 0) {
        error_ = "Out of memory";
        return false;
    }
    std::memcpy(pkt->data, data, len);
    pkt->stream_index = stream;
    pkt->pts = pts;
    pkt->dts = pts;
    pkt->duration = stream == 0 ? 0 : 1;
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    // Written in call order: a metadata packet must precede the frames it
    // belongs to, which interleaving by timestamp would not keep.
    int rc = av_write_frame(ctx_.get(), pkt.get());
    pkt.reset();
    if (rc < 0) {
        error_ = "Cannot write a frame: " + avErrorText(rc);
        return false;
    }
    return true;
}

bool ClipWriter::writeVideo(const uint8_t *data, size_t len, const timeval &time, bool key) {
    return writePacket(0, data, len, time, key);
}

bool ClipWriter::writeMetadata(const std::string &text, const timeval &time) {
    if (!withMetadata_) return true;
    return writePacket(1, reinterpret_cast<const uint8_t *>(text.data()), text.size(), time, true);
}

bool ClipWriter::close() {
    if (ctx_ == nullptr) return true;
    bool ok = true;
    if (headerWritten_ && av_write_trailer(ctx_.get()) < 0) ok = false;
    if (!(ctx_->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx_->pb);
    ctx_.reset();
    headerWritten_ = false;
    return ok;
}

// -------------------------------------------------------------- producer

FileMediaStreamProducerImpl::FileMediaStreamProducerImpl(MediaStreamHandler *handler, const std::string &url,
                                                         unsigned cacheSize)
    : MediaStreamProducerImpl(handler, url, cacheSize, false, 0, 0) {
    std::lock_guard<std::mutex> g(envMutex);
    // The facade picks this producer only for URLs that start "file://".
    static const std::string scheme = "file://";
    path_ = url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : url;
    scheduler_ = rtsp::TaskScheduler::createNew();
    env_ = AdaptiveUsageEnvironment::createNew(*scheduler_, handler);
    controller_ = new AudioVideoPlaybackController(*env_, this, handler, cacheSize, 0);
}

FileMediaStreamProducerImpl::~FileMediaStreamProducerImpl() {
    if (VideoFrameConsumer *sink = sink_.exchange(nullptr)) {
        controller_->removeSink(sink);
        rtsp::Medium::close(sink);
    }
    scheduler_->unscheduleDelayedTask(task_);
    rtsp::Medium::close(controller_);
    controller_ = nullptr;
    closeClip();
    env_.reset();
    scheduler_.reset();
}

void FileMediaStreamProducerImpl::closeClip() {
    MutexGuard g(lock_);
    held_.reset();
    pkt_.reset();
    fmt_.reset();
}

void FileMediaStreamProducerImpl::open() {
    changeState(OPENING, 0);
    changeState(OPENED, 0);
}

void FileMediaStreamProducerImpl::changeState(STREAM_STATE state, int code) {
    controller_->setState(state, code);
}

int64_t FileMediaStreamProducerImpl::bytesRead() const {
    MutexGuard g(lock_);
    return fmt_ != nullptr && fmt_->pb != nullptr ? fmt_->pb->bytes_read : 0;
}

bool FileMediaStreamProducerImpl::openClip() {
    MutexGuard g(lock_);
    if (sink_.load() != nullptr) return true;
    AVFormatContext *opened = nullptr;
    // A clip is a local file and nothing else: the path must not reach the
    // network or another protocol (a "path" that is itself a URL, a
    // playlist naming remote parts), so the demuxer may open files only.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int rc = avformat_open_input(&opened, path_.c_str(), nullptr, &options);
    av_dict_free(&options);
    fmt_.reset(opened);  // null when opening failed
    if (rc >= 0) rc = avformat_find_stream_info(fmt_.get(), nullptr);
    if (rc < 0 || fmt_->nb_streams == 0 || fmt_->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        std::string why = rc < 0 ? avErrorText(rc) : "no video in stream 0";
        env_->setResultMsg(("Unknown stream type for file: " + path_ + " (" + why + ")").c_str());
        fmt_.reset();
        g.release();
        changeState(STOPPED, 0);
        return false;
    }
    // Matroska and MP4 keep H.264 length-prefixed with the parameter sets in
    // the stream's header; the frames are played as a camera sends them.
    const AVCodecParameters *par = fmt_->streams[0]->codecpar;
    lengthPrefixed_ =
        par->codec_id == AV_CODEC_ID_H264 &&
        parseAvcConfig(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)), &avcConfig_);
    pkt_.reset(av_packet_alloc());
    ClipFrame firstFrame;
    bool ok = pkt_ != nullptr;
    if (ok && !readVideo(&firstFrame)) {
        env_->setResultMsg("Failed to read frame");
        ok = false;
    }
    if (ok) {
        codecName_ = detectClipCodec(firstFrame.bytes.data(), firstFrame.bytes.size());
        if (codecName_.empty()) {
            env_->setResultMsg("Unknown codec");
            ok = false;
        }
    }
    if (!ok) {
        closeClip();
        g.release();
        changeState(STOPPED, 0);
        return false;
    }
    codec_ = codecFromName(codecName_);
    firstFrame.key = classifyVideoFrame(firstFrame.bytes.data(), firstFrame.bytes.size(), codec_) == 0;
    firstPts_ = firstFrame.pts;
    // A frame without time gives no duration.
    first_ = firstFrame.hasTime ? firstFrame.time : timeval{};
    findLastFrame(firstFrame.hasTime);
    held_ = std::move(firstFrame);
    cursor_ = Cursor::At;
    cursorPts_ = firstPts_;
    played_ = false;

    auto *info = new StreamInfo;
    info->mediaType = 1;
    info->streamTag = 0;
    info->codecName = codecName_;
    info->duration = static_cast<uint32_t>(std::max<int64_t>(0, diffMicros(last_, first_) / 1000));
    VideoFrameConsumer *sink = VideoFrameConsumer::createNew(*env_, controller_, kSinkBufferBytes,
                                                             decoderMode_, pixelFormat_, info, false);
    // Initialised like every other stream so that clips are decoded.
    g.release();
    if (!sink->init()) {
        int code = sink->resultCode();
        rtsp::Medium::close(sink);
        changeState(STOPPED, code);
        return false;
    }
    controller_->addSink(sink, AudioVideoPlaybackController::VIDEO_SINK);
    sink_.store(sink);
    return true;
}

void FileMediaStreamProducerImpl::findLastFrame(bool firstHasTime) {
    // The container's index leads to its last key frame; the frames after
    // it are read to the end. Without an index the rest of the clip is read.
    lastPts_ = firstPts_;
    last_ = first_;
    av_seek_frame(fmt_.get(), 0, std::numeric_limits<int64_t>::max() / 4, AVSEEK_FLAG_BACKWARD);
    ClipFrame f;
    bool lastHasTime = false;
    timeval lastTime{};
    while (readVideo(&f)) {
        if (f.pts < lastPts_) continue;
        lastPts_ = f.pts;
        lastHasTime = f.hasTime;
        lastTime = f.time;
    }
    if (lastHasTime && firstHasTime) last_ = lastTime;
    demuxKnown_ = false;
}

void FileMediaStreamProducerImpl::packetBytes(std::vector<uint8_t> *bytes) const {
    if (lengthPrefixed_ &&
        lengthPrefixedToAnnexB(pkt_->data, static_cast<size_t>(pkt_->size), avcConfig_, bytes))
        return;
    bytes->assign(pkt_->data, pkt_->data + pkt_->size);
}

bool FileMediaStreamProducerImpl::readVideo(ClipFrame *frame) {
    for (;;) {
        if (av_read_frame(fmt_.get(), pkt_.get()) < 0) {
            demuxKnown_ = false;
            return false;
        }
        const AVStream *st = fmt_->streams[pkt_->stream_index];
        if (pkt_->stream_index == 0) {
            frame->pts = pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts;
            packetBytes(&frame->bytes);
            av_packet_unref(pkt_.get());
            frame->key = classifyVideoFrame(frame->bytes.data(), frame->bytes.size(), codec_) == 0;
            frame->hasTime = clipFrameTime(frame->bytes.data(), frame->bytes.size(), &frame->time);
            frame->metadata = metadata_;
            demuxKnown_ = true;
            demuxLast_ = frame->pts;
            return true;
        }
        if (isMetadataStream(st))
            metadata_.assign(reinterpret_cast<const char *>(pkt_->data), static_cast<size_t>(pkt_->size));
        av_packet_unref(pkt_.get());
    }
}

bool FileMediaStreamProducerImpl::seekTo(int64_t pts) {
    demuxKnown_ = false;
    // Metadata read before the new position would belong to other frames.
    metadata_.clear();
    if (av_seek_frame(fmt_.get(), 0, pts, AVSEEK_FLAG_BACKWARD) < 0) {
        *env_ << "Failed to start playing session: seek() failed\n";
        return false;
    }
    return true;
}

bool FileMediaStreamProducerImpl::frameAt(Cursor cursor, int64_t pts, ClipFrame *frame) {
    if (cursor == Cursor::End) return false;
    if (cursor == Cursor::At && held_ && held_->pts == pts) {
        *frame = std::move(*held_);
        held_.reset();
        return true;
    }
    held_.reset();
    if (cursor == Cursor::After && demuxKnown_ && demuxLast_ == pts) return readVideo(frame);
    // After a seek the demuxer starts at a key frame at or before the wanted
    // one; the frames in between are passed over.
    if (!seekTo(pts)) return false;
    while (readVideo(frame))
        if (cursor == Cursor::At ? frame->pts >= pts : frame->pts > pts) return true;
    return false;
}

bool FileMediaStreamProducerImpl::keyFrameBefore(int64_t pts, ClipFrame *frame) {
    if (pts <= firstPts_) return false;
    held_.reset();
    // Just before the frame the index gives the key frame wanted; a sparse
    // or missing index may land too late, and the clip is then searched from
    // its start.
    for (int64_t from : {pts - 1, firstPts_}) {
        if (!seekTo(from)) continue;
        bool found = false;
        ClipFrame f;
        while (readVideo(&f) && f.pts < pts) {
            if (!f.key) continue;
            *frame = std::move(f);
            f = ClipFrame{};
            found = true;
        }
        if (found) return true;
    }
    return false;
}

bool FileMediaStreamProducerImpl::atEndReported() const {
    return controller_->state() == IDLE && controller_->stateCode() == kResultEndOfStream;
}

FileMediaStreamProducerImpl::Step FileMediaStreamProducerImpl::prepareStep() {
    Step s;
    MutexGuard g(lock_);
    if (fmt_ == nullptr || sink_.load() == nullptr) return s;
    reposition_.store(false);
    s.delay = kPoll_us;
    if (controller_->paused.load()) return s;
    const int dir = direction_.load();
    // Turning backward at the end plays from the last frame.
    if (dir < 0 && cursor_ == Cursor::End && endedForward_) {
        cursor_ = Cursor::At;
        cursorPts_ = lastPts_;
    }
    auto reachEnd = [&](bool forward) {
        cursor_ = Cursor::End;
        endedForward_ = forward;
        s.ended = !atEndReported();
        if (s.ended) *env_ << "End of stream\n";
    };
    ClipFrame cur;
    if (!frameAt(cursor_, cursorPts_, &cur)) {
        // Also a clip cut short: it ends where it can no longer be read.
        reachEnd(dir >= 0);
        return s;
    }
    if (dir < 0 && !cur.key) {
        // Backward only key frames are played: a picture that depends on
        // others may no longer find them in the decoder.
        ClipFrame key;
        if (!keyFrameBefore(cur.pts, &key)) {
            reachEnd(false);
            return s;
        }
        cur = std::move(key);
    }
    if (!cur.hasTime) {
        env_->setResultMsg("Failed to get frame time");
        g.release();
        changeState(STOPPED, 0);
        s.delay = -1;
        return s;
    }
    positionPts_ = cur.pts;
    played_ = true;

    int64_t delay_us = 0;
    ClipFrame next;
    if (dir >= 0) {
        if (frameAt(Cursor::After, cur.pts, &next)) {
            if (next.hasTime) {
                delay_us = std::max<int64_t>(0, diffMicros(next.time, cur.time));
                if (delay_us / kMicrosPerSecond > kMaxGapSeconds) delay_us = 0;
            }
            cursor_ = Cursor::At;
            cursorPts_ = next.pts;
            held_ = std::move(next);
        } else {
            cursor_ = Cursor::End;  // reported by the next run
            endedForward_ = true;
        }
    } else {
        if (keyFrameBefore(cur.pts, &next)) {
            if (next.hasTime)
                delay_us = std::clamp<int64_t>(diffMicros(cur.time, next.time), 0, kMaxBackwardDelay_us);
            cursor_ = Cursor::At;
            cursorPts_ = next.pts;
            held_ = std::move(next);
        } else {
            cursor_ = Cursor::End;  // the start was reached
            endedForward_ = false;
        }
    }
    float speed = controller_->speed.load();
    if (speed > 0) delay_us = static_cast<int64_t>(static_cast<double>(delay_us) / speed);
    s.delay = delay_us;
    s.playing = true;

    int failed = 0;
    s.frame = allocateMediaFrame(controller_->framePool(), cur.bytes.data(), cur.bytes.size(),
                                 kClipFramePadding, &failed);
    if (s.frame) {
        s.frame->time = cur.time;
        s.frame->objects = std::move(cur.metadata);
        s.frame->memCounter = controller_->memCounter();
    }
    return s;
}

void FileMediaStreamProducerImpl::finishStep(Step &step) {
    VideoFrameConsumer *sink = sink_.load();
    if (sink == nullptr) return;
    if (step.frame) sink->addData(step.frame);
    step.frame.reset();
    if (step.ended) {
        // The decoder's threads still hold the last pictures: they are
        // shown before the end is reported.
        sink->drain();
        changeState(IDLE, kResultEndOfStream);
    }
}

int64_t FileMediaStreamProducerImpl::playbackStep() {
    Step s = prepareStep();
    finishStep(s);
    // A direction change or jump during the hand-over takes effect at once.
    if (reposition_.exchange(false) && s.delay >= 0) return 0;
    return s.delay;
}

int64_t FileMediaStreamProducerImpl::scheduleDelay(const Step &step) {
    if (!step.playing) {
        onSchedule_ = false;
        return step.delay;
    }
    const int64_t now = controller_->clock()->now();
    // The frame handed over now was due at due_us_ (or is the first one).
    int64_t due = (onSchedule_ ? due_us_ : now) + step.delay;
    if (due < now - kMaxLag_us) due = now;
    due_us_ = due;
    onSchedule_ = true;
    return std::max<int64_t>(0, due - now);
}

void FileMediaStreamProducerImpl::runTask() {
    Step s = prepareStep();
    if (s.delay >= 0 && !rtsp::TaskScheduler::watchSet(&watch_))
        task_ = scheduler_->scheduleDelayedTask(scheduleDelay(s), playbackTask, this);
    finishStep(s);
    // A direction change or jump during the hand-over takes effect at once.
    if (reposition_.exchange(false) && task_ != 0) {
        scheduler_->unscheduleDelayedTask(task_);
        onSchedule_ = false;
        task_ = scheduler_->scheduleDelayedTask(0, playbackTask, this);
    }
}

void FileMediaStreamProducerImpl::playbackTask(void *self) {
    auto *p = static_cast<FileMediaStreamProducerImpl *>(self);
    p->task_ = 0;
    p->runTask();
}

void FileMediaStreamProducerImpl::play() {
    if (sink_.load() != nullptr) {
        resume();
        return;
    }
    if (rtsp::TaskScheduler::watchSet(&watch_) || !openClip()) return;
    onSchedule_ = false;
    task_ = scheduler_->scheduleDelayedTask(0, playbackTask, this);
    scheduler_->doEventLoop(&watch_);
    scheduler_->unscheduleDelayedTask(task_);
}

void FileMediaStreamProducerImpl::resume() {
    if (sink_.load() == nullptr) return;
    controller_->setPaused(false);
    controller_->serverPaused = false;
    controller_->followLive = true;
}

void FileMediaStreamProducerImpl::pause() {
    if (sink_.load() == nullptr) return;
    controller_->followLive = false;
    controller_->setPaused(true);
    if (!stepMode_.load()) controller_->serverPaused = true;
}

void FileMediaStreamProducerImpl::teardown() {
    if (sink_.load() != nullptr) controller_->setPaused(true);
    rtsp::TaskScheduler::setWatch(&watch_);
    scheduler_->wakeUp();
}

void FileMediaStreamProducerImpl::setStepMode(bool on) {
    if (sink_.load() == nullptr) return;
    if (stepMode_.load() && !on) pause();
    stepMode_.store(on);
}

void FileMediaStreamProducerImpl::setSpeed(float speed) {
    // Kept even before play() has set up the video stage: an owner that
    // asks for a speed right after opening would otherwise lose it.
    controller_->speed = speed;
}

void FileMediaStreamProducerImpl::setPlayDirection(int direction) {
    MutexGuard g(lock_);
    if (direction == direction_.load()) return;
    reposition_.store(true);
    if (played_) {
        cursor_ = direction >= 0 ? Cursor::After : Cursor::At;
        cursorPts_ = positionPts_;
    }
    direction_.store(direction);
}

void FileMediaStreamProducerImpl::jumpToTimestamp(int seconds, bool) {
    MutexGuard g(lock_);
    if (sink_.load() == nullptr || fmt_ == nullptr) return;
    if (seconds < first_.tv_sec || seconds > last_.tv_sec) return;
    // Recorded clips keep the frame times as container timestamps from the
    // first frame on, which gives where to look; should the guess land past
    // the time, the clip is searched from its start.
    const AVRational tb = fmt_->streams[0]->time_base;
    int64_t offset_us =
        std::max<int64_t>(0, static_cast<int64_t>(seconds) * kMicrosPerSecond - toMicros(first_));
    int64_t guess = firstPts_ + av_rescale_q(offset_us, AVRational{1, 1000000}, tb) - 1;
    guess = std::clamp(guess, firstPts_, std::max(firstPts_, lastPts_));
    for (int64_t from : {guess, firstPts_}) {
        if (!seekTo(from)) {
            if (from == firstPts_) return;
            continue;
        }
        ClipFrame f;
        bool overshot = false, haveKey = false;
        int64_t keyPts = 0;
        timeval keyTime{};
        for (bool firstRead = true;; firstRead = false) {
            if (!readVideo(&f)) {
                *env_ << "End of stream\n";
                return;
            }
            if (!f.hasTime) {
                *env_ << "Failed to get frame timing\n";
                return;
            }
            bool reached = f.time.tv_sec >= seconds;
            if (reached && firstRead && from != firstPts_) {
                overshot = true;
                break;
            }
            if (f.key) {
                haveKey = true;
                keyPts = f.pts;
                keyTime = f.time;
            }
            if (reached) break;
        }
        if (overshot) continue;
        if (!haveKey) {
            ClipFrame key;
            if (!keyFrameBefore(f.pts, &key)) return;
            keyPts = key.pts;
            keyTime = key.time;
            f = std::move(key);
        }
        *env_ << ">= Found it: " << static_cast<long>(keyTime.tv_sec) << " Requested: " << seconds << "\n";
        if (f.pts == keyPts) held_ = std::move(f);
        cursor_ = Cursor::At;
        cursorPts_ = keyPts;
        reposition_.store(true);
        return;
    }
}

}  // namespace corvane::media
