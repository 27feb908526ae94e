#include "documents/office/zip_package.h"

#include <openssl/evp.h>

#include <algorithm>

#include "documents/office/office_error.h"

namespace sealdesk::office {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::optional<ZipPackage> ZipPackage::open(const std::string& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), 0, &error);
    if (!archive) {
        if (error == ZIP_ER_OPEN || error == ZIP_ER_MEMORY) raise_failed("cannot open the work file");
        return std::nullopt;
    }
    return ZipPackage(ZipHandle(archive));
}

ZipPackage::ZipPackage(ZipHandle archive) : archive_(std::move(archive)) {
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) continue;
        std::string_view view(name);
        if (view.empty() || view.back() == '/') continue;
        names_.emplace_back(view);
        indexes_.push_back(i);
    }
}

zip_int64_t ZipPackage::index_of(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return indexes_[i];
    return -1;
}

bool ZipPackage::has(std::string_view name) const { return index_of(name) >= 0; }

std::optional<std::string> ZipPackage::find_ignoring_case(std::string_view name) const {
    for (const std::string& candidate : names_)
        if (equal_ignoring_case(candidate, name)) return candidate;
    return std::nullopt;
}

ZipFileHandle ZipPackage::open_part(std::string_view name, std::uint64_t limit, std::uint64_t& size) {
    const zip_int64_t index = index_of(name);
    if (index < 0) raise_failed("the package has no part " + std::string(name));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_SIZE))
        raise_failed("cannot read the part " + std::string(name));
    if (stat.size > limit || stat.size > kMaxInflatedTotal - inflated_)
        raise_failed("the part " + std::string(name) + " is too large");
    inflated_ += stat.size;
    size = stat.size;
    zip_file_t* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0);
    if (!file) raise_failed("cannot read the part " + std::string(name));
    return ZipFileHandle(file);
}

Bytes ZipPackage::read(std::string_view name) {
    for (auto at = pending_.rbegin(); at != pending_.rend(); ++at)
        if (at->first == name) return *at->second;
    std::uint64_t size = 0;
    ZipFileHandle file = open_part(name, kMaxPartInMemory, size);
    Bytes data(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < data.size()) {
        const zip_int64_t got = zip_fread(file.get(), data.data() + done, data.size() - done);
        if (got <= 0) raise_failed("the part " + std::string(name) + " is damaged");
        done += static_cast<std::size_t>(got);
    }
    // Reading to the end makes libzip check the CRC.
    std::uint8_t extra;
    if (zip_fread(file.get(), &extra, 1) != 0) raise_failed("the part " + std::string(name) + " is damaged");
    return data;
}

Bytes ZipPackage::sha256(std::string_view name) {
    std::uint64_t size = 0;
    ZipFileHandle file = open_part(name, kMaxInflatedTotal, size);
    EvpMdCtxHandle context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) raise_failed("no SHA-256");
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
        if (got < 0) raise_failed("the part " + std::string(name) + " is damaged");
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    if (total != size) raise_failed("the part " + std::string(name) + " is damaged");
    Bytes digest(32);
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return digest;
}

void ZipPackage::put(const std::string& name, Bytes data) {
    pending_.emplace_back(name, std::make_unique<Bytes>(std::move(data)));
    const Bytes& kept = *pending_.back().second;
    zip_source_t* source = zip_source_buffer(archive_.get(), kept.data(), kept.size(), 0);
    if (!source) raise_failed("cannot add the part " + name);
    const zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        raise_failed("cannot add the part " + name);
    }
    zip_set_file_compression(archive_.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    if (!has(name)) {
        names_.push_back(name);
        indexes_.push_back(index);
    }
}

void ZipPackage::commit() {
    if (zip_close(archive_.get()) != 0) raise_failed("cannot write the signed package");
    archive_.release();  // zip_close freed it
}

}  // namespace sealdesk::office
