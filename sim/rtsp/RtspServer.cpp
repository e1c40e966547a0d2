// The public face of the RTSP side: start and stop of its thread.
#include "Connection.h"
#include "Session.h"
#include "Source.h"

namespace corvane::sim {

RtspServer::RtspServer(boost::asio::io_context &stateIo, ServerState &state, const std::string &address,
                       uint16_t port)
    : impl_(std::make_shared<Impl>(stateIo, state, address, port)) {}

RtspServer::~RtspServer() {
    stop();
}

uint16_t RtspServer::port() const {
    return impl_->acceptor_.local_endpoint().port();
}

void RtspServer::start() {
    if (impl_->thread_.joinable()) return;
    impl_->accept();
    impl_->checkTimeouts();
    impl_->thread_ = std::thread([impl = impl_] {
        // One failing handler must not take the streams of everyone else down.
        while (true) {
            try {
                impl->io_.run();
                return;
            } catch (const std::exception &error) {
                std::cerr << "corvane-sim: RTSP: " << error.what() << "\n";
            }
        }
    });
}

void RtspServer::stop() {
    if (!impl_->thread_.joinable()) return;
    asio::post(impl_->io_, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor_.close(ignored);
        impl->housekeeping_.cancel();
        auto connections = impl->connections_;
        for (const auto &connection : connections) connection->close();
        std::vector<std::string> ids;
        for (const auto &[id, session] : impl->sessions_) ids.push_back(id);
        for (const auto &id : ids) impl->destroySession(id, false);
        impl->liveSources_.clear();
        impl->io_.stop();
    });
    impl_->thread_.join();
    // Completions of the operations cancelled above still hold the server;
    // run them here so that they let go of it.
    impl_->io_.restart();
    impl_->io_.poll();
}

}  // namespace corvane::sim
