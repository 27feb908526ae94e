#include "revocation/ocsp.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/program_folder.h"
#include "revocation/name_lookup.h"
#include "state/last_error.h"
#include "state/service_state.h"
#include "state/session.h"
#include "text/text.h"

namespace sealdesk {
namespace {

// How long one connect, and one stalled read or write, may take.
constexpr int kWaitMilliseconds = 30'000;

X509Ptr parse_certificate(const Bytes& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// One entry of the CA information file as a certificate, or null.
X509Ptr ca_candidate(const std::map<std::string, std::string>& entries, const std::string& name) {
    auto it = entries.find(name);
    if (it == entries.end()) return nullptr;
    std::printf("Found %s %s\n", name.c_str(), it->second.c_str());
    std::fflush(stdout);
    try {
        return parse_certificate(base64_decode(it->second));
    } catch (const bad_base64&) {
        return nullptr;
    }
}

// The whole exchange with one responder, however it trickles: each single
// wait is bounded above, and this bounds their sum, so that a responder that
// sends a byte every few seconds cannot hold the request for ever.
constexpr auto kExchangeLimit = std::chrono::milliseconds(2 * kWaitMilliseconds);

// Waits until `fd` is ready for `events`, at most one single wait and never
// past `deadline`: 1 ready, 0 timed out, -1 failed.
int wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        const int timeout = static_cast<int>(std::min<long long>(left.count(), kWaitMilliseconds));
        int n = poll(&p, 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : n == 0 ? 0 : 1;
    }
}

// Asks the responder at `address` (numeric) for `request`, as the host
// `host` names, all by `deadline`; the response, or null. `unreachable`
// says that no connection came about, so that the host's next address may
// be tried.
OcspResponsePtr exchange_with(const std::string& address, const std::string& host, const std::string& port,
                              const std::string& path, OCSP_REQUEST* request,
                              std::chrono::steady_clock::time_point deadline, bool& unreachable) {
    unreachable = false;
    BioChainPtr connection(BIO_new_connect(address.c_str()));
    if (!connection) return nullptr;
    BIO* bio = connection.get();
    OCSP_RESPONSE* response = nullptr;
    HttpRequestCtxPtr exchange;
    do {
        BIO_set_conn_port(bio, port.c_str());
        BIO_set_nbio(bio, 1);
        int connected = BIO_do_connect(bio);
        if (connected <= 0 && !BIO_should_retry(bio)) {
            std::fprintf(stderr, "Error connecting BIO\n");
            unreachable = true;
            break;
        }
        int fd = -1;
        if (BIO_get_fd(bio, &fd) < 0 || fd < 0) {
            std::fprintf(stderr, "Can't get connection fd\n");
            break;
        }
        if (connected <= 0) {
            if (wait_for(fd, POLLOUT, deadline) != 1) {
                std::fprintf(stderr, "Timeout on connect\n");
                break;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                std::fprintf(stderr, "Error connecting BIO\n");
                unreachable = true;
                break;
            }
        }
        exchange.reset(OCSP_sendreq_new(bio, path.c_str(), nullptr, -1));
        if (!exchange || OSSL_HTTP_REQ_CTX_add1_header(exchange.get(), "Host", host.c_str()) != 1 ||
            OSSL_HTTP_REQ_CTX_set1_req(exchange.get(), "application/ocsp-request", ASN1_ITEM_rptr(OCSP_REQUEST),
                                       reinterpret_cast<const ASN1_VALUE*>(request)) != 1)
            break;
        for (;;) {
            int rv = OSSL_HTTP_REQ_CTX_nbio_d2i(exchange.get(), reinterpret_cast<ASN1_VALUE**>(&response),
                                                ASN1_ITEM_rptr(OCSP_RESPONSE));
            if (rv != -1) break;
            if (BIO_get_fd(bio, &fd) < 0 || fd < 0) {
                std::fprintf(stderr, "Can't get connection fd\n");
                break;
            }
            short events = BIO_should_read(bio)                                  ? POLLIN
                           : BIO_should_write(bio) || BIO_should_io_special(bio) ? POLLOUT
                                                                                 : 0;
            if (!events) {
                std::fprintf(stderr, "Unexpected retry condition\n");
                break;
            }
            int ready = wait_for(fd, events, deadline);
            if (ready == 0) {
                std::fprintf(stderr, "Timeout on request\n");
                break;
            }
            if (ready < 0) {
                std::fprintf(stderr, "Select error\n");
                break;
            }
        }
    } while (false);
    // The exchange goes before the connection it reads from.
    exchange.reset();
    connection.reset();
    ERR_clear_error();
    return OcspResponsePtr(response);
}

// Sends the request to one responder and returns its response, or null.
// Its host name is looked up here, within one single wait, and each of its
// addresses tried in turn until one takes the connection: the connect then
// needs no lookup of its own, which nothing could bound.
OcspResponsePtr query_responder(const std::string& host, const std::string& port, const std::string& path,
                                OCSP_REQUEST* request) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kExchangeLimit;
    const HostAddresses found =
        look_up_host(host, port, std::min(deadline, start + std::chrono::milliseconds(kWaitMilliseconds)));
    if (found.outcome == HostAddresses::kTimedOut) {
        std::fprintf(stderr, "Timeout on name lookup\n");
        return nullptr;
    }
    if (found.outcome != HostAddresses::kFound) {
        std::fprintf(stderr, "Error on name lookup\n");
        return nullptr;
    }
    for (const std::string& address : found.addresses) {
        bool unreachable = false;
        OcspResponsePtr response = exchange_with(address, host, port, path, request, deadline, unreachable);
        if (response || !unreachable) return response;
    }
    return nullptr;
}

// The response is signed by the issuer itself, or by a responder
// certificate that the issuer signed and marked for OCSP signing.
bool signed_for_issuer(OCSP_BASICRESP* basic, X509* issuer) {
    X509StackPtr candidates(sk_X509_new_null());
    sk_X509_push(candidates.get(), issuer);
    X509* signer = nullptr;
    bool ok = OCSP_resp_get0_signer(basic, &signer, candidates.get()) == 1 && signer;
    if (ok && X509_cmp(signer, issuer) != 0) {
        EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
        ok = issuer_key && X509_verify(signer, issuer_key) == 1 &&
             (X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN) != 0;
    }
    if (ok) {
        X509StackPtr trusted(sk_X509_new_null());
        sk_X509_push(trusted.get(), signer);
        X509StorePtr store(X509_STORE_new());
        // The signer was checked above; here only the signature is verified.
        const unsigned long flags = OCSP_TRUSTOTHER | OCSP_NOINTERN | OCSP_NOVERIFY;
        ok = OCSP_basic_verify(basic, trusted.get(), store.get(), flags) == 1;
    }
    ERR_clear_error();
    return ok;
}

}  // namespace

std::map<std::string, std::string> parse_ca_info(std::string_view text) {
    std::map<std::string, std::string> entries;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        entries[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
    return entries;
}

X509Ptr find_issuer(X509* certificate, const std::string& ca_info_path) {
    std::ifstream file(ca_info_path, std::ios::binary);
    if (!file) return nullptr;
    std::stringstream content;
    content << file.rdbuf();
    auto entries = parse_ca_info(content.str());
    if (entries.empty()) return nullptr;

    X509_NAME* issuer_name = X509_get_issuer_name(certificate);
    int index = X509_NAME_get_index_by_NID(issuer_name, NID_commonName, -1);
    if (index < 0) return nullptr;
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer_name, index));
    std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                     static_cast<std::size_t>(ASN1_STRING_length(cn)));
    if (!entries.count(name)) return nullptr;

    X509Ptr candidate = ca_candidate(entries, name);
    if (!candidate) return nullptr;
    EVP_PKEY* key = X509_get0_pubkey(candidate.get());
    if (key && X509_verify(certificate, key) == 1) return candidate;
    candidate.reset();
    ERR_clear_error();
    // A newer certificate of the same CA, taken as it is.
    return ca_candidate(entries, name + "_new");
}

int evaluate_ocsp_response(OCSP_RESPONSE* response, OCSP_CERTID* id, X509* issuer) {
    OcspBasicResponsePtr basic(OCSP_response_get1_basic(response));
    if (!basic) {
        ERR_clear_error();
        return kOcspNoAnswer;
    }
    int status = kOcspNoAnswer;
    if (signed_for_issuer(basic.get(), issuer)) {
        for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
            OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
            if (!single || !id || OCSP_id_cmp(OCSP_SINGLERESP_get0_id(single), id) != 0) continue;
            ASN1_GENERALIZEDTIME *this_update = nullptr, *next_update = nullptr;
            int reason = 0;
            int single_status = OCSP_single_get0_status(single, &reason, nullptr, &this_update, &next_update);
            // A stale or future answer says nothing about now (5 minutes of
            // clock difference allowed).
            if (!OCSP_check_validity(this_update, next_update, 300, -1)) continue;
            if (single_status == V_OCSP_CERTSTATUS_REVOKED)
                status = kOcspRevoked;
            else if (single_status == V_OCSP_CERTSTATUS_GOOD)
                status = kOcspGood;
        }
    }
    basic.reset();
    ERR_clear_error();
    return status;
}

int ocsp_status(X509* certificate, X509* issuer) {
    int status = kOcspNoAnswer;
    OcspRequestPtr request(OCSP_REQUEST_new());
    OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), certificate, issuer));
    OcspCertIdPtr request_id(id ? OCSP_CERTID_dup(id.get()) : nullptr);
    // The request takes the copy of the id over when it accepts it.
    if (request && request_id && OCSP_request_add0_id(request.get(), request_id.get()))
        request_id.release();
    else
        std::fprintf(stderr, "Error Creating OCSP request\n");
    OpenSslStringListPtr addresses(X509_get1_ocsp(certificate));
    for (int i = 0; request && status == kOcspNoAnswer && i < sk_OPENSSL_STRING_num(addresses.get()); ++i) {
        const char* url = sk_OPENSSL_STRING_value(addresses.get(), i);
        int tls = 0;
        char *host_text = nullptr, *port_text = nullptr, *path_text = nullptr;
        const bool parsed =
            OSSL_HTTP_parse_url(url, &tls, nullptr, &host_text, &port_text, nullptr, &path_text, nullptr, nullptr) == 1;
        OpenSslText host(host_text), port(port_text), path(path_text);
        if (parsed && !tls) {
            OcspResponsePtr response = query_responder(host.get(), port.get(), path.get(), request.get());
            if (!response) {
                std::fprintf(stderr, "Error querying OCSP responder\n");
            } else if (OCSP_response_status(response.get()) == OCSP_RESPONSE_STATUS_SUCCESSFUL) {
                status = evaluate_ocsp_response(response.get(), id.get(), issuer);
            }
        }
        ERR_clear_error();
    }
    return status;
}

bool ocsp_check(const platform::CertificateContext& certificate) {
    X509Ptr issuer = find_issuer(certificate.x509(), platform::config_file("CAInfo.cfg"));
    if (!issuer) return false;
    return ocsp_status(certificate.x509(), issuer.get()) == kOcspGood;
}

int config_ocsp(std::string& result, const std::string& is_ocsp, const std::string& session_id) {
    if (!check_session(session_id)) return fail_with(result, codes::settings::kBadSession);
    set_ocsp_enabled(c_atoi(is_ocsp) != 0);
    last_error_set(codes::kSuccess);
    result = utf8_response(codes::kSuccess);
    return 0;
}

}  // namespace sealdesk
