// Unit tests of the request log's entries and file; the service tests see
// the same through real requests, as far as an HTTP parser lets bytes through.
#include "service/request_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <thread>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace sealdesk {
namespace {

// Bytes the HTTP parser refuses in a target still must not reach the file
// raw, should a target ever come another way: a line break would forge an
// entry, an escape sequence would steer the terminal showing the log.
TEST(RequestLog, FieldEscapesControls) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"/echo?value=1", "/echo?value=1"},
        {"", ""},
        {"a\nMethod: GET", "a\\x0AMethod: GET"},
        {"\r\t", "\\x0D\\x09"},
        {std::string("\0z", 2), "\\x00z"},
        {"\x1b[2J", "\\x1B[2J"},
        {"\x7f", "\\x7F"},
        {"\xc2\x85\xc2\x9f\xc2\xa0", "\\xC2\\x85\\xC2\\x9F\xc2\xa0"},  // NEL and U+009F; U+00A0 is text
        {"C:\\x41", "C:\\x5Cx41"},
        {"\xe1\xba\xbf\xe1\xba", "\xe1\xba\xbf\\xE1\\xBA"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(request_log_field(c.in), c.out) << c.in;
}

TEST(RequestLog, FieldIsCutAtFourKiB) {
    // Escapes count as the bytes they stand for: the cut is of the text.
    const std::string controls(5000, '\x01');
    std::string expected;
    for (std::size_t i = 0; i < kLoggedFieldBytes; ++i) expected += "\\x01";
    EXPECT_EQ(request_log_field(controls), expected + "...[cut, 5000 bytes in all]");
    // A method is cut like a target.
    EXPECT_EQ(request_log_entry(std::string(5000, 'M'), "/"),
              "===================OnRequest===================\nMethod: " + std::string(kLoggedFieldBytes, 'M') +
                  "...[cut, 5000 bytes in all] | URL: /\n\n");
}

class RequestLogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("sealdesk-request-log-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        path_ = (folder_ / "serverLog.txt").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path folder_;
    std::string path_;
};

TEST_F(RequestLogFileTest, MovesAsideAtTheCap) {
    std::ofstream(path_ + ".1") << "an earlier start";
    std::ofstream(path_) << "an earlier start";
    RequestLogFile log(path_, 10);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".1"));
    EXPECT_EQ(read(path_), "");

    log.Append("12345");
    log.Append("67890");  // exactly the cap: stays
    EXPECT_FALSE(std::filesystem::exists(path_ + ".1"));
    log.Append("a");
    EXPECT_EQ(read(path_ + ".1"), "1234567890");
    EXPECT_EQ(read(path_), "a");
    log.Append("longer than the cap");  // whole, in a file of its own
    EXPECT_EQ(read(path_ + ".1"), "a");
    EXPECT_EQ(read(path_), "longer than the cap");
    log.Append("b");
    EXPECT_EQ(read(path_ + ".1"), "longer than the cap");
    EXPECT_EQ(read(path_), "b");
}

// Every connection thread appends at once: no entry may be lost, cut or
// mixed with another, with the file moved aside many times along the way.
TEST_F(RequestLogFileTest, ManyThreadsAppendWholeEntries) {
    struct Case {
        std::uint64_t cap;
        bool all_kept;  // false: moves aside drop what PATH.1 held before
    };
    for (const Case c : {Case{1u << 30, true}, Case{4000, false}}) {
        constexpr int kThreads = 8;
        constexpr int kEach = 500;
        {
            RequestLogFile log(path_, c.cap);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&log, t] {
                    for (int i = 0; i < kEach; ++i)
                        log.Append("<" + std::to_string(t) + ":" + std::to_string(i) + std::string(40, '.') + ">\n");
                });
            for (std::thread& thread : threads) thread.join();
        }
        std::string text = read(path_);
        if (std::filesystem::exists(path_ + ".1")) text = read(path_ + ".1") + text;
        std::istringstream lines(text);
        std::set<std::string> seen;
        const std::regex whole("<[0-7]:[0-9]+\\.{40}>");
        for (std::string line; std::getline(lines, line);) {
            ASSERT_TRUE(std::regex_match(line, whole)) << line;
            EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
        }
        if (c.all_kept)
            EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
        else
            EXPECT_LE(std::filesystem::file_size(path_), c.cap + kThreads * 60u);
    }
}

TEST(RequestLog, CapFromTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        std::uint64_t cap;
    };
    const Case cases[] = {
        {nullptr, kRequestLogCapBytes}, {"4096", 4096},
        {"", kRequestLogCapBytes},      {"0", kRequestLogCapBytes},
        {"12k", kRequestLogCapBytes},   {"-5", kRequestLogCapBytes},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv("SEALDESK_LOG_CAP_BYTES", c.value, 1);
        else
            unsetenv("SEALDESK_LOG_CAP_BYTES");
        EXPECT_EQ(request_log_cap(), c.cap) << (c.value ? c.value : "(unset)");
    }
    unsetenv("SEALDESK_LOG_CAP_BYTES");
}

}  // namespace
}  // namespace sealdesk
