/*
 * Registers two tools that turn a model's request into a pending proposal through ProposalService.
 * Each handler unpacks its JSON arguments, passes them on with the caller's principal and lets a
 * shared helper shape the answer. The file tool validates the content first and returns the
 * problems instead of filing when that fails. Neither handler applies a change itself.
 */
#include "ai/proposals/ProposalTools.h"

#include "ai/ToolRegistry.h"
#include "ai/proposals/ProposalService.h"
#include "ai/validation/Validator.h"

namespace arvane::ai::proposals {

using json = nlohmann::json;

namespace {

// Shared by both input schemas, so the wording and the length limit stay the same for each tool.
const json kRationale = {{"type", "string"},
                         {"maxLength", 4000},
                         {"description", "Why you propose this. Shown to the approver, labeled as unverified."}};

// Turns the service's outcome into the tool's answer. The proposal is dereferenced only after the
// ok check, so a successful outcome must carry one. The note goes out with each success, so the
// model is told every time that nothing was applied.
ToolResult filed(const ProposeOutcome& outcome) {
    if (!outcome.ok) return toolErrorResult(outcome.error, outcome.message);
    const ChangeProposal& p = *outcome.proposal;
    ToolResult result;
    result.value = json{{"proposalId", p.id},
                        {"state", "pending"},
                        {"kind", proposalKindName(p.kind)},
                        {"target", p.target},
                        {"expiresAt", p.expires},
                        {"note", kProposalNote}};
    // An empty base hash marks a proposal with no earlier file content behind it, so newFile is
    // true for it. Tag writes do not get this key.
    if (p.kind == ProposalKind::ResourceChange) result.value["newFile"] = p.baseHash.empty();
    return result;
}

}  // namespace

// The handlers keep a reference to the service and the raw validator pointer, so both must outlive
// the registered tools. The enabled check is moved into the tag tool; the file tool is given none
// here.
void registerProposalTools(ToolRegistry& registry, ProposalService& service, std::function<bool()> tagProposalsEnabled,
                           const validation::Validator* validator) {
    ToolEntry tagWrite;
    tagWrite.name = "propose_tag_write";
    tagWrite.title = "Propose a tag write";
    tagWrite.description =
        "Proposes writing a value to a tag. It does NOT write: it files a proposal that a person with write permission "
        "must approve. Use read_tags first to check the tag's type, range and current value.";
    // `value` has no type in the schema because the fitting type depends on the tag; the handler
    // passes the raw JSON on to the service.
    tagWrite.inputSchema = {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"minLength", 1}, {"maxLength", 512}}},
          {"value", {{"description", "A boolean, number or string matching the tag's type."}}},
          {"rationale", kRationale}}},
        {"required", json::array({"path", "value", "rationale"})},
        {"additionalProperties", false}};
    tagWrite.toolClass = ToolClass::propose;
    tagWrite.capabilities = {security::auth::Capability::RuntimeAccess};
    tagWrite.isEnabled = std::move(tagProposalsEnabled);
    // at() throws on a missing key, so the handler depends on the schema's required list for path,
    // value and rationale.
    tagWrite.handler = [&service](const json& args, ToolContext& context) {
        return filed(service.proposeTagWrite(context.principal, args.at("path").get<std::string>(), args.at("value"),
                                             args.at("rationale").get<std::string>()));
    };
    registry.add(std::move(tagWrite));

    ToolEntry resource;
    resource.name = "propose_resource_change";
    resource.title = "Propose a project file change";
    resource.description =
        "Proposes replacing the whole content of one existing project file (a screen, script, named query, ...), or, "
        "with op \"create\", adding ONE NEW file. It does NOT change anything: a person must approve it. 'path' is the "
        "tracked file path under projects/, e.g. projects/Plant/screens/Overview.json; 'content' is the complete file "
        "text. A new file may only be projects/<project>/screens/<name>.json, projects/<project>/projectScripts/<name>.py "
        "or projects/<project>/namedQueries/<name>.json, in a project that exists, and never over an existing file. The "
        "content is VALIDATED first (scripts are compiled, SQL is checked read-only, screens are checked against the "
        "component catalog): if it fails you get the errors back ONCE to fix; a second failure ends the request and "
        "nothing is filed. Read the current content first (get_screen / get_project_resource) and the catalog "
        "(get_component_catalog) before writing a screen.";
    // `op` is left out of the required list and the handler supplies its default. maxLength counts
    // characters in JSON Schema, so content with multi-byte characters can be larger than 1048576
    // bytes.
    resource.inputSchema = {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"minLength", 10}, {"maxLength", 512}}},
          {"content", {{"type", "string"}, {"minLength", 1}, {"maxLength", 1048576}}},
          {"op",
           {{"type", "string"},
            {"enum", json::array({"edit", "create"})},
            {"description", "\"edit\" (default) replaces an existing file; \"create\" adds a new one."}}},
          {"rationale", kRationale}}},
        {"required", json::array({"path", "content", "rationale"})},
        {"additionalProperties", false}};
    resource.toolClass = ToolClass::propose;
    // Changing project files asks for designer access, while the tag tool asks for runtime access.
    resource.capabilities = {security::auth::Capability::DesignerAccess};
    resource.maxResponseBytes = 16384;
    resource.handler = [&service, validator](const json& args, ToolContext& context) {
        const std::string path = args.at("path").get<std::string>();
        const std::string content = args.at("content").get<std::string>();
        // Only the exact text "create" selects a new file; a missing op counts as "edit".
        const bool create = args.value("op", std::string("edit")) == "create";
        // Without a validator this keeps its default value, so the check below lets the content
        // through only if a fresh ValidationResult starts out as ok.
        validation::ValidationResult checked;
        if (validator != nullptr) checked = validator->validateFile(path, content);
        if (!checked.ok)
            return toolErrorResult("VALIDATION_FAILED",
                                   "Nothing was filed: the content did not pass validation. Fix these and propose again "
                                   "(you get one retry):\n" +
                                       validation::Validator::formatProblems(checked, 10));
        // Reached only after the check passed. The service gets the same path and content strings
        // that were validated, so what the approver sees is what was checked.
        ToolResult result = filed(service.proposeResourceChange(context.principal, path, content,
                                                                args.at("rationale").get<std::string>(), create));
        // Warnings do not stop the filing; they are added to a successful answer so the model can
        // pass them on or refine its proposal. An error answer from the service is returned
        // unchanged.
        if (result.ok && !checked.warnings.empty())
            result.value["validationWarnings"] = validation::validationResultJson(checked).at("warnings");
        return result;
    };
    registry.add(std::move(resource));
}

}  // namespace arvane::ai::proposals
