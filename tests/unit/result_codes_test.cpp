// The result codes: one named table in src/base/result_codes.h, the same
// table in the developer docs, and no operation writing a code by its digits.
#include "base/result_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::filesystem::path source_dir() {
    const char* dir = std::getenv("SEALDESK_SOURCE_DIR");
    return dir ? dir : ".";
}

std::string read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// group, code, name, meaning
using Row = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<Row> header_rows() {
    std::vector<Row> rows;
    std::istringstream lines(read(source_dir() / "src/base/result_codes.h"));
    const std::regex group(R"(^namespace (\w+) \{$)");
    const std::regex code(R"re(^inline constexpr ResultCode (k\w+) = u"(\d{6})";\s*// (.*)$)re");
    std::string line, current;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, group) && m[1] != "sealdesk" && m[1] != "codes")
            current = m[1];
        else if (std::regex_match(line, m, code))
            rows.emplace_back(current, m[2], m[1], m[3]);
        else if (line.starts_with("inline constexpr ResultCode k") &&
                 !line.starts_with("inline constexpr ResultCode kSuccess "))
            // A constant wrapped over two lines (a long meaning) would drop
            // out of both lists unseen.
            ADD_FAILURE() << "not one line with its meaning: " << line;
    }
    return rows;
}

std::vector<Row> documented_rows() {
    std::vector<Row> rows;
    std::istringstream lines(read(source_dir() / "docs/result-codes.md"));
    const std::regex group(R"(^## `codes::(\w+)`$)");
    const std::regex code(R"(^\| (\d{6}) \| `(k\w+)` \| (.*) \|$)");
    std::string line, current;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, group))
            current = m[1];
        else if (std::regex_match(line, m, code))
            rows.emplace_back(current, m[1], m[2], m[3]);
    }
    return rows;
}

}  // namespace

TEST(ResultCodes, DocumentedTableMatchesTheHeader) {
    const std::vector<Row> header = header_rows();
    const std::vector<Row> documented = documented_rows();
    // The header's own example, so that a change of its layout cannot make
    // both lists empty and this test pass.
    ASSERT_EQ(sealdesk::codes::certificate_info::kBadSession, u"100103");
    ASSERT_NE(std::find(header.begin(), header.end(),
                        Row{"certificate_info", "100103", "kBadSession", "session check failed"}),
              header.end());
    std::string expected;
    for (const auto& [group, code, name, meaning] : header)
        expected += group + ": | " + code + " | `" + name + "` | " + meaning + " |\n";
    EXPECT_EQ(documented, header) << "docs/result-codes.md should list, under ## `codes::GROUP`:\n" << expected;
}

TEST(ResultCodes, EachCodeIsNamedOncePerOperation) {
    std::set<std::pair<std::string, std::string>> codes, names;
    for (const auto& [group, code, name, meaning] : header_rows()) {
        EXPECT_TRUE(codes.emplace(group, code).second) << group << " names " << code << " twice";
        EXPECT_TRUE(names.emplace(group, name).second) << group << " has two " << name;
        EXPECT_FALSE(meaning.empty()) << group << "::" << name;
    }
}

TEST(ResultCodes, OperationsUseTheNamesNotTheDigits) {
    const std::regex digits(R"re(u"10[01]\d{3}")re");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source_dir() / "src")) {
        const auto& path = entry.path();
        if (!entry.is_regular_file() || path.filename() == "result_codes.h") continue;
        if (path.extension() != ".cpp" && path.extension() != ".h") continue;
        std::string text = read(path);
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, digits)) << path << " writes " << m.str() << " by its digits";
    }
}
