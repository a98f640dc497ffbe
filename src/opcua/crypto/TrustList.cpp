/*
 * Builds a set of accepted certificates from a folder or a list of files and answers whether a
 * given certificate is in it. Both loaders pass each path through addFile, which counts and logs a
 * failure and carries on, so one bad file does not stop the rest. Certificates are indexed by
 * SHA-1 thumbprint.
 */
#include "opcua/crypto/TrustList.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

namespace arvane::opcua::crypto {
namespace {

bool hasCertificateExtension(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values.
    // Lower-casing lets "SERVER.PEM" match too.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".der" || ext == ".cer" || ext == ".crt" || ext == ".pem";
}

}  // namespace

TrustList TrustList::loadFolder(const std::filesystem::path& folder) {
    TrustList list;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        spdlog::warn("[OpcUaTrustList] cannot read trust folder '{}': {} — it trusts nothing.",
                     printableText(folder.string()), ec.message());
        return list;
    }
    std::vector<std::filesystem::path> files;
    std::size_t seen = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The cap counts each directory entry, subfolders and other extensions included: 1030
        // entries add 6 to unreadable_.
        if (++seen > kMaxFolderEntries) {
            ++list.unreadable_;
            continue;
        }
        // A separate error code keeps a failed type query from touching the loop's own; that entry
        // is simply left out.
        std::error_code typeError;
        if (it->is_regular_file(typeError) && hasCertificateExtension(it->path())) files.push_back(it->path());
    }
    if (seen > kMaxFolderEntries)
        spdlog::warn("[OpcUaTrustList] trust folder '{}' holds more than {} entries; the rest are ignored.",
                     printableText(folder.string()), kMaxFolderEntries);
    // Directory order is unspecified, so sorting makes the load order and the log repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) list.addFile(file);
    return list;
}

TrustList TrustList::loadFiles(const std::vector<std::filesystem::path>& files) {
    TrustList list;
    for (const auto& file : files) list.addFile(file);
    return list;
}

void TrustList::addFile(const std::filesystem::path& file) {
    const auto certificate = Certificate::loadFile(file);
    if (!certificate) {
        ++unreadable_;
        spdlog::warn("[OpcUaTrustList] '{}' holds no readable certificate — skipped.", printableText(file.string()));
        return;
    }
    add(*certificate);
}

// A certificate with a known thumbprint replaces the earlier one, so the same certificate in two
// files counts once in size().
void TrustList::add(const Certificate& certificate) { byThumbprint_.insert_or_assign(certificate.thumbprintSha1(), certificate); }

bool TrustList::trusts(const Certificate& certificate) const {
    const auto it = byThumbprint_.find(certificate.thumbprintSha1());
    // The thumbprint only finds the candidate; comparing the DER bytes rules out a different
    // certificate with the same SHA-1.
    return it != byThumbprint_.end() && it->second.der() == certificate.der();
}

bool TrustList::trustsThumbprint(ByteView sha1Thumbprint) const {
    // The map's key type is Bytes, so the view is copied for the lookup. Unlike trusts, this
    // compares no DER bytes.
    return byThumbprint_.find(Bytes(sha1Thumbprint.begin(), sha1Thumbprint.end())) != byThumbprint_.end();
}

std::vector<Certificate> TrustList::certificates() const {
    std::vector<Certificate> out;
    out.reserve(byThumbprint_.size());
    // The result follows thumbprint order, not the order of loading.
    for (const auto& [thumbprint, certificate] : byThumbprint_) out.push_back(certificate);
    return out;
}

}  // namespace arvane::opcua::crypto
