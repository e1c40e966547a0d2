// The simulator's own certificate authority. Clients trust the server
// through the CA file printed in the ready line, exactly as a deployment
// with a private CA would be configured.
#pragma once

#include <string>

namespace corvane::sim {

struct TlsFiles {
    std::string caCert;      // PEM of the CA certificate
    std::string serverCert;  // PEM chain: server certificate
    std::string serverKey;   // PEM of the server key (file mode 0600)
};

// Loads the CA from stateDir (ca.pem, ca-key.pem) or creates it when absent,
// then issues a fresh server certificate for `address` (IP SAN) and
// DNS:localhost, or only DNS:certHost when certHost is not empty. Throws
// std::runtime_error on failure.
TlsFiles prepareTls(const std::string &stateDir, const std::string &address, const std::string &certHost);

}  // namespace corvane::sim
