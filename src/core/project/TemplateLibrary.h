#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvane::core {

// The six folders of the template library; each holds <id>.json documents and
// optional thumbnails/<id>.png.
struct TemplateFolders {
    std::filesystem::path shippedRoot;
    std::filesystem::path shippedScreens;
    std::filesystem::path companyRoot;
    std::filesystem::path shippedComponents;
    std::filesystem::path companyScreens;
    std::filesystem::path companyComponents;
};

// One read template.
struct TemplateRecord {
    std::string id;
    std::string name;
    std::string description;
    std::int64_t screenCount = 0;
    std::int64_t tagCount = 0;
    std::string source = "arvane";
    std::string kind = "project";
    std::string category;
    std::vector<std::string> layouts;
    std::vector<std::string> placeholders;
    bool hasThumbnail = false;
    nlohmann::json screens = nlohmann::json::array();
    nlohmann::json tags = nlohmann::json::array();
    nlohmann::json pageConfigs = nlohmann::json::array();
    nlohmann::json sharedPageSettings = nlohmann::json::object();
    nlohmann::json styleClasses = nlohmann::json::object();
    std::string designLanguage;
};

// A file that a listing left out, `file` relative to the library folder.
struct SkippedTemplate {
    std::string file;
    std::string reason;

    bool operator==(const SkippedTemplate&) const = default;
};

enum class TemplateSaveStatus { Saved = 0, Invalid = 1, Conflict = 2, WriteFailed = 3 };

struct TemplateSaveResult {
    TemplateSaveStatus status = TemplateSaveStatus::Invalid;
    std::string id;
    std::string message;
    bool replaced = false;
};

enum class TemplateDeleteResult { Deleted = 0, NotFound = 1, Shipped = 2, InvalidId = 3, DeleteFailed = 4 };

// Shipped and company templates: folders and ids, documents and their
// validation, listings, thumbnails, and saving and deleting company templates.
// Saves and deletes are serialised by one process-wide mutex; listings take no
// lock since every company file is replaced by a rename.
class TemplateLibrary final {
public:
    TemplateLibrary() = delete;

    static constexpr std::size_t kMaxThumbnailBytes = 524288;

    // --- folders and ids ---
    static std::filesystem::path resolveDirectory(const std::filesystem::path& executable);
    static TemplateFolders templateFolders(const std::filesystem::path& companyLibraryRoot,
                                           const std::filesystem::path& shippedFolder);
    static bool isValidTemplateId(std::string_view id);
    static bool isReservedDeviceName(std::string_view text);
    static std::string deriveTemplateId(std::string_view text);

    // --- documents ---
    // 0 when valid (and `record` filled); otherwise a code for validationMessage.
    static int validateTemplate(std::string_view id, const nlohmann::json& document,
                                TemplateRecord& record);
    static std::string validationMessage(int code);
    static bool isValidLayout(std::string_view layout);
    static bool isValidPlaceholderName(std::string_view name);
    static std::vector<std::string> collectPlaceholders(const nlohmann::json& value);

    // --- listings and thumbnails (`skipped` may be null) ---
    static void noteSkipped(std::vector<SkippedTemplate>* skipped, std::string file, std::string reason);
    static std::vector<TemplateRecord> readTemplateFolder(const std::filesystem::path& folder,
                                                          std::vector<SkippedTemplate>* skipped,
                                                          std::string_view source, std::string_view kind);
    static std::vector<TemplateRecord> listProjectTemplates(const TemplateFolders& folders,
                                                            std::vector<SkippedTemplate>* skipped = nullptr);
    static std::vector<TemplateRecord> listScreenTemplates(const TemplateFolders& folders,
                                                           std::vector<SkippedTemplate>* skipped = nullptr);
    static std::vector<TemplateRecord> listPaletteTemplates(const TemplateFolders& folders,
                                                            std::vector<SkippedTemplate>* skipped = nullptr);
    static std::string readThumbnail(const TemplateFolders& folders, std::string_view id);
    static std::string readPaletteThumbnail(const TemplateFolders& folders, std::string_view id);

    // --- saving and deleting company templates ---
    static TemplateSaveResult saveProjectTemplate(const TemplateFolders& folders,
                                                  const nlohmann::json& payload, bool overwrite,
                                                  std::string_view thumbnailPng);
    static TemplateSaveResult savePaletteTemplate(const TemplateFolders& folders,
                                                  const nlohmann::json& payload, bool overwrite,
                                                  std::string_view thumbnailPng);
    static TemplateDeleteResult deleteTemplate(const TemplateFolders& folders, std::string_view id);
    static TemplateDeleteResult deletePaletteTemplate(const TemplateFolders& folders, std::string_view id);
    // Empty when acceptable (no bytes, or a PNG of at most 512 KB); else the refusal.
    static std::string checkThumbnail(std::string_view bytes);
    // Replaces `target` complete-or-nothing; true when it now holds `bytes`.
    static bool replaceFile(const std::filesystem::path& target, std::string_view bytes);

private:
    static void collectPaletteFolder(const std::filesystem::path& folder, std::string_view source,
                                     std::string_view kind, std::string_view labelPrefix,
                                     std::vector<std::string>& seenLowerIds,
                                     std::vector<TemplateRecord>& result,
                                     std::vector<SkippedTemplate>* skipped);
    static TemplateSaveResult writeCompanyTemplate(const TemplateFolders& folders,
                                                   const std::filesystem::path& targetFolder,
                                                   const std::string& id, const nlohmann::json& document,
                                                   bool overwrite, std::string_view thumbnailPng);
};

}  // namespace arvane::core
