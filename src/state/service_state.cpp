#include "state/service_state.h"

#include "toolkit/certificate.h"

namespace sealdesk {
namespace {

// The objects a reset drops: destroyed by the caller after the lock is gone,
// as closing a store or a certificate may talk to a token.
struct Dropped {
    std::shared_ptr<platform::CertificateStore> store;
    Selection selection;
};

Dropped release_locked(ServiceStateData& data) {
    Dropped dropped{std::move(data.store), std::move(data.selection)};
    data.store.reset();
    data.selection = {};
    data.texts = {};
    return dropped;
}

}  // namespace

ServiceState::ServiceState() = default;
ServiceState::~ServiceState() = default;

void ServiceState::reset() {
    ServiceStateData fresh;
    fresh.selection.toolkit_certificate = std::make_shared<SignCore::TElX509Certificate>();
    write([&](ServiceStateData& data) { std::swap(data, fresh); });
}

void ServiceState::reset_for_service_start() {
    auto toolkit = std::make_shared<SignCore::TElX509Certificate>();
    Dropped dropped = write([&](ServiceStateData& data) {
        data.last_error.clear();
        data.session = {};
        Dropped old = release_locked(data);
        data.selection.toolkit_certificate = std::move(toolkit);
        data.ocsp = false;
        data.verification_time.reset();
        return old;
    });
}

void ServiceState::reset_for_new_session() {
    Dropped dropped = write([](ServiceStateData& data) {
        Dropped old = release_locked(data);
        data.ocsp = false;
        data.verification_time.reset();
        data.upload = {};
        return old;
    });
}

ServiceState& service_state() {
    // Never destroyed: connection threads may still read it while the
    // process ends.
    static ServiceState* instance = [] {
        auto* state = new ServiceState;
        state->reset();
        return state;
    }();
    return *instance;
}

Selection current_selection() {
    return service_state().read([](const ServiceStateData& data) { return data.selection; });
}

CertificateTexts certificate_texts() {
    return service_state().read([](const ServiceStateData& data) { return data.texts; });
}

void clear_certificate_texts() {
    service_state().write([](ServiceStateData& data) { data.texts = {}; });
}

void release_selection() {
    Dropped dropped = service_state().write([](ServiceStateData& data) { return release_locked(data); });
}

bool ocsp_enabled() {
    return service_state().read([](const ServiceStateData& data) { return data.ocsp; });
}

void set_ocsp_enabled(bool on) {
    service_state().write([on](ServiceStateData& data) { data.ocsp = on; });
}

std::optional<platform::SystemTime> verification_time() {
    return service_state().read([](const ServiceStateData& data) { return data.verification_time; });
}

void set_verification_time(const platform::SystemTime& time) {
    service_state().write([&time](ServiceStateData& data) { data.verification_time = time; });
}

bool form_decoding() {
    return service_state().read([](const ServiceStateData& data) { return data.form_decoding; });
}

void set_form_decoding(bool on) {
    service_state().write([on](ServiceStateData& data) { data.form_decoding = on; });
}

}  // namespace sealdesk
