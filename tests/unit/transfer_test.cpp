// Unit tests of the upload pieces that need no server: names, target URLs,
// the identity of the user's files and the question before sending others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/current_request.h"
#include "platform/dialogs.h"
#include "platform/work_files.h"
#include "state/service_state.h"
#include "state/user_files.h"
#include "transfer/curl_upload.h"
#include "transfer/export_guard.h"
#include "transfer/upload_name.h"
#include "transfer/upload_source.h"

namespace sealdesk {
namespace {

namespace fs = std::filesystem;

TEST(UploadName, LastComponentFoldedToAscii) {
    struct Case {
        std::u16string path;
        std::string name;
    };
    const Case cases[] = {
        {u"/home/an/\u0110\u01A1n \u0111\u1EC1 ngh\u1ECB.PDF", "Don de nghi.PDF"},
        {u"C:\\docs\\a/b\\H\u00F3a \u0111\u01A1n.xml", "Hoa don.xml"},
        {u"plain.pdf", "plain.pdf"},
        {u"\u7533\u8BF7\u4E66", ""},  // nothing of it is ASCII or foldable
        {u"/tmp/\u7533\u8BF7\u4E66.pdf", ".pdf"},
        {u"/tmp/folder/", ""},
        {u"caf\u00E9 \u00FC.txt", "cafe .txt"},  // é is folded, ü is not and goes
    };
    for (const Case& c : cases) EXPECT_EQ(MakeUploadName(c.path), c.name);
}

TEST(UploadName, HeaderFormIsLowerCaseAndEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"Don de nghi.PDF", "don de nghi.pdf"},
        {"say \"hi\".txt", "say \\\"hi\\\".txt"},
        {"a\\b", "a\\\\b"},
        {"line\r\nX-Injected: 1.pdf", "linex-injected: 1.pdf"},
        {std::string("nul\0tab\t\x7f.pdf", 13), "nultab.pdf"},
        {"", ""},
    };
    for (const auto& [name, header] : cases) EXPECT_EQ(content_disposition_name(name), header) << name;
}

TEST(FtpTarget, JoinsWithOneSlashAndEncodesTheName) {
    EXPECT_EQ(ftp_target_url("ftp://h/in", "Don de nghi.PDF"), "ftp://h/in/Don%20de%20nghi.PDF");
    EXPECT_EQ(ftp_target_url("ftp://h/in/", "a.pdf"), "ftp://h/in/a.pdf");
    EXPECT_EQ(ftp_target_url("ftp://h", "#?%.pdf"), "ftp://h/%23%3F%25.pdf");
    EXPECT_EQ(ftp_target_url("ftp://h/", ""), "ftp://h/");
}

TEST(UploadTarget, HostOnlyForTheSchemesOfTheUpload) {
    const struct {
        const char* url;
        const char* schemes;
        const char* host;
    } cases[] = {
        {"https://tax.example:8443/up?x=1", "http,https", "tax.example"},
        {"http://127.0.0.1/", "http,https", "127.0.0.1"},
        {"portal.example/upload", "http,https", "portal.example"},  // guessed http, as libcurl does
        {"ftp://files.example/in", "ftp,ftps", "files.example"},
        {"ftp://files.example/in", "http,https", ""},
        {"file:///etc/passwd", "http,https", ""},
        {"", "http,https", ""},
        {"http://", "http,https", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(upload_target_host(c.url, c.schemes), c.host) << c.url;
}

// The person at the machine, answering the send question and noting it.
class SendAnswer final : public platform::Dialogs {
public:
    explicit SendAnswer(bool send) : send_(send) {}
    std::optional<std::size_t> choose_certificate(const std::vector<platform::CertificateChoice>&,
                                                  const platform::Requester&) override {
        return {};
    }
    std::optional<std::string> enter_pin(const platform::PinRequest&, const platform::Requester&) override {
        return {};
    }
    std::optional<std::u16string> open_file(const platform::FileRequest&) override { return {}; }
    std::optional<std::u16string> save_file(const platform::FileRequest&) override { return {}; }
    bool confirm_send(const platform::SendConfirmation& request) override {
        asked.push_back(request);
        return send_;
    }
    std::vector<platform::SendConfirmation> asked;

private:
    bool send_;
};

class ExportGuard : public ::testing::Test {
protected:
    void SetUp() override {
        service_state().reset();
        folder_ = fs::temp_directory_path() / ("sealdesk-guard-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        service_state().reset();
        platform::set_dialogs(nullptr);
        fs::remove_all(folder_);
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Whether the file at `path` would be sent, and what was asked.
    bool sent(const fs::path& path, SendAnswer*& dialogs, bool answer) {
        auto owned = std::make_unique<SendAnswer>(answer);
        dialogs = owned.get();
        platform::set_dialogs(std::move(owned));
        UploadSource source(path.string());
        EXPECT_TRUE(source.ok());
        return may_send(source, path.u16string(), "upload.example");
    }
    fs::path folder_;
};

TEST_F(ExportGuard, ChosenFilePassesByIdentityNotByName) {
    const fs::path chosen = write("chosen.pdf", "chosen");
    const fs::path other = write("other.pdf", "secret");
    remember_user_file(chosen.string());
    SendAnswer* dialogs = nullptr;

    EXPECT_TRUE(sent(chosen, dialogs, false));
    EXPECT_TRUE(dialogs->asked.empty());

    // A link to the chosen file leads to the same file.
    fs::create_symlink(chosen, folder_ / "link.pdf");
    EXPECT_TRUE(sent(folder_ / "link.pdf", dialogs, false));
    EXPECT_TRUE(dialogs->asked.empty());

    // The link swapped to point elsewhere after the choice is asked about.
    fs::remove(folder_ / "link.pdf");
    fs::create_symlink(other, folder_ / "link.pdf");
    EXPECT_FALSE(sent(folder_ / "link.pdf", dialogs, false));
    ASSERT_EQ(dialogs->asked.size(), 1u);

    // Another file renamed over the chosen path is another file.
    fs::rename(other, chosen);
    EXPECT_FALSE(sent(chosen, dialogs, false));
    EXPECT_EQ(dialogs->asked.size(), 1u);
}

TEST_F(ExportGuard, OtherFilesAskWhoWantsWhatAndWhere) {
    const fs::path file = write("report.pdf", std::string(1234, 'x'));
    SendAnswer* dialogs = nullptr;
    {
        RequestOriginScope origin("https://tax.example");
        EXPECT_TRUE(sent(file, dialogs, true));
    }
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].origin, "https://tax.example");
    EXPECT_EQ(dialogs->asked[0].path, file.u16string());
    EXPECT_EQ(dialogs->asked[0].size, 1234u);
    EXPECT_EQ(dialogs->asked[0].host, "upload.example");

    EXPECT_FALSE(sent(file, dialogs, false));
    EXPECT_EQ(dialogs->asked.at(0).origin, "");

    // Nobody to ask: refused.
    platform::set_dialogs(nullptr);
    UploadSource source(file.string());
    EXPECT_FALSE(may_send(source, file.u16string(), "upload.example"));
}

TEST_F(ExportGuard, OnlyRegularFilesAreSources) {
    EXPECT_FALSE(UploadSource(folder_.string()).ok());
    EXPECT_FALSE(UploadSource("/dev/zero").ok());
    EXPECT_FALSE(UploadSource((folder_ / "missing").string()).ok());
}

TEST_F(ExportGuard, CopyIsWholeAndPrivate) {
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    const fs::path file = write("big.bin", bytes);
    UploadSource source(file.string());
    std::string work_path;
    {
        platform::WorkFile copy(".bin");
        work_path = copy.path();
        ASSERT_TRUE(source.copy_to(copy));
        copy.close();
        std::ifstream in(work_path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
        EXPECT_EQ(fs::status(platform::work_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(work_path.substr(work_path.size() - 4), ".bin");
    }
    EXPECT_FALSE(fs::exists(work_path));
}

}  // namespace
}  // namespace sealdesk
