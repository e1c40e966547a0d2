/*
 * Sets up the certificates for the TLS listener: a private certificate authority kept in the state
 * directory and a server certificate signed by it. The authority is loaded again when both its key
 * and its certificate can be read, so clients that were given ca.pem can go on using it across
 * restarts. The server key and certificate are made anew on each call. Certificates are built in a
 * fixed order, with fields and extensions first and the signature last, because the signature
 * covers everything before it. Failures surface as exceptions.
 */
#include "Tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

namespace corvane::sim {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose, which
// does not accept null.
struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Takes the oldest entry from OpenSSL's error queue as the reason. When the queue is empty the
// code is 0 and the message ends after `what`.
[[noreturn]] void fail(const std::string &what) {
    unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    throw std::runtime_error("TLS set-up: " + what + (code != 0 ? std::string(": ") + text : std::string()));
}

PkeyPtr newKey() {
    // P-256 keys are generated in microseconds, which keeps the start fast.
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation");
    return key;
}

// The context gives OpenSSL both certificates because some values are computed from them: "hash"
// needs the public key already set in cert, and "keyid:always" copies the key identifier from
// issuer. For a self-signed certificate both are the same object.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail(std::string("extension ") + value);
    // X509_add_ext stores its own copy, so ext still has to be freed here. Position -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unfinished certificate: the caller still has to set the issuer, add the extensions
// and sign, in that order.
X509Ptr newCertificate(EVP_PKEY *key, const std::string &commonName, long validDays) {
    X509Ptr cert(X509_new());
    if (!cert) fail("certificate allocation");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("serial number");
    // Clearing the top bit turns a first byte of 0xE3 into 0x63, for example; the other 127 bits
    // stay random.
    serial[0] &= 0x7f;  // serial numbers must be positive
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting a day in the past lets clients whose clock runs somewhat behind accept a new
    // certificate. The offsets count seconds from now, so 825 days of validity span 826 in total.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * 24L * 3600);
    X509_set_pubkey(cert.get(), key);
    // This points into the certificate, so the entries added below land there directly and the
    // name must not be freed.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Corvane simulator"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0);
    return cert;
}

// The writer must return 1 for success, as the PEM_write functions do. Mode "wx" refuses an
// existing file, hence the removal first, which does nothing if there is none. Each write thus
// makes a new file instead of refilling one with its old permissions.
void writeFile(const std::string &path, const std::function<int(FILE *)> &writer, mode_t mode) {
    std::filesystem::remove(path);
    FilePtr file(std::fopen(path.c_str(), "wx"));
    if (!file) throw std::runtime_error("TLS set-up: cannot create " + path);
    ::chmod(path.c_str(), mode);
    if (writer(file.get()) != 1) fail("writing " + path);
}

// Null stands for both a missing file and one that does not parse; prepareTls reacts to either by
// making a new authority.
PkeyPtr readKey(const std::string &path) {
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file) return nullptr;
    return PkeyPtr(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
}

X509Ptr readCert(const std::string &path) {
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file) return nullptr;
    return X509Ptr(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
}

}  // namespace

TlsFiles prepareTls(const std::string &stateDir, const std::string &address, const std::string &certHost) {
    namespace fs = std::filesystem;
    fs::create_directories(stateDir);
    TlsFiles files;
    files.caCert = fs::absolute(fs::path(stateDir) / "ca.pem").string();
    const std::string caKeyPath = (fs::path(stateDir) / "ca-key.pem").string();
    files.serverCert = fs::absolute(fs::path(stateDir) / "server.pem").string();
    files.serverKey = fs::absolute(fs::path(stateDir) / "server-key.pem").string();

    PkeyPtr caKey = readKey(caKeyPath);
    X509Ptr caCert = caKey ? readCert(files.caCert) : nullptr;
    // Key and certificate are only useful as a pair, so losing either one replaces both. Clients
    // must then be given the new ca.pem.
    if (!caKey || !caCert) {
        caKey = newKey();
        caCert = newCertificate(caKey.get(), "Corvane simulator CA", 3650);
        // Issuer equal to subject, together with signing by its own key, makes this a self-signed
        // root.
        X509_set_issuer_name(caCert.get(), X509_get_subject_name(caCert.get()));
        addExtension(caCert.get(), caCert.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExtension(caCert.get(), caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificate's authority key identifier below is copied from this one.
        addExtension(caCert.get(), caCert.get(), NID_subject_key_identifier, "hash");
        if (X509_sign(caCert.get(), caKey.get(), EVP_sha256()) == 0) fail("CA signature");
        writeFile(
            caKeyPath,
            [&](FILE *f) {
                return PEM_write_PrivateKey(f, caKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
            },
            0600);
        writeFile(
            files.caCert, [&](FILE *f) { return PEM_write_X509(f, caCert.get()); }, 0644);
    }

    PkeyPtr key = newKey();
    const std::string cn = certHost.empty() ? address : certHost;
    X509Ptr cert = newCertificate(key.get(), cn, 825);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    std::string san;
    if (!certHost.empty()) {
        san = "DNS:" + certHost;
    } else {
        // With no host name the address must be a numeric IP, otherwise OpenSSL rejects the "IP:"
        // entry and addExtension throws. With a host name only that name is listed, so a client
        // that connects by address or as localhost fails its name check.
        san = "IP:" + address + ",DNS:localhost";
    }
    addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san.c_str());
    addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, not the server's own, which is what lets a client holding
    // only ca.pem verify it.
    if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) fail("server signature");
    writeFile(
        files.serverKey,
        [&](FILE *f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
        0600);
    writeFile(
        files.serverCert, [&](FILE *f) { return PEM_write_X509(f, cert.get()); }, 0644);
    return files;
}

}  // namespace corvane::sim
