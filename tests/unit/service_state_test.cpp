// The service state: what a service start, a new session and the result
// convention change, and what they leave.
#include "state/service_state.h"

#include <gtest/gtest.h>

#include "state/last_error.h"
#include "state/session.h"
#include "toolkit/certificate.h"

using namespace sealdesk;

namespace {

// Fills every part of the state with something.
void fill_everything() {
    new_session();
    last_error_set(u"100103");
    set_ocsp_enabled(true);
    set_verification_time({2024, 2, 29, 23, 59, 59});
    set_form_decoding(true);
    service_state().write([](ServiceStateData& data) {
        data.texts.serial = u"01";
        data.selection.toolkit_certificate = std::make_shared<SignCore::TElX509Certificate>();
        data.remembered_file_name = u"/tmp/report.pdf";
        data.upload = {"http://127.0.0.1/up", 1000};
    });
}

ServiceStateData snapshot() {
    return service_state().read([](const ServiceStateData& data) { return data; });
}

TEST(ServiceState, FreshProcessHoldsNothing) {
    fill_everything();
    service_state().reset();
    const ServiceStateData data = snapshot();
    EXPECT_TRUE(data.session.token.empty());
    EXPECT_EQ(data.session.expiry, 0);
    EXPECT_TRUE(data.last_error.empty());
    EXPECT_FALSE(data.ocsp);
    EXPECT_FALSE(data.verification_time);
    EXPECT_FALSE(data.form_decoding);
    EXPECT_TRUE(data.remembered_file_name.empty());
    EXPECT_TRUE(data.upload.url.empty());
    EXPECT_EQ(data.upload.size_limit, 0);
    EXPECT_FALSE(data.selection.certificate);
    // Toolkit signers find an (empty) toolkit certificate until a session.
    EXPECT_TRUE(data.selection.toolkit_certificate);
}

TEST(ServiceState, ServiceStartKeepsWhatLivesForTheProcess) {
    fill_everything();
    service_state().reset_for_service_start();
    const ServiceStateData data = snapshot();
    EXPECT_TRUE(data.last_error.empty());
    EXPECT_EQ(data.session.expiry, 0);
    EXPECT_FALSE(check_session(""));
    EXPECT_FALSE(data.ocsp);
    EXPECT_FALSE(data.verification_time);
    EXPECT_TRUE(data.texts.serial.empty());
    EXPECT_TRUE(data.selection.toolkit_certificate);
    EXPECT_TRUE(data.form_decoding);
    EXPECT_EQ(data.remembered_file_name, u"/tmp/report.pdf");
    EXPECT_EQ(data.upload.url, "http://127.0.0.1/up");
}

TEST(ServiceState, NewSessionResetsSelectionSwitchesAndUploadButNotTheLastError) {
    fill_everything();
    const std::u16string token = snapshot().session.token;
    service_state().reset_for_new_session();
    const ServiceStateData data = snapshot();
    EXPECT_EQ(data.session.token, token);
    EXPECT_EQ(data.last_error, u"100103");
    EXPECT_FALSE(data.selection.toolkit_certificate);
    EXPECT_TRUE(data.texts.serial.empty());
    EXPECT_FALSE(data.ocsp);
    EXPECT_FALSE(data.verification_time);
    EXPECT_TRUE(data.upload.url.empty());
    EXPECT_EQ(data.upload.size_limit, 0);
    EXPECT_EQ(data.remembered_file_name, u"/tmp/report.pdf");
}

TEST(ServiceState, FailWithWritesTheCodeAndEmptiesTheResult) {
    std::string result = "partial";
    EXPECT_EQ(fail_with(result, codes::verify_message::kSignatureInvalid), 100302);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(last_error_get(), u"100302");
}

}  // namespace
