/*
 * Plays one media URL for a set time and turns what arrives into state lines, a summary per
 * stream, PNG pictures and a WAV file. runPlay prepares the outputs, then drives either the C
 * player interface or, for statistics, the producer facade. Both paths reduce their callbacks to
 * onState, onFrame and onLog, which fill one Session under its mutex. playFor waits on that
 * session's condition variable, so a stop or end of stream cuts the playing time short. The
 * summary is built only after the chosen path has shut its player or producer down.
 */
#include "cli/PlayCommand.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "media/G711.h"
#include "media/MediaStreamProducer.h"
#include "player/qn_player.h"
#include "support/FfmpegHandles.h"

namespace corvane::cli {

namespace {

constexpr QN_PLAYER_PIXEL_FORMAT kPixelFormatRgba = QN_PLAYER_PIXEL_FORMAT_RGBA;
constexpr QN_PLAYER_DECODE_MODE kDecodeSoftware = QN_PLAYER_DECODE_SOFTWARE;

// Wall clock in microseconds since the epoch, the scale of the frame times, so that onFrame can
// subtract one from the other.
int64_t nowUs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// UTC text; microseconds are cut, not rounded, to milliseconds: 1500999 ends in 01.500Z.
std::string timeText(int64_t us) {
    time_t s = static_cast<time_t>(us / 1000000);
    tm t{};
    gmtime_r(&s, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>((us % 1000000) / 1000));
    return buf;
}

// Writes one RGBA picture as PNG with libavcodec's encoder.
bool writePng(const std::string &path, const uint8_t *rgba, unsigned stride, unsigned width,
              unsigned height) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) return false;
    corvane::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    corvane::AvFramePtr frame(av_frame_alloc());
    corvane::AvPacketPtr packet(av_packet_alloc());
    if (ctx == nullptr || frame == nullptr || packet == nullptr) return false;
    ctx->width = static_cast<int>(width);
    ctx->height = static_cast<int>(height);
    ctx->pix_fmt = AV_PIX_FMT_RGBA;
    ctx->time_base = AVRational{1, 25};
    if (avcodec_open2(ctx.get(), codec, nullptr) != 0) return false;
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = ctx->width;
    frame->height = ctx->height;
    // The pixels are lent: the frame owns no buffer here, so freeing it leaves the caller's memory
    // alone.
    frame->data[0] = const_cast<uint8_t *>(rgba);
    // The stride may be larger than width * 4 when rows are padded, so it is passed on rather than
    // computed.
    frame->linesize[0] = static_cast<int>(stride);
    // The null frame starts draining, so the single packet comes out even if the encoder would
    // otherwise wait for more pictures.
    if (avcodec_send_frame(ctx.get(), frame.get()) != 0 || avcodec_send_frame(ctx.get(), nullptr) != 0 ||
        avcodec_receive_packet(ctx.get(), packet.get()) != 0)
        return false;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(packet->data), packet->size);
    // Also false when the file could not be opened, since writing to a failed stream leaves it
    // failed.
    return static_cast<bool>(f);
}

// PCM as it arrives, in a RIFF/WAVE file whose sizes are filled in at the end.
class WavWriter {
  public:
    bool open(const std::string &path) {
        file_.open(path, std::ios::binary | std::ios::trunc);
        return static_cast<bool>(file_);
    }
    bool isOpen() const { return file_.is_open(); }
    // The first chunk fixes the format in the header; later chunks are appended under it, and
    // their format arguments are not looked at.
    void write(const uint8_t *pcm, uint32_t bytes, uint32_t rate, uint32_t channels, uint32_t bits) {
        if (!file_.is_open()) return;
        if (!headerWritten_) {
            rate_ = rate;
            // A channel count or sample size of zero would make the header's byte rate and block
            // size zero, so mono and 16 bits stand in.
            channels_ = channels == 0 ? 1 : channels;
            bits_ = bits == 0 ? 16 : bits;
            // The final size is not known yet. This header holds the place and is as long as the
            // final one, so close() can write over it without touching samples.
            writeHeader(0);
            headerWritten_ = true;
        }
        file_.write(reinterpret_cast<const char *>(pcm), bytes);
        // Sample bytes only; the 44 header bytes are not counted.
        dataBytes_ += bytes;
    }
    bool close() {
        // No file was asked for, which counts as success in runPlay's check.
        if (!file_.is_open()) return true;
        // No sound arrived. The file still gets a complete header with data size 0, which needs
        // some valid format.
        if (!headerWritten_) {
            rate_ = 8000;
            channels_ = 1;
            bits_ = 16;
        }
        file_.seekp(0);
        writeHeader(dataBytes_);
        file_.close();
        // An error from an earlier write stays set in the stream, so this one test covers the
        // samples, the header and the closing itself.
        return !file_.fail();
    }
    uint64_t bytes() const { return dataBytes_; }

  private:
    void put32(uint32_t v) {
        // RIFF numbers are little-endian. Splitting the value by shifts gives that order on any
        // host: 44100 goes out as 44 AC 00 00.
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        file_.write(reinterpret_cast<const char *>(b), 4);
    }
    void put16(uint16_t v) {
        uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        file_.write(reinterpret_cast<const char *>(b), 2);
    }
    void writeHeader(uint64_t data) {
        // The RIFF size field is 32 bits wide and holds the data size plus 36, so the data size is
        // capped where that sum still fits.
        uint32_t d = static_cast<uint32_t>(std::min<uint64_t>(data, 0xffffffffu - 36));
        file_.write("RIFF", 4);
        put32(36 + d);
        file_.write("WAVEfmt ", 8);
        put32(16);
        put16(1);
        put16(static_cast<uint16_t>(channels_));
        put32(rate_);
        // Bytes per second: 8000 Hz, 1 channel and 16 bits give 8000 * 1 * 16 / 8 = 16000. The
        // block size after it is 1 * 16 / 8 = 2.
        put32(rate_ * channels_ * bits_ / 8);
        put16(static_cast<uint16_t>(channels_ * bits_ / 8));
        put16(static_cast<uint16_t>(bits_));
        file_.write("data", 4);
        put32(d);
    }
    std::ofstream file_;
    bool headerWritten_ = false;
    uint32_t rate_ = 0, channels_ = 0, bits_ = 0;
    uint64_t dataBytes_ = 0;
};

// Running figures of one stream. firstUs and lastUs are frame times, firstArrivalUs is local
// wall-clock time. After n frames intervalsUs holds n - 1 entries, which can be zero or negative
// if frame times repeat or go back. Both sums grow with each frame; the summary picks one by the
// `recorded` option.
struct StreamTally {
    std::string codec;
    uint64_t frames = 0;
    int64_t firstUs = 0, lastUs = 0;
    std::vector<int64_t> intervalsUs;
    double delaySumMs = 0;
    int64_t firstArrivalUs = 0;
    double lagSumMs = 0;
};

// Shared between the callback threads and the thread in runPlay. The mutex m guards what the
// callbacks change, and cv is signalled on state changes. options and out are borrowed and must
// outlive the session.
struct Session {
    const PlayOptions *options = nullptr;
    std::ostream *out = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::map<int, StreamTally> streams;  // by type: 1 video, 0 audio
    std::vector<std::pair<int, int>> states;
    std::string lastMessage;
    std::map<int, uint64_t> decodeErrors;  // by type, as streams
    uint64_t picturesSaved = 0;
    bool writeFailed = false;
    WavWriter wav;
    uint64_t reports = 0;
    bool opened = false, stopped = false, ended = false;
};

// Prints, records and signals under one lock, so output lines do not mix and a waiter in playFor
// cannot miss a change between its test and its sleep.
void onState(int state, int code, const std::string &message, Session *s) {
    std::lock_guard<std::mutex> g(s->m);
    *s->out << "state " << qn_player_state_to_str(static_cast<QN_PLAYER_STREAM_STATE>(state)) << " code "
            << code;
    if (!message.empty() && code != 0) *s->out << " (" << message << ")";
    *s->out << std::endl;
    s->states.emplace_back(state, code);
    // These flags are set and not cleared again, so a waiter that wakes late still sees an opening
    // that other states have followed.
    if (state == QN_PLAYER_OPENED) s->opened = true;
    if (state == QN_PLAYER_STOPPED) {
        s->stopped = true;
        s->lastMessage = message;
    }
    // End of stream or archive: nothing more will come.
    if (state == QN_PLAYER_IDLE && code == 10001) s->ended = true;
    s->cv.notify_all();
}

// What the summary and the output files need of one frame, from either path.
struct FrameView {
    int type = 1;  // 1 video, 0 audio
    const char *codec = nullptr;
    int64_t tsUs = 0;
    const uint8_t *data = nullptr;
    uint32_t linesize = 0;
    uint32_t width = 0, height = 0;
    uint32_t sampleRate = 0, channels = 0, bitsPerSample = 0;
};

// Counts one frame and writes its sound or picture. The view's pointers are used only during the
// call. The lock is held to the end, PNG encoding included, so other callbacks wait meanwhile.
void onFrame(const FrameView &f, Session *s) {
    // Taken before the lock, so waiting for another callback does not count as delivery delay.
    int64_t arrival = nowUs();
    std::lock_guard<std::mutex> g(s->m);
    StreamTally &st = s->streams[f.type];
    if (st.codec.empty() && f.codec != nullptr) st.codec = f.codec;
    if (st.frames == 0) {
        st.firstUs = f.tsUs;
        st.firstArrivalUs = arrival;
    } else {
        st.intervalsUs.push_back(f.tsUs - st.lastUs);
    }
    st.lastUs = f.tsUs;
    ++st.frames;
    // Compares the local clock with the frame's time, so any offset between the sender's clock and
    // this one is part of the figure.
    st.delaySumMs += static_cast<double>(arrival - f.tsUs) / 1000.0;
    // How far delivery fell behind the stream's own pace since its first
    // frame (media time runs `speed` times faster than the wall clock).
    double speed = s->options->speed > 0 ? s->options->speed : 1.0;
    // At speed 2, a frame 4 s into the media that arrives 2.5 s after the first is late by 2.5 - 4
    // / 2 = 0.5 s and adds 500. The first frame adds 0, and an early one adds a negative value.
    st.lagSumMs += (static_cast<double>(arrival - st.firstArrivalUs) -
                    static_cast<double>(f.tsUs - st.firstUs) / speed) /
                   1000.0;
    if (f.type == 0 && s->wav.isOpen() && f.data != nullptr && f.linesize > 0) {
        // The engine hands G.711 on as it came; a WAV file of linear PCM is
        // what every reader takes.
        if (const auto law = corvane::media::g711LawOf(f.codec != nullptr ? f.codec : "")) {
            // The expanded samples are 16 bits wide, so 16 is passed on instead of the frame's own
            // sample size.
            const std::vector<uint8_t> pcm = corvane::media::expandG711(f.data, f.linesize, *law);
            s->wav.write(pcm.data(), static_cast<uint32_t>(pcm.size()), f.sampleRate, f.channels, 16);
        } else {
            s->wav.write(f.data, f.linesize, f.sampleRate, f.channels, f.bitsPerSample);
        }
    }
    const PlayOptions &o = *s->options;
    // frames is already counted up here, so the first picture is number 1. With every = 25, frames
    // 1, 26 and 51 are kept. An `every` of 0 is raised to 1, as the remainder by zero is
    // undefined.
    if (f.type == 1 && !o.framesDir.empty() && f.width > 0 && f.data != nullptr &&
        (st.frames - 1) % std::max(1u, o.every) == 0) {
        char name[64];
        // Numbered by place in the stream, not by pictures saved: frame-000001.png is followed by
        // frame-000026.png when every is 25.
        std::snprintf(name, sizeof name, "frame-%06llu.png", static_cast<unsigned long long>(st.frames));
        std::string path = (std::filesystem::path(o.framesDir) / name).string();
        if (writePng(path, f.data, f.linesize, f.width, f.height))
            ++s->picturesSaved;
        else
            s->writeFailed = true;
    }
}

// Each decoding stage reports a frame it could not decode in a log line of
// its own: the picture stage and the sound stage in their own words.
struct DecodeErrorReport {
    const char *prefix;
    int type;  // 1 video, 0 audio
};
constexpr DecodeErrorReport kDecodeErrorReports[] = {
    {"Error while decoding frame", 1},
    {"Decode error: ", 0},
};

// Counts a line by how it begins. A line that matches no prefix is ignored without taking the
// lock.
void onLog(const char *text, Session *s) {
    for (const DecodeErrorReport &report : kDecodeErrorReports) {
        if (std::strncmp(text, report.prefix, std::strlen(report.prefix)) != 0) continue;
        std::lock_guard<std::mutex> g(s->m);
        ++s->decodeErrors[report.type];
        return;
    }
}

// ---- the player interface's callbacks ----

void playerState(QN_PLAYER_STREAM_STATE state, const qn_player_result_status_t *status, void *u) {
    // u is the Session from the player's configuration. A null message becomes an empty string,
    // because std::string cannot be built from null.
    onState(state, status->code, status->message != nullptr ? status->message : "",
            static_cast<Session *>(u));
}

void playerFrame(const qn_player_frame_t *f, const qn_player_cache_boundaries_t *, void *u) {
    // Without stream info the frame's type is unknown, and it cannot be put in a tally.
    if (f->stream_info == nullptr) return;
    FrameView v;
    v.type = f->stream_info->type;
    v.codec = f->stream_info->codec;
    v.tsUs = static_cast<int64_t>(f->ts->tv_sec) * 1000000 + f->ts->tv_usec;
    // RGBA is packed, so the first plane holds the whole picture. For sound, onFrame takes the
    // first line size as the byte count.
    v.data = f->data[0];
    v.linesize = f->linesize[0];
    v.width = f->width;
    v.height = f->height;
    v.sampleRate = f->stream_info->sample_rate;
    v.channels = f->stream_info->channels;
    v.bitsPerSample = f->stream_info->bits_per_sample;
    onFrame(v, static_cast<Session *>(u));
}

void playerLog(const char *text, void *u) {
    onLog(text, static_cast<Session *>(u));
}

// "report video codec=H264 jitter_us=N rate_kBps=N good=yes"; the rate is
// given in the first report only.
std::string reportLine(int mediaType, const std::string &codec, uint32_t jitterUs, uint32_t rateKBps,
                       bool good) {
    char line[256];
    std::snprintf(line, sizeof line, "report %s codec=%s jitter_us=%u rate_kBps=%u good=%s",
                  mediaType == 1 ? "video" : "audio", codec.c_str(), jitterUs, rateKBps, good ? "yes" : "no");
    return line;
}

// ---- the producer facade's handler (--stats) ----

// Receives what the player interface would pass on, and the reports it
// does not. Callbacks come from the session, playout and calling threads;
// the session's mutex serialises them.
class StatsHandler : public corvane::media::MediaStreamHandler {
  public:
    explicit StatsHandler(Session *s) : s_(s) {}

    void newFrame(const corvane::media::Frame &f, const corvane::media::CacheBoundaries &) override {
        if (f.streamInfo == nullptr) return;
        FrameView v;
        v.type = f.streamInfo->mediaType;
        v.codec = f.streamInfo->codecName.c_str();
        v.tsUs = static_cast<int64_t>(f.time.tv_sec) * 1000000 + f.time.tv_usec;
        v.data = f.data[0];
        v.linesize = f.linesize[0];
        v.width = f.width;
        v.height = f.height;
        v.sampleRate = f.streamInfo->sampleRate;
        v.channels = f.streamInfo->channels;
        v.bitsPerSample = f.streamInfo->bitsPerSample;
        onFrame(v, s_);
    }
    void bufferChanged(const corvane::media::CacheBoundaries &) override {}
    void stateChanged(corvane::media::STREAM_STATE state,
                      const corvane::media::ResultStatus &status) override {
        onState(state, status.code, status.message, s_);
    }
    void newStream(const corvane::media::StreamInfo &) override {}
    void removeStream(const corvane::media::StreamInfo &) override {}
    void newReport(const corvane::media::Report &r) override {
        // A report without stream info is printed as video with an empty codec name.
        std::string codec = r.streamInfo != nullptr ? r.streamInfo->codecName : "";
        int type = r.streamInfo != nullptr ? r.streamInfo->mediaType : 1;
        std::lock_guard<std::mutex> g(s_->m);
        *s_->out << reportLine(type, codec, r.jitterUs, r.rateKBps, r.good) << std::endl;
        ++s_->reports;
    }
    // The handler offers no image memory, so the two lock calls have nothing to guard.
    uint8_t *createImageBuffer(int, int, float) override { return nullptr; }
    void lockImageBuffer() override {}
    void unlockImageBuffer() override {}
    void log(const char *text) override { onLog(text, s_); }

  private:
    Session *s_;
};

// Intervals longer than twice the typical one count as gaps.
uint64_t countGaps(std::vector<int64_t> intervals) {
    // A single interval has no other to be measured against.
    if (intervals.size() < 2) return 0;
    std::vector<int64_t> sorted = intervals;
    // Only the middle element has to be in place, so a partial sort of a copy is enough. For 40,
    // 40, 120 and 40 ms the element at index 2 is 40; 120 is above 80 and counts, while exactly 80
    // would not.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    int64_t median = sorted[sorted.size() / 2];
    // A median of zero or less gives no usable scale, and then no gap is counted.
    uint64_t gaps = 0;
    for (int64_t i : intervals)
        if (median > 0 && i > 2 * median) ++gaps;
    return gaps;
}

// The player takes this number as it is; playThroughProducer passes 64 << 20 = 67108864.
constexpr unsigned kCacheSizeMb = 64;

// Waits for the stream to open, asks it to play, and plays until the time is
// up or the stream ends; `play` and `setSpeed` reach the stream.
void playFor(const PlayOptions &o, Session &session, const std::function<void()> &play,
             const std::function<void(float)> &setSpeed) {
    std::unique_lock<std::mutex> lk(session.m);
    // Opening is bounded by the RTSP library's own time limits.
    session.cv.wait_for(lk, std::chrono::seconds(60), [&] { return session.opened || session.stopped; });
    // After a timeout or a stop during opening nothing is played. The caller still shuts down, and
    // runPlay reports the outcome.
    if (!session.opened || session.stopped) return;
    // The callbacks lock this non-recursive mutex, so calling play() with it held would block for
    // good if a callback came from inside the call.
    lk.unlock();
    play();
    if (o.speed != 1.0f) setSpeed(o.speed);
    lk.lock();
    // Counted from the request to play, so slow opening does not shorten the run. The steady clock
    // is not moved by changes to the system time.
    auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6));
    // The condition is tested before sleeping, so a stop that came while the lock was released
    // returns at once.
    session.cv.wait_until(lk, until, [&] { return session.stopped || session.ended; });
}

// The application's path: the player interface.
int playThroughPlayer(const PlayOptions &o, Session &session, std::ostream &err) {
    // The last field is the pointer the callbacks get back as u.
    qn_player_config_t cfg{o.tcp ? QN_PLAYER_TRANSPORT_TCP : QN_PLAYER_TRANSPORT_UDP,
                           kDecodeSoftware,
                           kPixelFormatRgba,
                           kCacheSizeMb,
                           o.jitterMs,
                           &session};
    qn_player_context_t *player = qn_player_create(&cfg);
    if (player == nullptr) {
        err << "corvane: out of memory\n";
        return 5;
    }
    qn_player_callbacks_t cb{};
    cb.state_changed = playerState;
    cb.new_frame = playerFrame;
    cb.msg_log = playerLog;
    qn_player_set_callbacks(player, &cb);
    qn_player_set_transport_fallback(player, o.fallback ? 1 : 0);
    // The callbacks are registered before opening, so the state changes that playFor waits for
    // reach the session from the start.
    if (qn_player_open(player, o.url.c_str()) != 1) {
        qn_player_destroy(player);
        err << "corvane: cannot start the player\n";
        return 5;
    }
    playFor(
        o, session, [&] { qn_player_play(player); },
        [&](float speed) { qn_player_set_playback_speed(player, speed); });
    qn_player_destroy(player);  // no callback after this returns
    return 0;
}

// The same through the producer facade, as the player interface drives it,
// with a handler that also hears the reception reports.
void playThroughProducer(const PlayOptions &o, Session &session) {
    // Declared before the producer and so destroyed after it, since the producer calls back into
    // the handler.
    StatsHandler handler(&session);
    auto producer = std::make_unique<corvane::media::MediaStreamProducer>(&handler, o.url, kCacheSizeMb << 20,
                                                                          0, o.tcp, o.jitterMs);
    producer->setTransportFallback(o.fallback);
    producer->enableDecoding(kDecodeSoftware, corvane::media::PIXEL_FORMAT_RGBA);
    // The RTSP producer's open() is the session's event loop and play() is
    // asked from here; the others open at once and play() holds their
    // thread for the stream's life.
    const bool rtsp = producer->kind() == corvane::media::ProducerKind::Rtsp;
    std::thread sessionThread([&] {
        producer->open();
        if (!rtsp) producer->play();
    });
    playFor(
        o, session,
        [&] {
            // For the other kinds the session thread asks for play() itself, so nothing is done
            // here.
            if (rtsp) producer->play();
        },
        [&](float speed) { producer->setSpeed(speed); });
    // Must come before the join: the session thread is inside open() or play() for as long as the
    // stream lives.
    producer->teardown();
    sessionThread.join();
    producer.reset();  // stops the playout threads: no callback after this
}

}  // namespace

int runPlay(const PlayOptions &o, std::ostream &out, std::ostream &err) {
    auto session = std::make_unique<Session>();
    session->options = &o;
    session->out = &out;
    // Outputs are prepared before anything connects, so an unusable path returns 6 without
    // reaching the server.
    if (!o.framesDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.framesDir, ec);
        if (ec) {
            err << "corvane: cannot create " << o.framesDir << ": " << ec.message() << "\n";
            return 6;
        }
    }
    if (!o.wavPath.empty() && !session->wav.open(o.wavPath)) {
        err << "corvane: cannot write " << o.wavPath << "\n";
        return 6;
    }

    if (o.stats) {
        playThroughProducer(o, *session);
    } else if (int rc = playThroughPlayer(o, *session, err)) {
        // Only a player that could not be created or opened gets here, so there is nothing to sum
        // up.
        return rc;
    }
    std::unique_lock<std::mutex> lk(session->m);

    bool anyVideo = session->streams.count(1) != 0 && session->streams[1].frames > 0;
    // The map is ordered by type, so audio (0) is printed before video (1).
    for (auto &[type, st] : session->streams) {
        double span = static_cast<double>(st.lastUs - st.firstUs) / 1e6;
        // n frames enclose n - 1 intervals: 251 frames over 10 s give 250 / 10 = 25.00. A single
        // frame has no span and gives 0.
        double fps = span > 0 ? static_cast<double>(st.frames - 1) / span : 0.0;
        char line[512];
        std::snprintf(
            line, sizeof line,
            "stream %s codec=%s frames=%llu fps=%.2f gaps=%llu decode_errors=%llu first=%s last=%s "
            "%s=%.1f",
            type == 1 ? "video" : "audio", st.codec.c_str(), static_cast<unsigned long long>(st.frames), fps,
            static_cast<unsigned long long>(countGaps(st.intervalsUs)),
            static_cast<unsigned long long>(session->decodeErrors[type]), timeText(st.firstUs).c_str(),
            timeText(st.lastUs).c_str(), o.recorded ? "avg_lag_ms" : "avg_delay_ms",
            st.frames > 0 ? (o.recorded ? st.lagSumMs : st.delaySumMs) / static_cast<double>(st.frames)
                          : 0.0);
        out << line << "\n";
    }
    if (!o.framesDir.empty()) out << "pictures_saved " << session->picturesSaved << "\n";
    if (!o.wavPath.empty()) out << "audio_bytes " << session->wav.bytes() << "\n";
    if (o.stats) out << "reports " << session->reports << "\n";
    // Closed before the exit status is chosen, because rewriting the header can still fail.
    bool wavOk = session->wav.close();

    if (session->writeFailed || !wavOk) {
        err << "corvane: could not write every output file\n";
        return 6;
    }
    // Sound alone counts as played; only a run without a single frame fails.
    if (!anyVideo && session->streams.empty()) {
        if (session->stopped) {
            err << "corvane: play failed: "
                << (session->lastMessage.empty() ? std::string("the stream stopped") : session->lastMessage)
                << "\n";
            // The status hangs on the wording of the stop message: "connect" in lower case gives
            // 4, anything else 5. Rewording those messages can change it.
            return session->lastMessage.find("connect") != std::string::npos ? 4 : 5;
        }
        err << "corvane: play failed: nothing was received\n";
        return 5;
    }
    return 0;
}

}  // namespace corvane::cli
