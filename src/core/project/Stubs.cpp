// Temporary: lets dependents link against the headers while the bodies are written.
#include "core/project/ProjectFileTree.h"
#include "core/project/StagingArea.h"
#include "core/project/TemplateLibrary.h"

namespace arvane::core {
namespace {
// The failure text that the bodies below share. It is not empty, which matters where an empty
// string would mean success, as in checkThumbnail.
const std::string kTodo = "not available yet";
}
// The function-local static gives the returned reference a lifetime that lasts to program exit,
// and its first initialisation is thread-safe. The list has no entries, so loops over it do
// nothing.
const std::vector<TreeCollection>& treeCollections() { static const std::vector<TreeCollection> v; return v; }
// Yields the whole text as one segment: "a/b" gives {"a/b"}, and empty text gives one empty
// segment. The view points into the caller's buffer, which must outlive the result.
std::vector<std::string_view> ProjectFileTree::splitSegments(std::string_view t) { return {t}; }
TreeResult<std::string> ProjectFileTree::escapeNameSegment(std::string_view, std::string_view) { return TreeResult<std::string>::failure(kTodo); }
TreeResult<std::string> ProjectFileTree::encodeName(std::string_view, bool, std::string_view) { return TreeResult<std::string>::failure(kTodo); }
TreeResult<std::string> ProjectFileTree::checkCanonicalPath(std::string_view, bool, std::string_view) { return TreeResult<std::string>::failure(kTodo); }
// Copies the text unchanged, so "Main" and "main" remain different after folding.
std::string ProjectFileTree::foldCase(std::string_view t) { return std::string(t); }
// An empty list reports no collision, even when the input holds the same path twice.
std::vector<PathCollision> ProjectFileTree::checkCollisions(const std::vector<std::string>&) { return {}; }
TreeResult<std::filesystem::path> ProjectFileTree::resolveUnderRoot(const std::filesystem::path&, std::string_view) { return TreeResult<std::filesystem::path>::failure(kTodo); }
// Two-space indentation plus a final newline. With the default error handler, dump throws on a
// string that is not valid UTF-8, so callers must expect an exception here.
std::string ProjectFileTree::jsonFileText(const nlohmann::json& v) { return v.dump(2) + "\n"; }
ProjectSplit ProjectFileTree::splitProject(const nlohmann::json&) { return {{}, {kTodo}}; }
DocumentSplit ProjectFileTree::splitDocument(const nlohmann::json&) { return {nullptr, {}, {kTodo}, {}}; }
TreeResult<nlohmann::json> ProjectFileTree::parseJsonFile(std::string_view, std::string_view) { return TreeResult<nlohmann::json>::failure(kTodo); }
TreeResult<nlohmann::json> ProjectFileTree::mergeProject(const TreeFileMap&) { return TreeResult<nlohmann::json>::failure(kTodo); }
TreeResult<nlohmann::json> ProjectFileTree::mergeDocument(const nlohmann::json&, const TreeFileMap&) { return TreeResult<nlohmann::json>::failure(kTodo); }
TreeError ProjectFileTree::reconcileOrder(TreeFileMap&) { return kTodo; }
TreeResult<TreeFileMap> ProjectFileTree::mergeDocument(const TreeFileMap&) { return TreeResult<TreeFileMap>::failure(kTodo); }
TreeResult<TreeFileMap> ProjectFileTree::readFiles(const std::filesystem::path&, std::string_view) { return TreeResult<TreeFileMap>::failure(kTodo); }
TreeResult<nlohmann::json> ProjectFileTree::read(const std::filesystem::path&, const GatewayFileReader&, const std::function<void()>&) { return TreeResult<nlohmann::json>::failure(kTodo); }
TreeResult<bool> ProjectFileTree::write(const std::filesystem::path&, const nlohmann::json&, const GatewayFileWriter&) { return TreeResult<bool>::failure(kTodo); }
// False for every pair, including two equal paths.
bool isPathPrefix(const std::filesystem::path&, const std::filesystem::path&) { return false; }
bool pathIsWithin(const std::filesystem::path&, const std::filesystem::path&) noexcept { return false; }
// "site/project.json" gives "site", while a bare "project.json" has no parent and gives ".", so
// the result is not an empty path.
std::filesystem::path projectTreeRoot(const std::filesystem::path& p) { return p.has_parent_path() ? p.parent_path() : std::filesystem::path("."); }
bool projectTreeExists(const std::filesystem::path&) { return false; }

TreeError StagingArea::commit(const std::filesystem::path&, std::string_view, const std::vector<TreeFile>&) { return kTodo; }
// A value-initialised report; the disk is not touched.
StagingRecoveryReport StagingArea::recover(const std::filesystem::path&) { return {}; }
TreeError StagingArea::moveIntoPlace(const std::filesystem::path&, const std::filesystem::path&, std::string_view) { return kTodo; }
// Returns a set error code, so a caller that tests it sees a failure and must assume that nothing
// was renamed.
std::error_code StagingArea::renameWithRetry(const std::filesystem::path&, const std::filesystem::path&) { return std::make_error_code(std::errc::not_supported); }
TreeError StagingArea::writeFile(const std::filesystem::path&, std::string_view) { return kTodo; }
TreeResult<std::string> StagingArea::readFile(const std::filesystem::path&) { return TreeResult<std::string>::failure(kTodo); }
namespace detail {
// The hook is dropped without being called, so a test that waits for it sees no step.
void setStagingStepHookForTesting(StagingStepHook) {}
void setExchangeDisabledForTesting(bool) noexcept {}
}

// An empty path is also the answer of the TemplateDocuments.cpp body when it finds no folder. That
// file and TemplateStore.cpp define the same members as this one, so one program can link this
// file or those two, not both.
std::filesystem::path TemplateLibrary::resolveDirectory(const std::filesystem::path&) { return {}; }
TemplateFolders TemplateLibrary::templateFolders(const std::filesystem::path&, const std::filesystem::path&) { return {}; }
bool TemplateLibrary::isValidTemplateId(std::string_view) { return false; }
bool TemplateLibrary::isReservedDeviceName(std::string_view) { return false; }
// The same id for every text, so two different names are not told apart.
std::string TemplateLibrary::deriveTemplateId(std::string_view) { return "template"; }
// Code 1 marks every document as refused, and `record` keeps what the caller put in it.
int TemplateLibrary::validateTemplate(std::string_view, const nlohmann::json&, TemplateRecord&) { return 1; }
std::string TemplateLibrary::validationMessage(int) { return "unknown"; }
bool TemplateLibrary::isValidLayout(std::string_view) { return false; }
bool TemplateLibrary::isValidPlaceholderName(std::string_view) { return false; }
std::vector<std::string> TemplateLibrary::collectPlaceholders(const nlohmann::json&) { return {}; }
void TemplateLibrary::noteSkipped(std::vector<SkippedTemplate>*, std::string, std::string) {}
// This and the three listings below return no records and leave `skipped` untouched, so an empty
// result comes without a reason.
std::vector<TemplateRecord> TemplateLibrary::readTemplateFolder(const std::filesystem::path&, std::vector<SkippedTemplate>*, std::string_view, std::string_view) { return {}; }
std::vector<TemplateRecord> TemplateLibrary::listProjectTemplates(const TemplateFolders&, std::vector<SkippedTemplate>*) { return {}; }
std::vector<TemplateRecord> TemplateLibrary::listScreenTemplates(const TemplateFolders&, std::vector<SkippedTemplate>*) { return {}; }
std::vector<TemplateRecord> TemplateLibrary::listPaletteTemplates(const TemplateFolders&, std::vector<SkippedTemplate>*) { return {}; }
std::string TemplateLibrary::readThumbnail(const TemplateFolders&, std::string_view) { return {}; }
std::string TemplateLibrary::readPaletteThumbnail(const TemplateFolders&, std::string_view) { return {}; }
// WriteFailed with an empty id tells the caller that nothing was stored; the message carries the
// reason.
TemplateSaveResult TemplateLibrary::saveProjectTemplate(const TemplateFolders&, const nlohmann::json&, bool, std::string_view) { return {TemplateSaveStatus::WriteFailed, {}, kTodo, false}; }
TemplateSaveResult TemplateLibrary::savePaletteTemplate(const TemplateFolders&, const nlohmann::json&, bool, std::string_view) { return {TemplateSaveStatus::WriteFailed, {}, kTodo, false}; }
// DeleteFailed, unlike NotFound, makes no claim about whether the template exists.
TemplateDeleteResult TemplateLibrary::deleteTemplate(const TemplateFolders&, std::string_view) { return TemplateDeleteResult::DeleteFailed; }
TemplateDeleteResult TemplateLibrary::deletePaletteTemplate(const TemplateFolders&, std::string_view) { return TemplateDeleteResult::DeleteFailed; }
// Any non-empty text is a refusal, so even a call with no bytes is refused here.
std::string TemplateLibrary::checkThumbnail(std::string_view) { return kTodo; }
bool TemplateLibrary::replaceFile(const std::filesystem::path&, std::string_view) { return false; }
}  // namespace arvane::core
