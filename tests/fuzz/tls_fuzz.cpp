// Bytes arriving on the TLS port, fed to a TElHTTPSServer with UseTLS in
// pieces as the connection thread reads them. The first input byte chooses
// how: with its top bit clear the rest is the raw stream of records (a client
// hello, alerts, garbage, records cut anywhere); with it set an in-process
// client completes a real handshake first and then sends the rest as
// application data, so that the plaintext path runs under TLS: requests,
// answers written through the session, the close_notify of a connection
// that is not kept alive. The client must read every record the server
// sends without a TLS error. The server's identity is a P-256 key and
// certificate made when the run starts.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/handles.h"
#include "harness.h"
#include "toolkit/certificate.h"

namespace {

SignCore::TElMemoryCertStorage* g_storage = nullptr;
SSL_CTX* g_client_context = nullptr;

// A self-signed certificate for 127.0.0.1 with a new key, loaded the way the
// service loads server.crt and server.key: from PEM files.
void make_server_identity() {
    sealdesk::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    fuzz::expect(key != nullptr, "a key is made");
    sealdesk::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    fuzz::expect(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "the certificate is signed");

    std::string folder_template = (std::filesystem::temp_directory_path() / "sealdesk-tls-fuzz-XXXXXX").string();
    fuzz::expect(mkdtemp(folder_template.data()) != nullptr, "a work folder is made");
    const std::filesystem::path folder = folder_template;
    const std::string crt_path = (folder / "server.crt").string();
    const std::string key_path = (folder / "server.key").string();
    {
        sealdesk::BioPtr out(BIO_new_file(crt_path.c_str(), "w"));
        fuzz::expect(out && PEM_write_bio_X509(out.get(), cert.get()) == 1, "the certificate is written");
    }
    {
        sealdesk::BioPtr out(BIO_new_file(key_path.c_str(), "w"));
        fuzz::expect(out && PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
                     "the key is written");
    }
    SignCore::TElX509Certificate certificate;
    const int loaded = certificate.LoadFromFileAuto(crt_path, "");
    const int key_loaded = certificate.LoadKeyFromFileAuto(key_path, "");
    std::filesystem::remove_all(folder);
    fuzz::expect(loaded == SignCore::kCertLoadOk && key_loaded == SignCore::kCertLoadOk, "the identity loads");
    g_storage = new SignCore::TElMemoryCertStorage;
    g_storage->Add(certificate, true);
}

// Moves what one side's session wrote into `out` (a memory BIO) to `into`.
void drain(BIO* out, std::string& into) {
    char chunk[16384];
    int n = 0;
    while ((n = BIO_read(out, chunk, sizeof chunk)) > 0) into.append(chunk, static_cast<std::size_t>(n));
}

// The in-process client of the handshake mode: a session on memory BIOs that
// trades bytes with the server through the harness.
class Client {
public:
    explicit Client(fuzz::ServiceLikeConnection& connection) : connection_(connection) {
        ssl_.reset(SSL_new(g_client_context));
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_.get(), in_, out_);  // the session owns both
        SSL_set_connect_state(ssl_.get());
        connection.server().OnReceive = [this](std::uint8_t* buffer, std::size_t max) {
            const std::size_t n = std::min(max, to_server_.size());
            std::memcpy(buffer, to_server_.data(), n);
            to_server_.erase(0, n);
            return n;
        };
    }

    bool Handshake() {
        for (int round = 0; round < 8; ++round) {
            ERR_clear_error();
            const int result = SSL_do_handshake(ssl_.get());
            // Before the exchange: writing the answer into the BIO clears
            // the state this reads.
            const int error = SSL_get_error(ssl_.get(), result);
            Exchange();
            if (result == 1) return true;
            if (error != SSL_ERROR_WANT_READ) return false;
        }
        return false;
    }

    // Sends application bytes; false once the server is gone.
    bool Send(const std::uint8_t* data, std::size_t size) {
        ERR_clear_error();
        if (SSL_write(ssl_.get(), data, static_cast<int>(size)) <= 0) return false;
        return Exchange();
    }

    // The client's close_notify, then the end of the stream.
    void Finish() {
        ERR_clear_error();
        if (SSL_shutdown(ssl_.get()) >= 0) Exchange();
        ERR_clear_error();
    }

private:
    // Hands what the client wrote to the server, one read at a time, and what
    // the server answered back to the client, which must read it cleanly.
    bool Exchange() {
        drain(out_, to_server_);
        bool alive = true;
        while (alive && !to_server_.empty()) alive = connection_.Read();
        const std::string& sent = connection_.sent();
        if (sent.size() > forwarded_) {
            BIO_write(in_, sent.data() + forwarded_, static_cast<int>(sent.size() - forwarded_));
            forwarded_ = sent.size();
        }
        if (SSL_is_init_finished(ssl_.get())) {
            char plain[16384];
            for (;;) {
                ERR_clear_error();
                const int n = SSL_read(ssl_.get(), plain, sizeof plain);
                if (n > 0) continue;
                const int error = SSL_get_error(ssl_.get(), n);
                fuzz::expect(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_ZERO_RETURN,
                             "the client reads the server's records without a TLS error");
                break;
            }
        }
        return alive;
    }

    fuzz::ServiceLikeConnection& connection_;
    sealdesk::SslPtr ssl_;
    BIO* in_ = nullptr;   // server -> client, owned by ssl_
    BIO* out_ = nullptr;  // client -> server, owned by ssl_
    std::string to_server_;
    std::size_t forwarded_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_server_identity();
    g_client_context = SSL_CTX_new(TLS_client_method());
    fuzz::expect(g_client_context != nullptr, "a client context is made");
    SSL_CTX_set_verify(g_client_context, SSL_VERIFY_NONE, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool handshake = size > 0 && (data[0] & 0x80) != 0;
    fuzz::Pieces input(data, size, 0x7F);
    fuzz::ServiceLikeConnection connection(g_storage);
    if (!handshake) {
        connection.server().OnReceive = [&input](std::uint8_t* buffer, std::size_t max) {
            return input.next(buffer, max);
        };
        connection.server().Open();
        while (connection.Read()) {
        }
        connection.End();
        return 0;
    }
    Client client(connection);
    connection.server().Open();
    fuzz::expect(client.Handshake(), "a real client completes the handshake");
    std::uint8_t piece[16384];
    while (!input.empty()) {
        const std::size_t n = input.next(piece, sizeof piece);
        if (!client.Send(piece, n)) break;
    }
    if (connection.server().Active()) client.Finish();
    // The end of the stream, as a client that hangs up.
    while (connection.Read()) {
    }
    connection.End();
    return 0;
}
