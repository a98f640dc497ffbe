#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "opcua/crypto/Bytes.h"
#include "opcua/crypto/Certificate.h"

namespace arvane::opcua::crypto {

// The certificates a peer must present one of. An empty list trusts nothing:
// a caller that wants "trust on first use" has to say so itself.
class TrustList {
public:
    // At most this many files are looked at in a folder; the rest are counted as unreadable.
    static constexpr std::size_t kMaxFolderEntries = 1024;

    // Every regular file named *.der, *.cer, *.crt or *.pem in `folder` (not
    // below it). A folder that cannot be read gives an empty list.
    static TrustList loadFolder(const std::filesystem::path& folder);
    static TrustList loadFiles(const std::vector<std::filesystem::path>& files);

    void add(const Certificate& certificate);
    bool empty() const { return byThumbprint_.empty(); }
    std::size_t size() const { return byThumbprint_.size(); }
    // Files that could not be read or held no certificate (each logged once).
    std::size_t unreadableCount() const { return unreadable_; }

    // The same SHA-1 thumbprint and the same DER bytes.
    bool trusts(const Certificate& certificate) const;
    bool trustsThumbprint(ByteView sha1Thumbprint) const;
    std::vector<Certificate> certificates() const;

private:
    void addFile(const std::filesystem::path& file);

    std::map<Bytes, Certificate> byThumbprint_;
    std::size_t unreadable_ = 0;
};

}  // namespace arvane::opcua::crypto
