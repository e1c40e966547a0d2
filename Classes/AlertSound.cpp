/*
 * Plays one short sound at a time from three WAV clips, which are read into memory when shared()
 * first builds the object. play() opens the output on first need, puts the wanted clip in the
 * playing buffer and starts the device; the audio system then pulls bytes through render(), which
 * gets the object back from its `ref` pointer. The buffer and its read position are shared by the
 * two threads under the mutex. A single-shot timer stops the device after the sound's length.
 */
#include "Classes/AlertSound.h"

#include <QDebug>
#include <QFile>
#include <algorithm>
#include <cstring>

namespace platform = corvane::platform;

namespace {

uint32_t le32(const char *p) {
    return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
           uint32_t(uint8_t(p[3])) << 24;
}
uint16_t le16(const char *p) {
    return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8);
}

// The PCM of a RIFF/WAVE file with 16-bit integer samples; empty when the
// file is anything else.
bool readWave(const QString &path, platform::PcmFormat *format, QByteArray *pcm) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray all = file.readAll();
    if (all.size() < 12 || std::memcmp(all.constData(), "RIFF", 4) != 0 ||
        std::memcmp(all.constData() + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    qsizetype at = 12;
    while (at + 8 <= all.size()) {
        const char *chunk = all.constData() + at;
        const qsizetype size = le32(chunk + 4);
        // A chunk that claims more bytes than the file has left fails the whole file, so the reads
        // below stay inside `all`.
        if (size > all.size() - at - 8) return false;
        // With 16 payload bytes the last field read, the two bytes at chunk + 22, still lies
        // inside the chunk.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            if (le16(chunk + 8) != 1 || le16(chunk + 22) != 16) return false;  // PCM, 16 bits
            format->channels = le16(chunk + 10);
            format->sampleRate = le32(chunk + 12);
            format->bitsPerSample = 16;
            haveFormat = format->channels > 0 && format->sampleRate > 0;
        } else if (std::memcmp(chunk, "data", 4) == 0 && haveFormat) {
            *pcm = all.mid(at + 8, size);
            return true;
        }
        // Chunks are padded to an even length: a 5-byte payload advances `at` by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return false;
}

}  // namespace

AlertSound &AlertSound::shared() {
    // Never destroyed: the audio system may be shut down before static
    // destructors run.
    static AlertSound *sound = new AlertSound;
    return *sound;
}

AlertSound::AlertSound() {
    // The order must match enum Sound, whose values play() uses as indexes into clips_.
    const char *names[] = {":/sounds/alarm.wav", ":/sounds/failure.wav", ":/sounds/restored.wav"};
    for (int i = 0; i < 3; ++i) {
        if (!readWave(QString::fromLatin1(names[i]), &clips_[i].format, &clips_[i].pcm))
            qWarning() << "alert sound: cannot read" << names[i];
    }
    stopTimer_.setSingleShot(true);
    QObject::connect(&stopTimer_, &QTimer::timeout, [this] {
        if (output_) output_->stop();
    });
}

void AlertSound::render(uint8_t *buffer, std::size_t bytes, void *ref) {
    auto *self = static_cast<AlertSound *>(ref);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Cannot wrap below zero: position_ grows by at most `left` here, and play() resets it
    // together with the buffer.
    const std::size_t left = static_cast<std::size_t>(self->playing_.size()) - self->position_;
    const std::size_t n = std::min(left, bytes);
    std::memcpy(buffer, self->playing_.constData() + self->position_, n);
    // Zeros are silence in 16-bit PCM. With 100 bytes left and 512 wanted, 100 are copied and 412
    // cleared; later calls give silence until the timer stops the device.
    std::memset(buffer + n, 0, bytes - n);
    self->position_ += n;
}

bool AlertSound::openOutput() {
    if (output_) return true;
    if (outputFailed_) return false;
    platform::Status status;
    // Every bundled sound has the format of the first one. Without an
    // audio session the output says so.
    output_ = platform::AudioOutput::open(clips_[kAlarm].format, 0, &AlertSound::render, this, &status);
    if (!output_) {
        outputFailed_ = true;
        qWarning().noquote() << "alert sounds are off:" << QString::fromStdString(status.message);
        return false;
    }
    return true;
}

void AlertSound::play(Sound sound) {
    ++counts_[sound];
    const Clip &clip = clips_[sound];
    if (clip.pcm.isEmpty() || !openOutput()) return;
    if (clip.format.sampleRate != output_->format().sampleRate ||
        clip.format.channels != output_->format().channels)
        return;  // the generator writes one format; anything else is not played
    {
        std::lock_guard<std::mutex> lock(mutex_);
        playing_ = clip.pcm;
        position_ = 0;
    }
    output_->start();
    // Length in ms plus 300: 16000 bytes at 8000 Hz with 2-byte frames give 1000 + 300 = 1300.
    // Starting the timer again replaces the deadline of a sound that was cut off.
    const int ms =
        static_cast<int>(clip.pcm.size() * 1000 / (clip.format.sampleRate * clip.format.bytesPerFrame())) +
        300;
    stopTimer_.start(ms);
}
