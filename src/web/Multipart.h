#pragma once
// multipart/form-data parsing. Works on in-memory and spooled bodies alike;
// file parts above 64 KiB go to temporary files instead of memory.

#include "web/HttpTypes.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::web {

class UploadedFile final {
public:
    UploadedFile() = default;
    ~UploadedFile();
    UploadedFile(UploadedFile&&) noexcept;
    UploadedFile& operator=(UploadedFile&&) noexcept;
    UploadedFile(const UploadedFile&) = delete;
    UploadedFile& operator=(const UploadedFile&) = delete;

    const std::string& fieldName() const { return fieldName_; }
    /// The client's file name as sent (untrusted: never use it as a path).
    const std::string& fileName() const { return fileName_; }
    const std::string& contentType() const { return contentType_; }
    std::size_t size() const { return size_; }
    /// The content; a part kept in a temporary file is read on each call.
    std::string content() const;
    /// Copies the content to `path`, replacing it. False on failure.
    bool saveAs(const std::string& path);
    /// The temporary file holding a large part, "" when in memory.
    const std::string& tempPath() const { return tempPath_; }

private:
    friend class MultipartParser;
    std::string fieldName_;
    std::string fileName_;
    std::string contentType_;
    std::size_t size_ = 0;
    std::string data_;
    std::string tempPath_;
};

class MultipartParser final {
public:
    /// Temporary files for large parts go to `spoolDir` ("" : the system's
    /// temporary folder).
    explicit MultipartParser(std::string spoolDir = {});

    /// Parses the request body; false when it is not multipart/form-data,
    /// has no boundary, or is malformed (files parsed so far are dropped).
    bool parse(const HttpRequestPtr& request);

    std::vector<UploadedFile>& files() { return files_; }
    const std::vector<UploadedFile>& files() const { return files_; }
    /// Non-file fields (the first of repeated names wins).
    const std::map<std::string, std::string>& parameters() const { return parameters_; }

private:
    std::string spoolDir_;
    std::vector<UploadedFile> files_;
    std::map<std::string, std::string> parameters_;
};

}  // namespace arvane::web
