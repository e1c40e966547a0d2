// One RTSP connection: request parsing, answers and interleaved data.
#pragma once

#include "RtspServerImpl.h"
#include "Session.h"

namespace corvane::sim {

// Bytes go from read() into input, process() cuts out whole messages, the server answers, and
// respond() passes the text through queue() to write(). Each pending asynchronous call holds a
// shared_from_this() pointer, so the object must be owned by a shared_ptr before start() and lives
// until its last handler has run.
struct Impl::Connection : std::enable_shared_from_this<Impl::Connection> {
    Connection(Impl &server, tcp::socket socket)
        : server(server), socket(std::move(socket)), delay(server.io_) {}

    void start() { read(); }

    void read() {
        // One read is pending at a time: the handler starts the next one only after process() has
        // returned, so buffer is never overwritten while in use.
        socket.async_read_some(asio::buffer(buffer),
                               [self = shared_from_this()](const boost::system::error_code &ec, size_t got) {
                                   if (ec) {
                                       self->close();
                                       return;
                                   }
                                   self->input.append(self->buffer.data(), got);
                                   self->process();
                                   if (self->open) self->read();
                               });
    }

    void process() {
        // Consumes as many complete messages as input holds, because one read may bring several or
        // only part of one. An incomplete message stays in input until the next read calls this
        // again.
        while (open && !held) {
            if (input.empty()) return;
            if (input[0] == '$') {
                // Interleaved RTCP from the client: a sign of life.
                if (input.size() < 4) return;
                // The header is '$', a channel byte and a big-endian 16-bit length. Length bytes
                // 01 2C mean 300, so 304 bytes are removed below. The casts keep bytes above 0x7F
                // from turning negative.
                const size_t length = (static_cast<uint8_t>(input[2]) << 8) | static_cast<uint8_t>(input[3]);
                if (input.size() < 4 + length) return;
                const auto channel = static_cast<uint8_t>(input[1]);
                for (auto &[id, session] : server.sessions_) {
                    if (session->connection.lock().get() != this) continue;
                    for (auto &track : session->tracks) {
                        // A track owns two neighbouring channels, its own and the next one up. A
                        // track on channel 2 is kept alive by frames on 2 or 3. Sessions of other
                        // connections are skipped, as channel numbers repeat between connections.
                        if (track.tcp && (track.channel == channel || track.channel + 1 == channel))
                            session->lastActivity = Clock::now();
                    }
                }
                input.erase(0, 4 + length);
                continue;
            }
            if (input[0] == '\r' || input[0] == '\n') {
                input.erase(0, 1);
                continue;
            }
            const size_t end = input.find("\r\n\r\n");
            if (end == std::string::npos) {
                // Without this limit a client that never sends the blank line would make input
                // grow without end.
                if (input.size() > kMaxRequestBytes) answerAndClose(400);
                return;
            }
            if (end > kMaxRequestBytes) {
                answerAndClose(400);
                return;
            }
            Request request;
            std::optional<size_t> contentLength;
            if (!parseHead(input.substr(0, end), request, contentLength)) {
                answerAndClose(400);
                return;
            }
            // A huge Content-Length may wrap this sum, but the check that follows returns before
            // total is used.
            const size_t total = end + 4 + contentLength.value_or(0);
            if (contentLength.value_or(0) > kMaxRequestBytes) {
                answerAndClose(400);
                return;
            }
            // Nothing has been removed yet, so the head is parsed again when more of the body
            // arrives.
            if (input.size() < total) return;
            request.body = input.substr(end + 4, contentLength.value_or(0));
            // Removed before handling, so that a pipelined request already starts at input[0] on
            // the next turn of the loop.
            input.erase(0, total);
            Response response = server.handle(*this, request);
            server.refreshSnapshot();
            respond(request.header("cseq").value_or("0"), std::move(response));
        }
    }

    static bool parseHead(const std::string &head, Request &request, std::optional<size_t> &contentLength) {
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        // Splitting at the first and the last space keeps any spaces inside the URL. "OPTIONS *
        // RTSP/1.0" gives OPTIONS, * and RTSP/1.0. A line with a single space has b == a and
        // fails.
        const size_t a = first.find(' ');
        const size_t b = first.rfind(' ');
        if (a == std::string::npos || b == a) return false;
        request.method = first.substr(0, a);
        request.url = first.substr(a + 1, b - a - 1);
        const std::string version = first.substr(b + 1);
        if (request.method.empty() || request.url.empty() || version.rfind("RTSP/", 0) != 0) return false;
        // Another RTSP version is kept as a pseudo header for the handler. No real header can
        // clash with it, since names end at the first colon.
        if (version != "RTSP/1.0") request.headers.emplace_back(":version", version);
        size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            size_t next = head.find("\r\n", at);
            // The head was cut before the blank line, so its last line has no line break of its
            // own.
            if (next == std::string::npos) next = head.size();
            const std::string line = head.substr(at, next - at);
            at = next + 2;
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) return false;
            // Names are stored in lower case, which is why lookups ask for "cseq" and
            // "content-length".
            request.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        }
        if (auto length = request.header("content-length")) {
            auto value = parseNumber<size_t>(*length);
            if (!value) return false;
            contentLength = *value;
        }
        return true;
    }

    void respond(const std::string &cseq, Response response) {
        std::string text =
            "RTSP/1.0 " + std::to_string(response.status) + " " +
            (response.reason.empty() ? std::string(reasonOf(response.status)) : response.reason) + "\r\n";
        text += "CSeq: " + cseq + "\r\n";
        text += "Server: corvane-sim\r\n";
        for (const auto &[name, value] : response.headers) text += name + ": " + value + "\r\n";
        if (!response.body.empty()) {
            text += "Content-Type: " + response.contentType + "\r\n";
            text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        }
        text += "\r\n" + response.body;
        // The immediate and the delayed path share this closure, so the order is the same: the
        // reply is queued before afterSend can queue anything behind it. async_write never runs
        // its handler inside the call, so closeAfterWrite is set before the write handler tests
        // it.
        auto finish = [self = shared_from_this(), text = std::move(text), close = response.closeAfter,
                       after = std::move(response.afterSend)]() mutable {
            self->queue(std::move(text), false);
            if (after) after();
            if (close) self->closeAfterWrite = true;
        };
        if (server.answerDelayMs_ == 0) {
            finish();
            return;
        }
        // A delayed answer holds the requests behind it; media keeps flowing.
        held = true;
        delay.expires_after(std::chrono::milliseconds(server.answerDelayMs_));
        delay.async_wait([self = shared_from_this(),
                          finish = std::move(finish)](const boost::system::error_code &ec) mutable {
            // close() cancels the timer, which arrives here as an error. The open test covers a
            // timer that had already expired when close() ran.
            if (ec || !self->open) return;
            self->held = false;
            finish();
            self->process();
        });
    }

    void answerAndClose(unsigned status) {
        Response response;
        response.status = status;
        response.closeAfter = true;
        input.clear();
        respond("0", std::move(response));
        held = true;  // read nothing more
    }

    void queue(std::string bytes, bool droppable) {
        if (!open) return;
        // Media is dropped for a slow client while replies are kept. The test comes before the
        // addition, so the queue can pass the limit by one packet.
        if (droppable && queued > kMaxQueuedBytes) return;
        queued += bytes.size();
        // The pending write points into out.front(). push_back on a deque leaves existing elements
        // in place, so that buffer stays valid.
        out.push_back(std::move(bytes));
        if (!writing) write();
    }

    // The length goes high byte first: 1400 bytes are sent as 05 78. The field has 16 bits, so a
    // packet must stay below 65536 bytes.
    void sendInterleaved(uint8_t channel, const std::string &packet) {
        std::string frame;
        frame += '$';
        frame += static_cast<char>(channel);
        frame += static_cast<char>((packet.size() >> 8) & 0xFF);
        frame += static_cast<char>(packet.size() & 0xFF);
        queue(frame + packet, true);
    }

    // Only one write runs at a time, since overlapping async_write calls could mix their bytes.
    // The front string is removed only on completion, and the handler then starts the next one.
    void write() {
        writing = true;
        asio::async_write(socket, asio::buffer(out.front()),
                          [self = shared_from_this()](const boost::system::error_code &ec, size_t) {
                              self->writing = false;
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->queued -= self->out.front().size();
                              self->out.pop_front();
                              if (!self->out.empty()) {
                                  self->write();
                              } else if (self->closeAfterWrite) {
                                  self->close();
                              }
                          });
    }

    void close() {
        // The read and the write handler can both get here, so only the first call acts. Errors
        // from the socket are ignored because the peer may already be gone.
        if (!open) return;
        open = false;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        delay.cancel();
        server.connectionClosed(*this);
    }

    Impl &server;
    tcp::socket socket;
    asio::steady_timer delay;
    std::array<char, 8192> buffer{};
    std::string input;
    std::deque<std::string> out;
    // Bytes in out, including the string being written.
    size_t queued = 0;
    bool writing = false;
    bool open = true;
    // Stops parsing only; reads and writes go on.
    bool held = false;
    bool closeAfterWrite = false;
};

}  // namespace corvane::sim
