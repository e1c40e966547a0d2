/*
 * Starts a simulator process and logs the process-wide media client in to it; url() then asks that
 * client for addresses. Failures throw std::runtime_error, so a constructed SimMedia is logged in.
 */
#include "sim_media.h"

#include <stdexcept>

#include "client/MediaClient.h"
#include "client/qn_client.h"

namespace corvane::test {

SimMedia::SimMedia() : sim_(std::make_unique<SimProcess>()) {
    media::ResultStatus status;
    // Set before the login, which goes to the simulator's HTTPS port.
    if (qn_client_set_ca_file(sim_->caFile().c_str()) != 0) throw std::runtime_error("CA file not accepted");
    media::MediaClient::instance()->login(&status, sim_->address(), sim_->httpsPort(), "admin", "admin", true,
                                          10);
    if (status.code != 0) throw std::runtime_error("login failed: " + status.message);
}

std::string SimMedia::url(const std::string &objid, long start, long end, const std::string &audio) {
    media::ResultStatus status;
    std::string url;
    media::MediaClient::instance()->getMediaURL(&status, &url, objid, audio, start, end, "", "");
    if (status.code != 0) throw std::runtime_error("no media URL for " + objid + ": " + status.message);
    return url;
}

}  // namespace corvane::test
