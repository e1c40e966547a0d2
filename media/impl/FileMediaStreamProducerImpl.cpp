/*
 * Plays a recorded clip like any other stream, and writes such clips, both through libavformat. On
 * play(), openClip() reads the whole file once to build an index of video frames and metadata
 * texts, then sets up the video stage; from there playbackTask() reschedules itself, and each
 * playbackStep() reads one indexed frame, hands it to the sink and returns the wait until the
 * next. The position, the index and the demuxer are shared with the control calls under lock_,
 * which is dropped while a frame is handed over. The writer has its own order: open(), then
 * packets in the order they are to be read back, then close().
 */
#include "media/impl/FileMediaStreamProducerImpl.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/impl/FrameHeader.h"
#include "media/impl/MediaFrame.h"
#include "media/impl/VideoFrameConsumer.h"

namespace corvane::media {

namespace {

// Producers of this kind are created one at a time.
std::mutex envMutex;

constexpr size_t kClipFramePadding = 128;

// av_strerror() writes a generic text for codes it doesn't know, so the result is usable for
// whatever code a libav call returned.
std::string avErrorText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Takes the same names that detectClipCodec() returns; for anything else the result is
// AV_CODEC_ID_NONE, which makes ClipWriter::open() fail.
AVCodecID codecIdForName(const std::string &name) {
    if (name == "JPEG") return AV_CODEC_ID_MJPEG;
    if (name == "H264") return AV_CODEC_ID_H264;
    if (name == "MPV") return AV_CODEC_ID_MPEG2VIDEO;
    if (name == "MP4V-ES") return AV_CODEC_ID_MPEG4;
    return AV_CODEC_ID_NONE;
}

// Signed: negative when the times run backwards, so the callers clamp the result before using it
// as a duration or a delay.
int64_t diffMicros(const timeval &later, const timeval &earlier) {
    return toMicros(later) - toMicros(earlier);
}

// Subtitle streams count as well because ClipWriter stores its metadata as a plain text subtitle
// stream.
bool isMetadataStream(const AVStream *st) {
    return st->codecpar->codec_type == AVMEDIA_TYPE_DATA || st->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
}

}  // namespace

// Looks only at the first bytes of a frame, so H.264 must already be in start code form:
// buildIndex() passes the output of packetBytes(), not the raw packet. An empty result means the
// format was not recognised, and the clip is then refused.
std::string detectClipCodec(const uint8_t *d, size_t len) {
    if (d == nullptr) return "";
    if (len >= 2 && d[0] == 0xFF && d[1] == 0xD8) return "JPEG";
    if (len < 4) return "";
    // Four-byte start code. The three-byte form 00 00 01 is left to the next test, where the byte
    // after it tells the two MPEG formats apart.
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return "H264";
    if (d[0] == 0 && d[1] == 0 && d[2] == 1) {
        if (d[3] == 0xB3) return "MPV";
        if (d[3] == 0xB0 || d[3] == 0xB2 || d[3] == 0xB5 || d[3] == 0xB6) return "MP4V-ES";
    }
    return "";
}

// Reads the capture time from the text header inside the frame. The digits after the point are
// taken as a whole number of microseconds: "QNTime: 12.000500" gives 12 s and 500 us. On failure
// *time is left as it was.
bool clipFrameTime(const uint8_t *data, size_t len, timeval *time) {
    const uint8_t *key = findFrameHeaderForward(data, len, len);
    if (key == nullptr) return false;
    char text[64] = {};
    // At most 63 bytes are copied, so the zeroed buffer keeps its terminator for sscanf(); the
    // frame data itself has none.
    size_t n = std::min(sizeof text - 1, static_cast<size_t>(data + len - key));
    std::memcpy(text, key, n);
    long sec = 0, usec = 0;
    if (std::sscanf(text, "QNTime: %ld.%ld", &sec, &usec) != 2) return false;
    time->tv_sec = sec;
    time->tv_usec = static_cast<suseconds_t>(usec);
    return true;
}

// Parses the H.264 configuration record that MP4 and Matroska keep in the stream header, and
// collects its parameter sets with start codes in front. *config is written only when the whole
// record was read. Extradata that already begins with a start code fails the version test on its
// first byte, and the clip's packets are then used unchanged.
bool parseAvcConfig(const uint8_t *d, size_t len, AvcConfig *config) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    if (d == nullptr || len < 7 || d[0] != 1) return false;
    AvcConfig c;
    // The low two bits hold the size minus one: 0xFF gives 4-byte lengths, 0xFC gives 1.
    c.lengthSize = (d[4] & 3) + 1;
    if (c.lengthSize == 3) return false;  // not a defined size
    size_t pos = 5;
    for (int list = 0; list < 2; ++list) {  // sequence, then picture parameter sets
        if (pos >= len) return false;
        // The sequence set count shares its byte with reserved bits, so 0xE1 means one set; the
        // picture set count uses the full byte.
        unsigned count = list == 0 ? (d[pos] & 0x1Fu) : d[pos];
        ++pos;
        for (unsigned i = 0; i < count; ++i) {
            if (len - pos < 2) return false;
            size_t n = (static_cast<size_t>(d[pos]) << 8) | d[pos + 1];
            pos += 2;
            // Compared with the bytes left rather than as pos + n against len, so that a large n
            // cannot run past the end.
            if (n == 0 || n > len - pos) return false;
            c.parameterSets.insert(c.parameterSets.end(), kStart, kStart + 4);
            c.parameterSets.insert(c.parameterSets.end(), d + pos, d + pos + n);
            pos += n;
        }
    }
    *config = std::move(c);
    return true;
}

// Replaces each unit's length prefix with a start code. With 4-byte lengths, 00 00 00 02 65 88
// becomes 00 00 00 01 65 88. A length that exceeds the packet, or a packet without any unit, gives
// false with *out empty, and packetBytes() then falls back to the raw bytes.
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
        // The length is big-endian and of variable size: with lengthSize 2, the bytes 01 02 give
        // 258.
        for (size_t i = 0; i < lengthSize; ++i) n = (n << 8) | d[pos + i];
        pos += lengthSize;
        if (n > len - pos) return false;
        if (n == 0) continue;
        // The low five bits are the unit type: 7 is a sequence parameter set, 5 a slice of an IDR
        // picture.
        uint8_t type = d[pos] & 0x1F;
        haveSps = haveSps || type == 7;
        idr = idr || type == 5;
        units.insert(units.end(), kStart, kStart + 4);
        units.insert(units.end(), d + pos, d + pos + n);
        pos += n;
    }
    if (units.empty()) return false;
    // An IDR picture is where decoding can start, so it gets the header's parameter sets in front
    // unless the packet brings its own sequence set. Without them a decoder that starts here after
    // a seek might not have what it needs.
    if (idr && !haveSps) out->assign(config.parameterSets.begin(), config.parameterSets.end());
    out->insert(out->end(), units.begin(), units.end());
    return true;
}

// ---------------------------------------------------------------- writer

ClipWriter::~ClipWriter() {
    close();
}

// The container is chosen by libavformat from the file name's extension. When a step fails, error_
// says why and ctx_ stays allocated for close() to free; as headerWritten_ is still false then, no
// trailer is attempted.
bool ClipWriter::open(const std::string &path, const std::string &codecName, int width, int height,
                      bool withMetadata, const std::vector<uint8_t> &extradata) {
    AVCodecID id = codecIdForName(codecName);
    if (id == AV_CODEC_ID_NONE) {
        error_ = "Unknown codec";
        return false;
    }
    int rc = avformat_alloc_output_context2(&ctx_, nullptr, nullptr, path.c_str());
    if (rc < 0 || ctx_ == nullptr) {
        error_ = "Cannot create " + path + ": " + avErrorText(rc);
        return false;
    }
    // Must be added before the metadata stream: writeVideo() writes to stream 0 and
    // writeMetadata() to stream 1, and openClip() accepts only clips with video in stream 0.
    AVStream *video = avformat_new_stream(ctx_, nullptr);
    if (video == nullptr) {
        error_ = "Cannot add the video stream";
        return false;
    }
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = id;
    video->codecpar->width = width;
    video->codecpar->height = height;
    if (!extradata.empty()) {
        // Needs libav's allocator, because freeing the stream's parameters frees this block with
        // av_free(), and zeroed padding, because parsers may read past the end.
        auto *copy = static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (copy == nullptr) {
            error_ = "Out of memory";
            return false;
        }
        std::memcpy(copy, extradata.data(), extradata.size());
        video->codecpar->extradata = copy;  // freed with the stream
        video->codecpar->extradata_size = static_cast<int>(extradata.size());
    }
    // Only a wish for milliseconds: the muxer may change it while writing the header, which is why
    // writePacket() scales to st->time_base instead of assuming 1/1000.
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
        AVStream *meta = avformat_new_stream(ctx_, nullptr);
        if (meta == nullptr) {
            error_ = "Cannot add the metadata stream";
            return false;
        }
        meta->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        meta->codecpar->codec_id = AV_CODEC_ID_TEXT;
        meta->time_base = AVRational{1, 1000};
    }
    // Formats flagged AVFMT_NOFILE do their own output and must not be given a pb; close() makes
    // the same test.
    if (!(ctx_->oformat->flags & AVFMT_NOFILE)) {
        rc = avio_open(&ctx_->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) {
            error_ = "Cannot open " + path + ": " + avErrorText(rc);
            return false;
        }
    }
    rc = avformat_write_header(ctx_, nullptr);
    if (rc < 0) {
        error_ = "Cannot write the header of " + path + ": " + avErrorText(rc);
        return false;
    }
    headerWritten_ = true;
    return true;
}

bool ClipWriter::writePacket(int stream, const uint8_t *data, size_t len, const timeval &time, bool key) {
    if (!headerWritten_ || ctx_ == nullptr) {
        error_ = "The clip is not open";
        return false;
    }
    int64_t us = toMicros(time);
    // The first packet of either stream sets the zero point for both, so metadata and video stay
    // on one time line. With a start of 10.000 s, a frame at 10.040 s gets 40 in a 1/1000 time
    // base; a time before the start is clamped to 0.
    if (!haveStart_) {
        haveStart_ = true;
        start_us_ = us;
    }
    AVStream *st = ctx_->streams[stream];
    int64_t pts = av_rescale_q(std::max<int64_t>(0, us - start_us_), AVRational{1, 1000000}, st->time_base);
    // Containers want the timestamps of a stream to grow.
    if (pts <= lastPts_[stream]) pts = lastPts_[stream] + 1;
    // Remembered after the adjustment, so a run of equal times keeps growing: three frames at 40
    // are written as 40, 41 and 42.
    lastPts_[stream] = pts;
    AVPacket *pkt = av_packet_alloc();
    if (pkt == nullptr || av_new_packet(pkt, static_cast<int>(len)) < 0) {
        av_packet_free(&pkt);
        error_ = "Out of memory";
        return false;
    }
    std::memcpy(pkt->data, data, len);
    pkt->stream_index = stream;
    pkt->pts = pts;
    // Decoding order equals presentation order here, so frames have to be passed in the order they
    // are shown.
    pkt->dts = pts;
    pkt->duration = stream == 0 ? 0 : 1;
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    // Written in call order: a metadata packet must precede the frames it
    // belongs to, which interleaving by timestamp would not keep.
    int rc = av_write_frame(ctx_, pkt);
    // av_write_frame() leaves the packet with its caller, so it is freed whether or not the write
    // worked.
    av_packet_free(&pkt);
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
    // Reports success so that callers need not know whether the clip has a metadata stream; stream
    // 1 does not exist in that case.
    if (!withMetadata_) return true;
    return writePacket(1, reinterpret_cast<const uint8_t *>(text.data()), text.size(), time, true);
}

// May be called repeatedly, and the destructor calls it too. The trailer goes first because it
// still writes through pb, and the context goes last because it holds both pb and the format
// flags. False means that the trailer could not be written.
bool ClipWriter::close() {
    if (ctx_ == nullptr) return true;
    bool ok = true;
    if (headerWritten_ && av_write_trailer(ctx_) < 0) ok = false;
    if (!(ctx_->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
    ctx_ = nullptr;
    headerWritten_ = false;
    return ok;
}

// -------------------------------------------------------------- producer

FileMediaStreamProducerImpl::FileMediaStreamProducerImpl(MediaStreamHandler *handler, const std::string &url,
                                                         unsigned cacheSize)
    : MediaStreamProducerImpl(handler, url, cacheSize, false, 0, 0) {
    // Held until the scheduler, environment and controller are all built. They are made in that
    // order because each one is handed the one before it.
    std::lock_guard<std::mutex> g(envMutex);
    size_t at = url.find("file://");
    path_ = at == std::string::npos ? url : url.substr(at + 7);
    scheduler_ = rtsp::TaskScheduler::createNew();
    env_ = AdaptiveUsageEnvironment::createNew(*scheduler_, handler);
    controller_ = new AudioVideoPlaybackController(*env_, this, handler, cacheSize, 0);
}

// Takes things down in reverse order of use: the sink leaves the controller before it is closed,
// the pending task is cancelled because it holds a pointer to this object, and the environment
// goes before the scheduler it was created on.
FileMediaStreamProducerImpl::~FileMediaStreamProducerImpl() {
    if (sink_ != nullptr) {
        controller_->removeSink(sink_);
        rtsp::Medium::close(sink_);
        sink_ = nullptr;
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
    av_packet_free(&pkt_);
    if (fmt_ != nullptr) avformat_close_input(&fmt_);
}

// Reports the states only; the file is first touched by play(), so a missing or unreadable clip
// shows up there.
void FileMediaStreamProducerImpl::open() {
    changeState(OPENING, 0);
    changeState(OPENED, 0);
}

void FileMediaStreamProducerImpl::changeState(STREAM_STATE state, int code) {
    controller_->setState(state, code);
}

// A non-null sink_ means that the clip is indexed and its video stage initialised, so it is set
// last. Failures leave it null, put the reason in the result message where the clip itself is at
// fault, and end in STOPPED.
bool FileMediaStreamProducerImpl::openClip() {
    MutexGuard g(lock_);
    if (sink_ != nullptr) return true;
    int rc = avformat_open_input(&fmt_, path_.c_str(), nullptr, nullptr);
    if (rc >= 0) rc = avformat_find_stream_info(fmt_, nullptr);
    if (rc < 0 || fmt_->nb_streams == 0 || fmt_->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        std::string why = rc < 0 ? avErrorText(rc) : "no video in stream 0";
        env_->setResultMsg(("Unknown stream type for file: " + path_ + " (" + why + ")").c_str());
        if (fmt_ != nullptr) avformat_close_input(&fmt_);
        g.release();
        changeState(STOPPED, 0);
        return false;
    }
    pkt_ = av_packet_alloc();
    if (pkt_ == nullptr || !buildIndex()) {
        av_packet_free(&pkt_);
        avformat_close_input(&fmt_);
        g.release();
        changeState(STOPPED, 0);
        return false;
    }

    // Passed to the sink, which takes ownership. The duration is in milliseconds, from the times
    // of the first and last frames: 12.5 s gives 12500, and a last time before the first gives 0.
    auto *info = new StreamInfo;
    info->mediaType = 1;
    info->streamTag = 0;
    info->codecName = codecName_;
    info->duration = static_cast<uint32_t>(std::max<int64_t>(0, diffMicros(last_, first_) / 1000));
    VideoFrameConsumer *sink = VideoFrameConsumer::createNew(*env_, controller_, kSinkBufferBytes,
                                                             decoderMode_, pixelFormat_, info, false);
    // Initialised like every other stream so that clips are decoded.
    g.release();
    // Runs without the lock, since init() announces the stream to the owner, whose code may call
    // back into this producer.
    if (!sink->init()) {
        // Read before the sink is closed, as the code is kept in the sink.
        int code = sink->resultCode();
        rtsp::Medium::close(sink);
        changeState(STOPPED, code);
        return false;
    }
    g.acquire();
    sink_ = sink;
    controller_->addSink(sink_, AudioVideoPlaybackController::VIDEO_SINK);
    next_ = 0;
    position_ = 0;
    return true;
}

// Gives the current packet in the form the sink expects. buildIndex() and readFrame() both go
// through here, so a frame is classified by the same bytes that are later played.
void FileMediaStreamProducerImpl::packetBytes(std::vector<uint8_t> *bytes) const {
    if (lengthPrefixed_ &&
        lengthPrefixedToAnnexB(pkt_->data, static_cast<size_t>(pkt_->size), avcConfig_, bytes))
        return;
    bytes->assign(pkt_->data, pkt_->data + pkt_->size);
}

bool FileMediaStreamProducerImpl::buildIndex() {
    index_.clear();
    metadata_.clear();
    // Matroska and MP4 keep H.264 length-prefixed with the parameter sets in
    // the stream's header; the frames are played as a camera sends them.
    const AVCodecParameters *par = fmt_->streams[0]->codecpar;
    lengthPrefixed_ =
        par->codec_id == AV_CODEC_ID_H264 &&
        parseAvcConfig(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)), &avcConfig_);
    // Each frame refers to the latest metadata packet read before it, -1 when there is none yet.
    // For the order text, frame, frame, text, frame the indexes are 0, 0, 1. This is why the
    // writer keeps call order.
    int currentMeta = -1;
    MediaCodec codec = MediaCodec::Other;
    std::vector<uint8_t> bytes;
    int rc;
    while ((rc = av_read_frame(fmt_, pkt_)) >= 0) {
        const AVStream *st = fmt_->streams[pkt_->stream_index];
        if (pkt_->stream_index == 0) {
            packetBytes(&bytes);
            if (index_.empty()) {
                codecName_ = detectClipCodec(bytes.data(), bytes.size());
                if (codecName_.empty()) {
                    env_->setResultMsg("Unknown codec");
                    av_packet_unref(pkt_);
                    return false;
                }
                codec = codecFromName(codecName_);
            }
            IndexEntry e;
            // readFrame() finds a frame again by comparing this value, so it must use the same
            // fallback to dts.
            e.pts = pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts;
            e.key = classifyVideoFrame(bytes.data(), bytes.size(), codec) == 0;
            e.hasTime = clipFrameTime(bytes.data(), bytes.size(), &e.time);
            e.metadata = currentMeta;
            index_.push_back(e);
        } else if (isMetadataStream(st)) {
            metadata_.emplace_back(reinterpret_cast<const char *>(pkt_->data),
                                   static_cast<size_t>(pkt_->size));
            currentMeta = static_cast<int>(metadata_.size()) - 1;
        }
        av_packet_unref(pkt_);
    }
    if (index_.empty()) {
        env_->setResultMsg(("Failed to read frame: " + avErrorText(rc)).c_str());
        return false;
    }
    // A frame without time gives no duration.
    first_ = index_.front().hasTime ? index_.front().time : timeval{};
    // With no time on the last frame, or none on the first, both ends become equal and the
    // duration is 0.
    last_ = index_.back().hasTime ? index_.back().time : first_;
    if (!index_.front().hasTime) last_ = first_;
    // The demuxer now stands at the end of the file, so the first readFrame() has to seek.
    readNext_ = -1;
    return true;
}

// Reads the video packet of index entry i. Forward play continues where the last read stopped; any
// other position costs a seek. A failure clears readNext_, so the next call seeks again instead of
// trusting an unknown demuxer position.
bool FileMediaStreamProducerImpl::readFrame(long i, std::vector<uint8_t> *bytes) {
    const IndexEntry &e = index_[static_cast<size_t>(i)];
    bool sequential = readNext_ == i;
    if (!sequential) {
        if (av_seek_frame(fmt_, 0, e.pts, AVSEEK_FLAG_BACKWARD) < 0) {
            *env_ << "Failed to start playing session: seek() failed\n";
            readNext_ = -1;
            return false;
        }
    }
    // After a seek the demuxer starts at a key frame at or before the
    // wanted one; the frames in between are passed over.
    for (size_t guard = 0; guard <= index_.size();) {
        if (av_read_frame(fmt_, pkt_) < 0) break;
        if (pkt_->stream_index != 0) {
            av_packet_unref(pkt_);
            continue;
        }
        // Counts video packets only, which bounds the search by the size of the index even when
        // the wanted timestamp doesn't turn up.
        ++guard;
        int64_t pts = pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts;
        // In sequence the next video packet is the wanted one without a comparison; after a seek,
        // packets are dropped until the timestamp matches.
        if (sequential || pts == e.pts) {
            packetBytes(bytes);
            av_packet_unref(pkt_);
            readNext_ = i + 1;
            return true;
        }
        av_packet_unref(pkt_);
    }
    readNext_ = -1;
    return false;
}

bool FileMediaStreamProducerImpl::atEndReported() const {
    return controller_->state() == IDLE && controller_->stateCode() == kResultEndOfStream;
}

// The step keeps polling once the clip has ended, so the check keeps the end from being announced
// on each poll.
void FileMediaStreamProducerImpl::reportEnd() {
    if (atEndReported()) return;
    *env_ << "End of stream\n";
    changeState(IDLE, kResultEndOfStream);
}

long FileMediaStreamProducerImpl::nextFrame() const {
    MutexGuard g(lock_);
    return next_;
}

// Plays one frame and returns the microseconds until the next step; 0 means at once, and a
// negative value ends the chain of tasks. While paused or at either end it returns the polling
// interval, so a resume, jump or turn is noticed without anyone scheduling a new task.
int64_t FileMediaStreamProducerImpl::playbackStep() {
    MutexGuard g(lock_);
    if (fmt_ == nullptr || sink_ == nullptr) return -1;
    // Cleared here so that the test at the end sees only changes made while this step hands over
    // its frame.
    reposition_.store(false);
    if (controller_->paused.load()) return kPoll_us;
    const long n = static_cast<long>(index_.size());
    const int dir = direction_.load();
    // Turning backward at the end plays from the last frame.
    if (dir < 0 && next_ >= n) next_ = n - 1;
    if (next_ < 0 || next_ >= n) {
        reportEnd();
        return kPoll_us;
    }
    const long i = next_;
    const IndexEntry e = index_[static_cast<size_t>(i)];
    if (!e.hasTime) {
        env_->setResultErrMsg("Failed to get frame time");
        changeState(STOPPED, 0);
        return -1;
    }
    std::vector<uint8_t> bytes;
    if (!readFrame(i, &bytes)) {
        // A clip cut short ends where it can no longer be read.
        next_ = dir >= 0 ? n : -1;
        reportEnd();
        return kPoll_us;
    }
    position_ = i;

    int64_t delay_us = 0;
    if (dir >= 0) {
        // The wait is the gap to the following frame: 10.000 s to 10.040 s gives 40000 us, halved
        // to 20000 at speed 2. A gap of more whole seconds than kMaxGapSeconds is skipped without
        // waiting.
        long j = i + 1;
        if (j < n && index_[static_cast<size_t>(j)].hasTime) {
            delay_us = std::max<int64_t>(0, diffMicros(index_[static_cast<size_t>(j)].time, e.time));
            if (delay_us / kMicrosPerSecond > kMaxGapSeconds) delay_us = 0;
        }
        next_ = j;
    } else {
        // Backward play goes from key frame to key frame, since the frames between need their
        // predecessors to be decoded. With keys at 0 and 25, frame 30 is followed by 25, then 0,
        // then the start is reported.
        long k = i - 1;
        while (k >= 0 && !index_[static_cast<size_t>(k)].key) --k;
        if (k >= 0 && index_[static_cast<size_t>(k)].hasTime) {
            delay_us = std::clamp<int64_t>(diffMicros(e.time, index_[static_cast<size_t>(k)].time), 0,
                                           kMaxBackwardDelay_us);
        }
        next_ = k;  // -1: the start was reached
    }
    float speed = controller_->speed.load();
    if (speed > 0) delay_us = static_cast<int64_t>(static_cast<double>(delay_us) / speed);

    int failed = 0;
    MediaFramePtr frame = allocateMediaFrame(bytes.data(), bytes.size(), kClipFramePadding, &failed);
    // The frame is skipped when no memory can be had; next_ has already moved on, so playback
    // continues with the one after it.
    if (!frame) return delay_us;
    frame->time = e.time;
    if (e.metadata >= 0) frame->objects = metadata_[static_cast<size_t>(e.metadata)];
    frame->memCounter = controller_->memCounter();
    VideoFrameConsumer *sink = sink_;
    // next_ must be final before this point: the hand-over can reach the owner, and a jump or turn
    // made meanwhile sets next_ under the lock. Nothing below writes it again.
    g.release();
    sink->addData(frame);
    g.acquire();
    // A direction change or jump during the hand-over takes effect at once.
    if (reposition_.exchange(false)) return 0;
    return delay_us;
}

void FileMediaStreamProducerImpl::playbackTask(void *self) {
    auto *p = static_cast<FileMediaStreamProducerImpl *>(self);
    // The handle is spent once the task runs; clearing it keeps a later unscheduleDelayedTask()
    // from naming an old task.
    p->task_ = 0;
    int64_t delay = p->playbackStep();
    if (delay >= 0 && !rtsp::TaskScheduler::watchSet(&p->watch_))
        p->task_ = p->scheduler_->scheduleDelayedTask(delay, playbackTask, p);
}

// The first call opens the clip and then runs the event loop on the calling thread until
// teardown() sets watch_. Later calls find the sink and only resume. After a teardown() that came
// before the clip was opened, it returns without opening it.
void FileMediaStreamProducerImpl::play() {
    if (sink_ != nullptr) {
        resume();
        return;
    }
    if (rtsp::TaskScheduler::watchSet(&watch_) || !openClip()) return;
    task_ = scheduler_->scheduleDelayedTask(0, playbackTask, this);
    scheduler_->doEventLoop(&watch_);
    // The loop can end while a step is still waiting, so that step is cancelled here.
    scheduler_->unscheduleDelayedTask(task_);
}

void FileMediaStreamProducerImpl::resume() {
    if (sink_ == nullptr) return;
    controller_->setPaused(false);
    controller_->serverPaused = false;
    controller_->followLive = true;
}

void FileMediaStreamProducerImpl::pause() {
    if (sink_ == nullptr) return;
    controller_->followLive = false;
    controller_->setPaused(true);
    // In step mode serverPaused is left as it was.
    if (!stepMode_.load()) controller_->serverPaused = true;
}

void FileMediaStreamProducerImpl::teardown() {
    if (sink_ != nullptr) controller_->setPaused(true);
    rtsp::TaskScheduler::setWatch(&watch_);
    // Without this the loop would notice watch_ only when its current wait ends.
    scheduler_->wakeUp();
}

void FileMediaStreamProducerImpl::setStepMode(bool on) {
    if (sink_ == nullptr) return;
    // Leaving step mode pauses the clip. pause() runs before the flag is cleared, so it still sees
    // step mode and doesn't set serverPaused.
    if (stepMode_.load() && !on) pause();
    stepMode_.store(on);
}

void FileMediaStreamProducerImpl::setSpeed(float speed) {
    // Kept even before play() has set up the video stage: an owner that
    // asks for a speed right after opening would otherwise lose it.
    controller_->speed = speed;
}

// Zero counts as forward. With frame 7 played last, turning forward continues at 8, while turning
// backward starts with 7 again and then goes on to the key frames before it. Setting the same
// direction again changes nothing.
void FileMediaStreamProducerImpl::setPlayDirection(int direction) {
    MutexGuard g(lock_);
    if (direction == direction_.load()) return;
    reposition_.store(true);
    next_ = direction >= 0 ? position_ + 1 : position_;
    direction_.store(direction);
}

// Compares whole seconds and ignores targets outside the clip. The first frame at or after the
// wanted second is found, then playback is put on the key frame at or before it, where decoding
// can start: with keys at 0 and 25, a match at 30 continues from 25.
void FileMediaStreamProducerImpl::jumpToTimestamp(int seconds, bool) {
    MutexGuard g(lock_);
    if (sink_ == nullptr || index_.empty()) return;
    if (seconds < first_.tv_sec || seconds > last_.tv_sec) return;
    long n = static_cast<long>(index_.size());
    long i = 0;
    while (i < n &&
           !(index_[static_cast<size_t>(i)].hasTime && index_[static_cast<size_t>(i)].time.tv_sec >= seconds))
        ++i;
    if (i == n) {
        *env_ << "End of stream\n";
        return;
    }
    long k = i;
    while (k > 0 && !index_[static_cast<size_t>(k)].key) --k;
    *env_ << ">= Found it: " << static_cast<long>(index_[static_cast<size_t>(k)].time.tv_sec)
          << " Requested: " << seconds << "\n";
    next_ = k;
    // Matters when the jump comes during a hand-over: the running step then returns 0 instead of
    // its normal wait.
    reposition_.store(true);
}

}  // namespace corvane::media
